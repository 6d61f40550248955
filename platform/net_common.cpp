// What the POSIX and the Winsock socket layers share: the calling thread's
// last socket error, numeric address text, socket addresses, the calls
// that go through the replaceable table, and a host's pipe calls where it
// has no pipes that take pages by reference.  Uses only what both systems
// provide (inet_pton, inet_ntop, sockaddr_in, sockaddr_in6).
#include "platform/net_internal.h"

#include <cstring>

// ------------------------------------------------------------- errors ----

static thread_local int last_error = 0;

// Kept per thread, so a failure on one thread cannot overwrite the code another is about to read.
// Successful calls here do not reset it, so the value means something only right after a call that
// failed and sets it; net_addr_parse and net_addr_format return -1 without touching it.
int net_last_error(void) { return last_error; }
void net_set_last_error(int code) { last_error = code; }

// ---------------------------------------------------------- addresses ----

// Only the characters of numeric addresses, so that no resolver nor a zone
// is ever consulted, whatever the system's inet_pton accepts.
static bool numeric_text(const char *t) {
    // Without this test empty text would pass, as the loop below would find no wrong character.
    if (!*t) return false;
    // This filters characters, not form: "abc" passes and is left for inet_pton to refuse, while
    // the '%' of "fe80::1%eth0" ends the scan.
    for (; *t; t++)
        if (!((*t >= '0' && *t <= '9') || (*t >= 'a' && *t <= 'f') || (*t >= 'A' && *t <= 'F') || *t == ':' ||
              *t == '.'))
            return false;
    return true;
}

int net_addr_parse(const char *text, net_addr *out) {
    // The null test must come first, because numeric_text reads through the pointer.
    if (!text || !out || !numeric_text(text)) return -1;
    net_addr a;
    // An IPv4 address fills only 4 of the 16 bytes; clearing first keeps the other 12 zero.
    // Parsing into a local leaves `out` untouched on failure.
    memset(&a, 0, sizeof a);
    // inet_pton returns 1 only for a valid address, so "::1" fails here and is taken by the IPv6
    // attempt.
    if (inet_pton(AF_INET, text, a.bytes) == 1)
        a.family = NET_INET;
    else if (inet_pton(AF_INET6, text, a.bytes) == 1)
        a.family = NET_INET6;
    else
        return -1;
    *out = a;
    return 0;
}

// An IPv4 client of a dual-stack socket appears as ::ffff:a.b.c.d.
static bool v4_mapped(const uint8_t *b) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(b, prefix, sizeof prefix) == 0;
}

// The longest text inet_ntop writes, "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255",
// is 45 characters.
static_assert(NET_ADDR_TEXT >= 46, "every address fits NET_ADDR_TEXT");

int net_addr_format(const net_addr *a, char *buf, size_t size) {
    if (!a || !buf) return -1;
    char text[NET_ADDR_TEXT];
    const char *r;
    if (a->family == NET_INET)
        r = inet_ntop(AF_INET, a->bytes, text, sizeof text);
    else if (a->family == NET_INET6 && v4_mapped(a->bytes))
        r = inet_ntop(AF_INET, a->bytes + 12, text, sizeof text);
    else if (a->family == NET_INET6)
        r = inet_ntop(AF_INET6, a->bytes, text, sizeof text);
    else
        return -1;
    size_t len = r ? strlen(text) : size;
    if (len >= size) return -1;
    memcpy(buf, text, len + 1);
    return (int)len;
}

socklen_t plat_to_sockaddr(int family, const net_addr *a, uint16_t port, sockaddr_storage *out) {
    // The zeroed address is the any-address of both families, so a null `a` needs no branch of its
    // own. It also clears the IPv6 flow label and scope.
    memset(out, 0, sizeof *out);
    if (family == NET_INET) {
        sockaddr_in *in = (sockaddr_in *)out;
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        // `family` alone decides how many bytes are taken; a->family is not consulted, so the two
        // must agree.
        if (a) memcpy(&in->sin_addr, a->bytes, 4);
        return sizeof *in;
    }
    if (family == NET_INET6) {
        sockaddr_in6 *in6 = (sockaddr_in6 *)out;
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        if (a) memcpy(&in6->sin6_addr, a->bytes, 16);
        return sizeof *in6;
    }
    return 0;
}

int plat_from_sockaddr(const sockaddr_storage *ss, net_addr *out) {
    memset(out, 0, sizeof *out);
    if (ss->ss_family == AF_INET6) {
        out->family = NET_INET6;
        // A mapped IPv4 client stays NET_INET6 here; net_addr_format shortens it when it becomes
        // text.
        memcpy(out->bytes, &((const sockaddr_in6 *)ss)->sin6_addr, 16);
    } else if (ss->ss_family == AF_INET) {
        out->family = NET_INET;
        memcpy(out->bytes, &((const sockaddr_in *)ss)->sin_addr, 4);
    } else {
        // `out` is left all zero, and its family 0 is one that net_addr_format refuses.
        last_error = NET_EOTHER;
        return -1;
    }
    return 0;
}

int plat_sockaddr_port(const sockaddr_storage *ss) {
    // Whatever is not AF_INET6 is read as IPv4, so the caller must pass one of these two families.
    if (ss->ss_family == AF_INET6) return ntohs(((const sockaddr_in6 *)ss)->sin6_port);
    return ntohs(((const sockaddr_in *)ss)->sin_port);
}

// ------------------------------------------- calls through the table ----

net_socket net_socket_tcp(int family) { return net_sys.socket_tcp(family); }
// The table is read anew on each call, so a replaced entry takes effect from the next call on.
// Entries are called without a null test and must all be filled.
int net_set_reuseaddr(net_socket s, int on) { return net_sys.set_reuseaddr(s, on); }
int net_set_nonblocking(net_socket s, int on) { return net_sys.set_nonblocking(s, on); }
int net_bind(net_socket s, const net_addr *addr, uint16_t port) { return net_sys.bind(s, addr, port); }
int net_local_port(net_socket s) { return net_sys.local_port(s); }
int net_listen(net_socket s, int backlog) { return net_sys.listen(s, backlog); }
net_socket net_accept(net_socket s) { return net_sys.accept(s); }
int net_recv(net_socket s, void *buf, int len) { return net_sys.recv(s, buf, len); }
int net_send(net_socket s, const void *buf, int len) { return net_sys.send(s, buf, len); }
int net_sendv(net_socket s, const net_iov *iov, int count, int more) { return net_sys.sendv(s, iov, count, more); }
int net_close(net_socket s) { return net_sys.close(s); }
int net_select(net_set *rd, net_set *wr, const net_timeout *t) { return net_sys.select(rd, wr, t); }
int net_readable_now(net_socket s) { return net_sys.readable_now(s); }

int net_pipe_take(void) { return net_sys.pipe_take(); }
int net_pipe_fill(int pipe, const net_iov *iov, int count) { return net_sys.pipe_fill(pipe, iov, count); }
int net_pipe_send(int pipe, net_socket s, uint32_t len, int more) { return net_sys.pipe_send(pipe, s, len, more); }

// ------------------------------------------------ a host without pipes ----
#if !PLAT_HAVE_SPLICE
int plat_pipe_take(void) {
    // NET_EOTHER marks a lasting lack of pipes, unlike NET_ENOBUFS, which means that all are lent.
    last_error = NET_EOTHER;
    return -1;
}
int plat_pipe_fill(int, const net_iov *, int) {
    last_error = NET_EOTHER;
    return -1;
}
int plat_pipe_send(int, net_socket, uint32_t, int) {
    last_error = NET_EOTHER;
    return -1;
}
// False for every input, which tells the caller that lending these pieces is not worthwhile.
bool net_pipe_dense(const net_iov *, int) { return false; }
void net_pipe_give_back(int, uint32_t) {}
void net_pipe_close_idle(void) {}
// Constant results need no synchronisation, which keeps both counts readable from any thread.
int net_pipes_lent(void) { return 0; }
int net_pipes_open(void) { return 0; }
#endif
