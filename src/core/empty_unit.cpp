// SPDX-License-Identifier: GPL-3.0-or-later
// Placeholder so that an area library without sources yet still links.
