/* The parent's own "platform" library; its name must not clash. */
const char *parent_platform_name(void) { return "the parent's platform"; }
