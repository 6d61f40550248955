// Shared set-up of the micro-benchmarks: a socket table whose sends go
// nowhere and whose readiness probe reports nothing pending, so that engine
// calls can run on connection records without a peer.
#pragma once

#include "httpd/engine.h"

// A descriptor number that no test opens; the stub table never passes it to
// the system.
enum { MICRO_FAKE_SOCKET = 1000 };

// Installs the stub table into net_sys (idempotent).
void micro_stub_sockets(void);
// A zeroed connection record, reset for a first request, on the stub socket.
httpd_conn *micro_new_conn(void);
