// Test support for session ids: a random source that hands out scripted
// ids instead of the system's, the ids whose last 32 bits carry a number,
// and their texts.  For suites that run the servlet layer in the test
// process (the source is the server thread's when a server runs).
#pragma once

#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "servlet/servlet.h"

namespace ts {

using session_id = std::array<uint8_t, SESSION_ID_BYTES>;

// The id of twelve zero bytes and `n` big-endian: its text is the number's
// eight hexadecimal digits behind 24 zeros.
inline session_id id_of_number(uint32_t n) {
    session_id id{};
    for (int i = 0; i < 4; i++) id[SESSION_ID_BYTES - 1 - i] = (uint8_t)(n >> (8 * i));
    return id;
}

inline std::string id_text(const session_id &id) {
    std::string s;
    char b[3];
    for (uint8_t v : id) {
        snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

inline std::string id_text(uint32_t n) { return id_text(id_of_number(n)); }

// What scripted_sid_random hands out next, in order; it fails once they are
// used up, and for any request that is not of one whole id.
inline std::deque<session_id> scripted_ids;
inline int scripted_sid_random(void *buf, size_t len) {
    if (scripted_ids.empty() || len != SESSION_ID_BYTES) return -1;
    memcpy(buf, scripted_ids.front().data(), len);
    scripted_ids.pop_front();
    return 0;
}

// Creates a session of `size` bytes on `c` whose id is id_of_number(n);
// false when it could not be made.  The random source is the system's again
// afterwards.
inline bool session_with_number(httpd_conn *c, uint32_t n, uint32_t size = 1) {
    scripted_ids = {id_of_number(n)};
    httpd_test.sid_random = scripted_sid_random;
    void *d = httpd_session_create(c, size, 60);
    httpd_test.sid_random = plat_random;
    scripted_ids.clear();
    return d != nullptr;
}

} // namespace ts
