# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package: build/kestrune_<version>_<arch>.deb (scripts/package.sh makes it), with
# the libraries it needs worked out from the programs by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Who makes Kestrune, the same in the package, its changelog, copyright file and metainfo.
set(CPACK_PACKAGE_VENDOR "${KESTRUNE_DEVELOPERS}")
set(CPACK_PACKAGE_CONTACT "${KESTRUNE_DEVELOPERS} <${KESTRUNE_CONTACT}>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KESTRUNE_HOMEPAGE}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "recover lost files from memory cards, USB sticks and disks")
# The long description: CPack indents its lines and turns the empty one into " .".
set(CPACK_PACKAGE_DESCRIPTION
    "Kestrune finds deleted files on memory cards, USB sticks, disks and disk
images and copies them into a folder. It lists the deleted files of FAT,
exFAT, NTFS and ext file systems, rebuilds the files and folders of
reformatted volumes and recognises about ninety file types by their
contents. Devices are only ever read.

This package holds the desktop program kestrune and the command-line
program kestrune-cli.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # kestrune_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Depends comes from dpkg-shlibdeps alone: the programs link Qt SVG, whose package also holds
# the SVG picture and icon plugins Qt loads.
# What the features use when it is there:
#   pkexec, udisks2                  reading a card the user may not read (polkit asks once)
#   qt6-image-formats-plugins        previews of TIFF, WebP and the other pictures Qt lacks
#   fonts-noto-cjk | …-wqy-microhei  the Chinese texts
#   mpv | xdg-utils                  playing a previewed audio or video file
#   bash-completion                  the completion of kestrune-cli
#   qt6-wayland                      a native window on Wayland
#   qt6-xdgdesktopportal-platformtheme  the desktop's own file dialogs (the XDG portal)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "pkexec, udisks2, qt6-image-formats-plugins, fonts-noto-cjk | fonts-wqy-microhei, mpv | xdg-utils, bash-completion, qt6-wayland, qt6-xdgdesktopportal-platformtheme")
# LibreOffice turns the older binary office formats (doc, xls, ppt) into text for the preview.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS
    "libreoffice-writer | libreoffice-writer-nogui, libreoffice-calc | libreoffice-calc-nogui, libreoffice-impress | libreoffice-impress-nogui")
# The programs are stripped as Debian's own packages are (debug symbols, .comment and .note
# sections), in the staging folder before the package is made.
set(CPACK_STRIP_FILES OFF)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/strip.cmake)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
