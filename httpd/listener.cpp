// The listener: the server socket (its family, its bind address and port,
// why a bind failed), accepting newcomers into the connection table, and the
// pause of accepting while no record can be had.
//
//   settings: port and bind address
//   server socket
//   accept and its pause
#include <cstdio>

#include "httpd/engine.h"
#include "httpd/server.h"

// The listener's state is httpd_engine.listen.

static void print_message(const char *text) { httpd_log_line(HTTPD_LOG_ERROR, text); }

// ---------------------------------------------------------------- settings --

void httpd_set_port(uint16_t port) { httpd_engine.listen.port = port; }
int32_t httpd_port(void) { return httpd_engine.run.running.load() ? httpd_engine.listen.bound_port.load() : -1; }

int32_t httpd_set_bind_address(const char *address) {
    if (httpd_engine.run.running.load()) return -1;
    if (!address) {
        httpd_engine.listen.bind_given = false;
        return 0;
    }
    net_addr a;
    if (net_addr_parse(address, &a) != 0) return -1;
    httpd_engine.listen.bind_addr = a;
    httpd_engine.listen.bind_given = true;
    return 0;
}

void httpd_forget_bound_port(void) { httpd_engine.listen.bound_port = -1; }

// ---------------------------------------------------------- server socket --

// Why a socket for the chosen bind address could not be had, for the
// operator.
static const char *bind_failure_reason(int e) {
    switch (e) {
    case NET_EADDRNOTAVAIL: return "it is not an address of this machine";
    case NET_EADDRINUSE: return "the port is in use";
    case NET_EACCES: return "the port needs privileges";
    case NET_EAFNOSUPPORT: return "its address family is not available here";
    default: return "the system refused it";
    }
}

// Names the bind address when one was given, else the port alone.
static void print_bind_failure(uint16_t port, int e) {
    char text[NET_ADDR_TEXT], where[NET_ADDR_TEXT + 4] = "", line[160];
    if (httpd_engine.listen.bind_given) {
        if (net_addr_format(&httpd_engine.listen.bind_addr, text, sizeof text) < 0) return;
        bool v6 = httpd_engine.listen.bind_addr.family == NET_INET6;
        snprintf(where, sizeof where, "%s%s%s ", v6 ? "[" : "", text, v6 ? "]" : "");
    }
    snprintf(line, sizeof line, "HTTPD: Cannot listen on %sport %u: %s.\n", where, (unsigned)port,
             bind_failure_reason(e));
    print_message(line);
}

// Without a bind address one IPv6 socket takes both families (IPv4 clients
// arrive as IPv4-mapped addresses); where the host has no IPv6, or cannot
// take IPv4 on an IPv6 socket, an IPv4 socket serves alone.  A bind
// address restricts the socket to that address and its family.
static net_socket server_socket_create(void) {
    if (httpd_engine.listen.bind_given) {
        net_socket s = net_socket_tcp(httpd_engine.listen.bind_addr.family);
        if (s >= 0 && httpd_engine.listen.bind_addr.family == NET_INET6) net_set_v6only(s, 1);
        return s;
    }
    net_socket s = net_socket_tcp(NET_INET6);
    if (s >= 0 && net_set_v6only(s, 0) != 0) {
        net_close(s);
        s = -1;
    }
    return s >= 0 ? s : net_socket_tcp(NET_INET);
}

static int32_t bind_error_reason(int e) {
    switch (e) {
    case NET_EADDRINUSE: return HTTPD_START_IN_USE;
    case NET_EACCES: return HTTPD_START_DENIED;
    case NET_EADDRNOTAVAIL:
    case NET_EAFNOSUPPORT: return HTTPD_START_BAD_ADDRESS;
    default: return HTTPD_START_FAILED;
    }
}

int httpd_open_server_socket(void) {
    uint16_t port = httpd_engine.listen.port.load();
    net_socket s = server_socket_create();
    if (s < 0) {
        int e = net_last_error();
        httpd_engine.listen.open_error =
            httpd_engine.listen.bind_given && e == NET_EAFNOSUPPORT ? HTTPD_START_BAD_ADDRESS : HTTPD_START_FAILED;
        print_message("HTTPD: Failed to create server socket!\n");
        if (httpd_engine.listen.bind_given) print_bind_failure(port, e);
        return -1;
    }
    net_set_reuseaddr(s, 1);
    net_set_nonblocking(s, 1);
    const net_addr *addr = httpd_engine.listen.bind_given ? &httpd_engine.listen.bind_addr : nullptr;
    if (net_bind(s, addr, port) != 0) {
        int e = net_last_error();
        bool bound = false;
        if (e == NET_ENOBUFS || e == NET_EADDRINUSE) {
            plat_sleep_ms(500);
            bound = net_bind(s, addr, port) == 0;
            if (!bound) e = net_last_error();
        }
        if (!bound) {
            httpd_engine.listen.open_error = bind_error_reason(e);
            net_close(s);
            print_message("HTTPD: Failed to bind server socket!\n");
            print_bind_failure(port, e);
            return -1;
        }
    }
    net_listen(s, HTTPD_BACKLOG);
    httpd_engine.listen.open_error = 0;
    httpd_engine.server_socket = s;
    httpd_engine.listen.bound_port = net_local_port(s);
    return 0;
}

// --------------------------------------------------- accept and its pause --

// Accepting stops while every record is in use and none can be taken: the
// server socket leaves the read set, and newcomers wait in the listen queue
// in their order of arrival.  It resumes as soon as a record is free, or
// when a retry finds one to take for a connection that waits.
// Newcomers count as waiting from the pause until the listen queue has been
// found empty for the claim grace, also across the moments in which a freed
// record lets one in: a connection answered meanwhile ends, rather than
// staying idle and being taken later while its client still runs.
static void pause_accept(uint32_t now) {
    httpd_engine.accept_paused = httpd_engine.newcomers_wait = true;
    httpd_engine.waited_at = now;
}

void httpd_retry_paused_accept(uint32_t now) {
    int waiting = net_readable_now(httpd_engine.server_socket);
    httpd_queue_seen(waiting == 1, now);
    if (httpd_engine.conn_count < HTTPD_MAX_CONNS || waiting != 1 || httpd_reclaim_record(now))
        httpd_engine.accept_paused = false;
}

// Accepts one connection; false when none was taken (the queue is empty, no
// record can be had, or the accept failed).  Only the first accept of a pass,
// which the wait reported, may take a record for its newcomer: a further
// one may find the queue empty.
static bool accept_one(uint32_t now, bool first) {
    if (httpd_engine.conn_count >= HTTPD_MAX_CONNS && (!first || !httpd_reclaim_record(now))) {
        if (first) pause_accept(now);
        return false;
    }
    net_socket s = net_accept(httpd_engine.server_socket);
    if (s < 0) {
        int e = net_last_error();
        if (e != NET_EBADF && e != NET_ENETDOWN) return false;
        if (++httpd_engine.listen.accept_failures <= 2) return false;
        // The third failure in a row: the server socket is broken.
        net_close(httpd_engine.server_socket);
        httpd_engine.server_socket = -1;
        httpd_engine.listen.bound_port = -1;
        int attempt;
        for (attempt = 0; attempt < 10; attempt++) {
            if (httpd_open_server_socket() == 0) break;
            if (attempt < 9) plat_sleep_ms(500);
        }
        if (attempt == 10) print_message("HTTPD: Failed to create server socket! Server is unusable.\n");
        httpd_engine.listen.accept_failures = 0;
        return false;
    }
    net_set_nonblocking(s, 1);
    if (!httpd_conn_take(s)) {
        net_close(s);
        httpd_engine.listen.accept_failures = 0;
        return false;
    }
    httpd_engine.listen.accept_failures = 0;
    return true;
}

void httpd_accept(void) {
    uint32_t now = plat_ticks();
    for (int i = 0; i < HTTPD_ACCEPT_PER_PASS && httpd_engine.server_socket >= 0; i++)
        if (!accept_one(now, i == 0)) return;
}
