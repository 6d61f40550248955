// The shared ASCII case-insensitive comparison; the same on every host, so
// it lives beside the platform layer that every module links.
#include "platform/text.h"

int plat_strncasecmp(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (a[i] == b[i]) { // the common case, equal bytes, needs no folding
            if (a[i] == 0) break;
            continue;
        }
        int x = plat_lower((unsigned char)a[i]), y = plat_lower((unsigned char)b[i]);
        if (x != y) return x - y;
        if (x == 0) break;
    }
    return 0;
}
