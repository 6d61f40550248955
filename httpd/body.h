// Internals shared by the two files of a body on its way out: the gather
// sends (body.cpp) and the pipe path (pipe.cpp).
#pragma once

#include <cstdint>

#include "httpd/engine.h"
#include "ramdrive/fs_map.h"

// The body's file as fs_map reads it, through its cursor when it holds no
// handle (body.cpp): up to `max` extents of at most `len` bytes, their count,
// or -1 when the file's bytes cannot be mapped (a writable drive).
int32_t httpd_body_map(httpd_conn *c, fs_extent *ext, int32_t max, uint32_t len);
// Puts the file's position at byte `pos` of the body (resp_offset + pos of
// the file), at or behind the position of the latest httpd_body_map
// (body.cpp).
void httpd_body_seek(httpd_conn *c, uint32_t pos);
// One pass of a file's body through a pipe, the composed header of `head`
// bytes (0: none) sent before it (pipe.cpp).  False when the pass was not
// taken (no pipe free, or the bytes cannot be lent): nothing was sent then,
// and the copying path takes the pass.
bool httpd_pipe_pass(httpd_conn *c, uint32_t head);
