// Test support: clients that go away at a chosen byte of their request or of
// the answer, in each of the ways a peer can go (a close, a half-close and
// then a close, a reset), and the count of a process's open descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ts {

enum leave_how { LEAVE_CLOSE, LEAVE_SHUTDOWN, LEAVE_RESET };

struct leave_case {
    leave_how how;
    size_t request_bytes;  // of the request sent before leaving
    size_t response_bytes; // of the answer read before leaving (the request sent whole)
};

// "reset after 7 bytes of the request", "close after 1000 bytes of the answer".
std::string describe(const leave_case &c);

// The cases for a request of `request_size` bytes and an answer of
// `answer_size`: each way of leaving before the first byte, at
// `random_offsets` random bytes inside the request, once the request is
// sent whole (nothing of the answer read: the answer meets a peer that has
// gone), and at `random_offsets` random bytes inside the answer.  The
// offsets come from a generator seeded with `seed`.
std::vector<leave_case> leave_cases(size_t request_size, size_t answer_size, int random_offsets, uint32_t seed);

// One visit to 127.0.0.1:`port` that ends as `c` says: the first
// request_bytes of `request` sent and, when that was all of it,
// response_bytes of the answer read (fewer when the server closes first or
// nothing comes for 3 s); then a close (a reset where bytes are left
// unread), a shutdown of the sending direction with the close 5 ms later,
// unread, or a reset (SO_LINGER with a time of 0).  False when no
// connection could be made.
bool visit_and_leave(int port, const std::string &request, const leave_case &c);

// Every case of leave_cases (seeded with `seed`) against `request` at
// 127.0.0.1:`port`, each followed by a whole visit of the same request on a
// new connection, which must get `want` byte for byte (read by its
// Content-Length), and by `settled` becoming true within 5 s (the server
// has closed its side of both).  `want` is the answer's full length.
void expect_every_leave_is_ordinary(int port, const std::string &request, const std::string &want,
                                    const std::function<bool()> &settled, int random_offsets, uint32_t seed);

// Open descriptors of process `pid` (0: this one), -1 where the host cannot
// count them (no /proc, or Windows).
int open_descriptors(int pid = 0);

} // namespace ts
