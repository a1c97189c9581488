# The Debian package: build/kestrune_<version>_<arch>.deb (scripts/package.sh makes it), with
# the libraries it needs worked out from the programs by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kestrune developers")
set(CPACK_PACKAGE_CONTACT "Kestrune developers <kestrune@example.org>")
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
# Qt loads the SVG picture and icon plugins, which no program links.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec, udisks2, qt6-wayland, fonts-noto-cjk | fonts-wqy-microhei, qt6-xdgdesktopportal-platformtheme")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
