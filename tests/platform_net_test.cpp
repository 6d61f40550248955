// The platform's readiness wait and socket calls on real loopback sockets:
// sets come back holding only their ready sockets, readiness is reported as
// it stands whatever the wait remembers of earlier calls, bad sockets fail
// the wait with the right code, the probe and the wake-up work.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "tests/raw/raw_socket.h"
#include "tests/support/net_hooks.h"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace {

struct pair_ {
    int client, server;
};

// A connected loopback pair: a raw client and the socket that the
// platform accepted for it.
pair_ make_pair(net_socket listener, int port, int family = 4) {
    int c = rs::connect_loopback(port, family);
    EXPECT_GE(c, 0);
    net_socket s = net_accept(listener);
    EXPECT_GE(s, 0);
    return {c, s};
}

class NetTest : public ::testing::Test {
  protected:
    net_socket listener = -1;
    int port = 0;
    void SetUp() override {
        ASSERT_TRUE(rs::startup());
        listener = net_socket_tcp(NET_INET);
        ASSERT_GE(listener, 0);
        ASSERT_EQ(net_set_reuseaddr(listener, 1), 0);
        ASSERT_EQ(net_bind(listener, nullptr, 0), 0);
        port = net_local_port(listener);
        ASSERT_GT(port, 0);
        ASSERT_EQ(net_listen(listener, 8), 0);
    }
    void TearDown() override { net_close(listener); }
};

TEST_F(NetTest, SetsComeBackWithTheirReadySocketsInOrder) {
    pair_ p[4];
    for (auto &x : p) x = make_pair(listener, port);
    ASSERT_EQ(rs::send_some(p[1].client, "a", 1), 1);
    ASSERT_EQ(rs::send_some(p[3].client, "b", 1), 1);
    rs::sleep_ms(20);
    net_set rd{}, wr{};
    for (auto &x : p) rd.sock[rd.count++] = x.server;
    wr.sock[wr.count++] = p[2].server;
    wr.sock[wr.count++] = p[1].server; // in both sets: counted in each
    net_timeout t = {1, 0};
    EXPECT_EQ(net_select(&rd, &wr, &t), 4);
    ASSERT_EQ(rd.count, 2u);
    EXPECT_EQ(rd.sock[0], p[1].server);
    EXPECT_EQ(rd.sock[1], p[3].server);
    ASSERT_EQ(wr.count, 2u);
    EXPECT_EQ(wr.sock[0], p[2].server);
    EXPECT_EQ(wr.sock[1], p[1].server);
    for (auto &x : p) {
        rs::close_socket(x.client);
        net_close(x.server);
    }
}

// One socket waited for in one direction: 1 when the wait reports it ready.
int ready_in(net_socket s, bool write, int ms) {
    net_set set{};
    set.sock[set.count++] = s;
    net_timeout t = {ms / 1000, (ms % 1000) * 1000};
    int n = write ? net_select(nullptr, &set, &t) : net_select(&set, nullptr, &t);
    EXPECT_EQ((uint32_t)n, set.count);
    return n;
}

TEST_F(NetTest, ReadableUntilAShortReceiveEmptiesTheSocket) {
    pair_ p = make_pair(listener, port);
    ASSERT_EQ(net_set_nonblocking(p.server, 1), 0);
    char buf[1024];
    EXPECT_EQ(ready_in(p.server, false, 0), 0);
    std::string data(2000, 'r');
    ASSERT_EQ(rs::send_some(p.client, data.data(), data.size()), (long)data.size());
    EXPECT_EQ(ready_in(p.server, false, 1000), 1);
    ASSERT_EQ(net_recv(p.server, buf, sizeof buf), 1024);
    EXPECT_EQ(ready_in(p.server, false, 0), 1); // 976 bytes left
    EXPECT_EQ(ready_in(p.server, false, 0), 1); // asked twice, still there
    ASSERT_EQ(net_recv(p.server, buf, sizeof buf), 976);
    EXPECT_EQ(ready_in(p.server, false, 0), 0);
    ASSERT_EQ(rs::send_some(p.client, "x", 1), 1);
    EXPECT_EQ(ready_in(p.server, false, 1000), 1);
    ASSERT_EQ(net_recv(p.server, buf, sizeof buf), 1);
    EXPECT_EQ(ready_in(p.server, false, 0), 0);
    // A receive that would block also ends the readiness.
    ASSERT_EQ(rs::send_some(p.client, "y", 1), 1);
    EXPECT_EQ(ready_in(p.server, false, 1000), 1);
    ASSERT_EQ(rs::recv_some(p.server, buf, sizeof buf), 1); // behind the platform's back
    // A wait that remembers (epoll) finds that out only now; one that asks
    // the kernel every time (poll, select) knows it at once.
    EXPECT_EQ(ready_in(p.server, false, 0), strcmp(net_wait_name(), "epoll") == 0 ? 1 : 0);
    EXPECT_EQ(net_recv(p.server, buf, sizeof buf), -1);
    EXPECT_EQ(net_last_error(), NET_EWOULDBLOCK);
    EXPECT_EQ(ready_in(p.server, false, 0), 0);
    rs::close_socket(p.client);
    net_close(p.server);
}

TEST_F(NetTest, EndOfInputStaysReadable) {
    // The last bytes and the end arrive together: the receive that takes the
    // bytes comes up short, yet the end is still there to be read.
    for (bool with_bytes : {true, false}) {
        pair_ p = make_pair(listener, port);
        ASSERT_EQ(ready_in(p.server, false, 0), 0); // registered before the end arrives
        if (with_bytes) {
            ASSERT_EQ(rs::send_some(p.client, "abc", 3), 3);
        }
        rs::shutdown_send(p.client);
        rs::sleep_ms(20);
        char buf[1024];
        EXPECT_EQ(ready_in(p.server, false, 0), 1);
        if (with_bytes) {
            ASSERT_EQ(net_recv(p.server, buf, sizeof buf), 3);
            EXPECT_EQ(ready_in(p.server, false, 0), 1);
        }
        EXPECT_EQ(net_recv(p.server, buf, sizeof buf), 0);
        EXPECT_EQ(ready_in(p.server, false, 0), 1);
        rs::close_socket(p.client);
        net_close(p.server);
    }
}

TEST_F(NetTest, WritableAgainOnceTheBufferDrains) {
    pair_ p = make_pair(listener, port);
    int small = 4096;
    rs::set_buffers(p.server, small, 0);
    rs::set_buffers(p.client, 0, small);
    ASSERT_EQ(net_set_nonblocking(p.server, 1), 0);
    EXPECT_EQ(ready_in(p.server, true, 1000), 1);
    // Fill both ends: sending until it would block, until the first send
    // after a pause would block at once (the peer's window is closed).  The
    // pause is long enough for a loaded host to move what it had taken.
    char buf[1024] = {};
    int sent = 0, r, rounds = 0;
    for (bool first = false; !first && rounds < 200; rounds++) {
        first = true;
        while ((r = net_send(p.server, buf, sizeof buf)) > 0) {
            sent += r;
            first = false;
        }
        ASSERT_EQ(net_last_error(), NET_EWOULDBLOCK);
        rs::sleep_ms(50);
    }
    EXPECT_EQ(ready_in(p.server, true, 0), 0);
    std::thread reader([&] {
        char in[4096];
        int got = 0;
        while (got < sent) {
            long k = rs::recv_some(p.client, in, sizeof in);
            if (k <= 0) break;
            got += (int)k;
        }
    });
    EXPECT_EQ(ready_in(p.server, true, 5000), 1);
    rs::shutdown_send(p.server);
    reader.join();
    rs::close_socket(p.client);
    net_close(p.server);
}

// Pieces of a gather send arrive in order as one stream; more pieces than a
// gather send takes are refused; a replaced single send sees no gather send,
// and the test support's gather send over it hands it each piece, one that
// it takes in part ending the gather send there.
std::string sendv_seen;  // what the replaced send was handed, piece by piece
int sendv_cap = 1 << 30; // bytes the replaced send takes in all
int piece_send(net_socket s, const void *buf, int len) {
    int n = len < sendv_cap ? len : sendv_cap;
    sendv_seen.append((const char *)buf, (size_t)len);
    sendv_seen += '|';
    sendv_cap -= n;
    return n == 0 ? (net_set_last_error(NET_EWOULDBLOCK), -1) : net_system_ops.send(s, buf, n);
}

TEST_F(NetTest, GatherSendKeepsThePiecesInOrder) {
    pair_ p = make_pair(listener, port);
    std::string want;
    net_iov iov[NET_IOV_MAX];
    std::string pieces[NET_IOV_MAX];
    for (int i = 0; i < NET_IOV_MAX; i++) {
        pieces[i] = std::string((size_t)(i * 37 % 300), (char)('A' + i % 26)) + std::to_string(i);
        iov[i] = {pieces[i].data(), (uint32_t)pieces[i].size()};
        want += pieces[i];
    }
    EXPECT_EQ(net_sendv(p.server, iov, NET_IOV_MAX, 1), (int)want.size());
    EXPECT_EQ(net_sendv(p.server, iov, 0, 0), 0);
    EXPECT_EQ(net_sendv(p.server, iov, NET_IOV_MAX + 1, 0), -1);
    EXPECT_EQ(net_last_error(), NET_EOTHER);
    EXPECT_EQ(net_sendv(p.server, iov + 1, 2, 0), (int)(pieces[1].size() + pieces[2].size()));
    want += pieces[1] + pieces[2];

    net_sys.send = piece_send;
    sendv_seen.clear();
    EXPECT_EQ(net_sendv(p.server, iov + 1, 2, 0), (int)(pieces[1].size() + pieces[2].size()));
    EXPECT_EQ(sendv_seen, "") << "each entry of the table stands alone";
    want += pieces[1] + pieces[2];
    net_sys.sendv = ts::sendv_through_send;
    const int cut = (int)(pieces[3].size() + 5);
    sendv_cap = cut;
    EXPECT_EQ(net_sendv(p.server, iov + 3, 3, 0), cut) << "cut in the second piece";
    EXPECT_EQ(sendv_seen, pieces[3] + "|" + pieces[4] + "|") << "no piece after the short one";
    want += pieces[3] + pieces[4].substr(0, 5);
    sendv_cap = 0;
    EXPECT_EQ(net_sendv(p.server, iov + 5, 2, 0), -1) << "nothing taken: the send's error";
    EXPECT_EQ(net_last_error(), NET_EWOULDBLOCK);
    net_sys = net_system_ops;

    std::string got;
    char buf[4096];
    while (got.size() < want.size()) {
        long k = rs::recv_some(p.client, buf, sizeof buf);
        if (k <= 0) break;
        got.append(buf, (size_t)k);
    }
    EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes";
    rs::close_socket(p.client);
    net_close(p.server);
}

TEST_F(NetTest, AReusedSocketNumberIsWaitedFor) {
    pair_ a = make_pair(listener, port);
    ASSERT_EQ(ready_in(a.server, false, 0), 0);
    net_socket number = a.server;
    net_close(a.server);
    rs::close_socket(a.client);
    // The lowest free number goes to the next socket: the one just closed.
    pair_ b = make_pair(listener, port);
#ifndef _WIN32
    ASSERT_EQ(b.server, number);
#else
    (void)number; // Winsock hands out handles of its own choosing
#endif
    ASSERT_EQ(rs::send_some(b.client, "z", 1), 1);
    EXPECT_EQ(ready_in(b.server, false, 1000), 1);
    rs::close_socket(b.client);
    net_close(b.server);
}

TEST_F(NetTest, ListeningSocketReadableWhileConnectionsWait) {
    int c[2];
    for (int &fd : c) {
        fd = rs::connect_loopback(port);
        ASSERT_GE(fd, 0);
    }
    ASSERT_EQ(net_set_nonblocking(listener, 1), 0);
    EXPECT_EQ(ready_in(listener, false, 1000), 1);
    net_socket s1 = net_accept(listener);
    ASSERT_GE(s1, 0);
    EXPECT_EQ(ready_in(listener, false, 0), 1); // the second one still waits
    net_socket s2 = net_accept(listener);
    ASSERT_GE(s2, 0);
    EXPECT_EQ(ready_in(listener, false, 0), 0);
    for (int fd : c) rs::close_socket(fd);
    net_close(s1);
    net_close(s2);
}

TEST_F(NetTest, TimeoutGivesZeroAndEmptySets) {
    pair_ p = make_pair(listener, port);
    net_set rd{};
    rd.sock[rd.count++] = p.server;
    net_timeout t = {0, 20000};
    EXPECT_EQ(net_select(&rd, nullptr, &t), 0);
    EXPECT_EQ(rd.count, 0u);
    EXPECT_EQ(net_readable_now(p.server), 0);
    ASSERT_EQ(rs::send_some(p.client, "x", 1), 1);
    rs::sleep_ms(20);
    EXPECT_EQ(net_readable_now(p.server), 1);
    rs::close_socket(p.client);
    net_close(p.server);
}

TEST_F(NetTest, BadSocketsFailTheWait) {
    net_set rd{};
    rd.sock[rd.count++] = rs::closed_socket_number();
    net_timeout t = {0, 0};
    EXPECT_EQ(net_select(&rd, nullptr, &t), -1);
    EXPECT_EQ(net_last_error(), NET_EBADF);
    rd.count = 0;
    rd.sock[rd.count++] = -1;
    EXPECT_EQ(net_select(&rd, nullptr, &t), -1);
    EXPECT_EQ(net_last_error(), NET_EOTHER);
    EXPECT_EQ(net_readable_now(-1), -1);
}

TEST_F(NetTest, ErrorsMapToTheirCodes) {
    EXPECT_EQ(net_set_nonblocking(listener, 1), 0);
    EXPECT_EQ(net_accept(listener), -1);
    EXPECT_EQ(net_last_error(), NET_EWOULDBLOCK);
    net_socket other = net_socket_tcp(NET_INET);
    EXPECT_EQ(net_bind(other, nullptr, (uint16_t)port), -1);
    EXPECT_EQ(net_last_error(), NET_EADDRINUSE);
    net_close(other);
    // A send to a peer that has gone raises no SIGPIPE.
    pair_ p = make_pair(listener, port);
    rs::close_socket(p.client);
    rs::sleep_ms(20);
    char buf[4096] = {};
    int r = 0;
    for (int i = 0; i < 10 && r >= 0; i++) r = net_send(p.server, buf, sizeof buf);
    EXPECT_EQ(r, -1);
    net_close(p.server);
}

#ifndef _WIN32
// Every send to a peer that has gone (a reset, then the end of the stream)
// fails and leaves SIGPIPE as the program set it: not ignored for it, not
// pending for a thread that keeps it blocked, its mask unchanged.
TEST_F(NetTest, SendsToAPeerThatHasGoneLeaveTheProgramsSignalsAlone) {
    struct sigaction before;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &before), 0);
    ASSERT_TRUE(before.sa_handler == SIG_DFL) << "the test program's own handling";
    sigset_t pipe_only, mask_before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "SIGPIPE blocked by the program" : "SIGPIPE let through");
        pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &pipe_only, &mask_before);
        for (int call = 0; call < 2; call++) {
            pair_ p = make_pair(listener, port);
            rs::reset_socket(p.client);
            rs::sleep_ms(20);
            char buf[4096] = {};
            net_iov iov[2] = {{buf, 100}, {buf, sizeof buf}};
            int r = 0;
            for (int i = 0; i < 10 && r >= 0; i++)
                r = call == 0 ? net_send(p.server, buf, sizeof buf) : net_sendv(p.server, iov, 2, 0);
            EXPECT_EQ(r, -1) << "call " << call;
            r = call == 1 ? net_sendv(p.server, iov, 2, 1) : net_send(p.server, buf, 1);
            EXPECT_EQ(r, -1) << "call " << call << " again";
            net_close(p.server);
        }
        sigset_t pending, mask;
        ASSERT_EQ(sigpending(&pending), 0);
        EXPECT_FALSE(sigismember(&pending, SIGPIPE));
        pthread_sigmask(SIG_SETMASK, &mask_before, &mask);
        EXPECT_EQ(sigismember(&mask, SIGPIPE), blocked ? 1 : 0);
    }
    struct sigaction after;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
    EXPECT_TRUE(after.sa_handler == SIG_DFL) << "SIGPIPE is not ignored for the program";
}
#endif

TEST_F(NetTest, WakeEndsAWaitAtOnce) {
    net_set rd{};
    rd.sock[rd.count++] = listener;
    std::thread waker([] {
        rs::sleep_ms(50);
        net_select_wake();
    });
    net_timeout t = {10, 0};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net_select(&rd, nullptr, &t), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    waker.join();
}

// ------------------------------------------------------------ addresses ----

struct addr_case {
    const char *text;
    int family;        // 0: refused
    const char *shown; // as net_addr_format writes it back
};

const addr_case addr_cases[] = {
    {"127.0.0.1", NET_INET, "127.0.0.1"},
    {"0.0.0.0", NET_INET, "0.0.0.0"},
    {"::1", NET_INET6, "::1"},
    {"::", NET_INET6, "::"},
    {"0:0:0:0:0:0:0:1", NET_INET6, "::1"},
    {"::ffff:127.0.0.1", NET_INET6, "127.0.0.1"}, // an IPv4 client of a dual-stack socket
    {"fe80::1:2", NET_INET6, "fe80::1:2"},
    {"localhost", 0, nullptr},
    {"127.0.0.256", 0, nullptr},
    {"127.1", 0, nullptr},
    {"[::1]", 0, nullptr},
    {"::1%lo", 0, nullptr},
    {" 127.0.0.1", 0, nullptr},
    {"", 0, nullptr},
};

TEST(PlatformAddr, ParsedAndWrittenInTheirFamilysForm) {
    for (const addr_case &c : addr_cases) {
        net_addr a;
        int r = net_addr_parse(c.text, &a);
        if (!c.family) {
            EXPECT_EQ(r, -1) << c.text;
            continue;
        }
        ASSERT_EQ(r, 0) << c.text;
        EXPECT_EQ(a.family, c.family) << c.text;
        char buf[NET_ADDR_TEXT];
        EXPECT_EQ(net_addr_format(&a, buf, sizeof buf), (int)strlen(c.shown)) << c.text;
        EXPECT_STREQ(buf, c.shown) << c.text;
    }
    net_addr a;
    ASSERT_EQ(net_addr_parse("127.0.0.1", &a), 0);
    char small[9]; // "127.0.0.1" needs 10
    EXPECT_EQ(net_addr_format(&a, small, sizeof small), -1);
    EXPECT_EQ(net_addr_parse(nullptr, &a), -1);
}

// A listener of `family` bound to `addr` (null: every address) on a free
// port, or -1 with the port left 0.
net_socket listen_on(int family, const char *addr, int v6only, int *port) {
    *port = 0;
    net_addr a;
    if (addr && net_addr_parse(addr, &a) != 0) return -1;
    net_socket s = net_socket_tcp(family);
    if (s < 0) return -1;
    if (family == NET_INET6 && v6only >= 0 && net_set_v6only(s, v6only) != 0) {
        net_close(s);
        return -1;
    }
    if (net_bind(s, addr ? &a : nullptr, 0) != 0 || net_listen(s, 8) != 0) {
        net_close(s);
        return -1;
    }
    *port = net_local_port(s);
    return s;
}

// Each client family against a listener: accepted, its peer named in its
// family's form, and a byte through in each direction.
void expect_served(net_socket listener, int port, int family, const char *peer) {
    pair_ p = make_pair(listener, port, family);
    ASSERT_GE(p.client, 0);
    ASSERT_GE(p.server, 0);
    char name[NET_ADDR_TEXT];
    EXPECT_EQ(net_peer_name(p.server, name, sizeof name), (int)strlen(peer));
    EXPECT_STREQ(name, peer);
    ASSERT_EQ(rs::send_some(p.client, "q", 1), 1);
    char c = 0;
    EXPECT_EQ(ready_in(p.server, false, 2000), 1);
    EXPECT_EQ(net_recv(p.server, &c, 1), 1);
    EXPECT_EQ(c, 'q');
    EXPECT_EQ(net_send(p.server, "a", 1), 1);
    EXPECT_EQ(rs::wait_readable(p.client, 2000), 1);
    EXPECT_EQ(rs::recv_some(p.client, &c, 1), 1);
    EXPECT_EQ(c, 'a');
    rs::close_socket(p.client);
    net_close(p.server);
}

TEST(PlatformIpv6, LoopbackServesIpv6Clients) {
    ASSERT_TRUE(rs::startup());
    if (!rs::has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    int port;
    net_socket l = listen_on(NET_INET6, "::1", 1, &port);
    ASSERT_GE(l, 0);
    expect_served(l, port, 6, "::1");
    // Only ::1 is bound: an IPv4 client finds nobody there.
    EXPECT_EQ(rs::connect_loopback(port, 4), -1);
    net_close(l);
}

TEST(PlatformIpv6, DualStackSocketServesBothFamilies) {
    ASSERT_TRUE(rs::startup());
    if (!rs::has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    int port;
    net_socket l = listen_on(NET_INET6, nullptr, 0, &port);
    ASSERT_GE(l, 0) << "no dual-stack socket on this host";
    expect_served(l, port, 4, "127.0.0.1"); // not ::ffff:127.0.0.1
    expect_served(l, port, 6, "::1");
    net_close(l);
    // IPv6 only: the IPv4 client is refused.
    l = listen_on(NET_INET6, nullptr, 1, &port);
    ASSERT_GE(l, 0);
    EXPECT_EQ(rs::connect_loopback(port, 4), -1);
    expect_served(l, port, 6, "::1");
    net_close(l);
}

TEST(PlatformIpv6, AddressesOfNoInterfaceAreRefused) {
    ASSERT_TRUE(rs::startup());
    int port;
    net_addr a;
    // 192.0.2.1 is reserved for documentation: no machine has it.
    ASSERT_EQ(net_addr_parse("192.0.2.1", &a), 0);
    net_socket s = net_socket_tcp(NET_INET);
    ASSERT_GE(s, 0);
    EXPECT_EQ(net_bind(s, &a, 0), -1);
    EXPECT_EQ(net_last_error(), NET_EADDRNOTAVAIL);
    net_close(s);
    net_socket l = listen_on(NET_INET, "127.0.0.1", -1, &port);
    ASSERT_GE(l, 0);
    expect_served(l, port, 4, "127.0.0.1");
    net_close(l);
}

TEST(Platform, StartupOffersWhatIsAsked) {
    uint16_t offered = 0;
    EXPECT_EQ(net_startup(0x0002, &offered), 0);
    EXPECT_EQ(offered, 0x0002);
    EXPECT_EQ(net_cleanup(), 0);
}

TEST(Platform, WaitBackendIsNamed) {
    std::string name = net_wait_name();
    EXPECT_TRUE(name == "epoll" || name == "poll" || name == "select") << name;
    printf("readiness wait: %s\n", name.c_str());
}

TEST(Platform, RandomBytesDiffer) {
    uint32_t a[4] = {}, b[4] = {};
    ASSERT_EQ(plat_random(a, sizeof a), 0);
    ASSERT_EQ(plat_random(b, sizeof b), 0);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
}

} // namespace

// Each back end fills its table by name: an entry that it leaves out would
// be null, and the call of that name would crash.
TEST(NetOps, EveryEntryIsFilled) {
    void (*entries[NET_OPS_COUNT])(void);
    static_assert(sizeof entries == sizeof net_system_ops, "one slot per entry");
    memcpy(entries, &net_system_ops, sizeof entries);
    for (int i = 0; i < NET_OPS_COUNT; i++) EXPECT_NE(entries[i], nullptr) << "entry " << i;
}
