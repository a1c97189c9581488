// Placeholder so that an area library without sources yet still links.
