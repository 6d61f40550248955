// The platform's readiness wait and socket calls on real loopback sockets:
// sets come back holding only their ready sockets, readiness is reported as
// it stands whatever the wait remembers of earlier calls, bad sockets fail
// the wait with the right code, the probe and the wake-up work.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/platform.h"

namespace {

struct pair_ {
    int client, server;
};

// A connected loopback pair made through the platform's own calls.
pair_ make_pair(net_socket listener, int port) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(c, (sockaddr *)&a, sizeof a), 0);
    net_socket s = net_accept(listener);
    EXPECT_GE(s, 0);
    return {c, s};
}

class NetTest : public ::testing::Test {
  protected:
    net_socket listener = -1;
    int port = 0;
    void SetUp() override {
        listener = net_socket_tcp();
        ASSERT_GE(listener, 0);
        ASSERT_EQ(net_set_reuseaddr(listener, 1), 0);
        ASSERT_EQ(net_bind_any(listener, 0), 0);
        port = net_local_port(listener);
        ASSERT_GT(port, 0);
        ASSERT_EQ(net_listen(listener, 8), 0);
    }
    void TearDown() override { net_close(listener); }
};

TEST_F(NetTest, SetsComeBackWithTheirReadySocketsInOrder) {
    pair_ p[4];
    for (auto &x : p) x = make_pair(listener, port);
    ASSERT_EQ(write(p[1].client, "a", 1), 1);
    ASSERT_EQ(write(p[3].client, "b", 1), 1);
    usleep(20000);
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
        close(x.client);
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
    ASSERT_EQ(write(p.client, data.data(), data.size()), (ssize_t)data.size());
    EXPECT_EQ(ready_in(p.server, false, 1000), 1);
    ASSERT_EQ(net_recv(p.server, buf, sizeof buf), 1024);
    EXPECT_EQ(ready_in(p.server, false, 0), 1); // 976 bytes left
    EXPECT_EQ(ready_in(p.server, false, 0), 1); // asked twice, still there
    ASSERT_EQ(net_recv(p.server, buf, sizeof buf), 976);
    EXPECT_EQ(ready_in(p.server, false, 0), 0);
    ASSERT_EQ(write(p.client, "x", 1), 1);
    EXPECT_EQ(ready_in(p.server, false, 1000), 1);
    ASSERT_EQ(net_recv(p.server, buf, sizeof buf), 1);
    EXPECT_EQ(ready_in(p.server, false, 0), 0);
    // A receive that would block also ends the readiness.
    ASSERT_EQ(write(p.client, "y", 1), 1);
    EXPECT_EQ(ready_in(p.server, false, 1000), 1);
    ASSERT_EQ(recv(p.server, buf, sizeof buf, 0), 1); // behind the platform's back
    EXPECT_EQ(ready_in(p.server, false, 0), 1);       // so it is only found out
    EXPECT_EQ(net_recv(p.server, buf, sizeof buf), -1);
    EXPECT_EQ(net_last_error(), NET_EWOULDBLOCK);
    EXPECT_EQ(ready_in(p.server, false, 0), 0);
    close(p.client);
    net_close(p.server);
}

TEST_F(NetTest, EndOfInputStaysReadable) {
    // The last bytes and the end arrive together: the receive that takes the
    // bytes comes up short, yet the end is still there to be read.
    for (bool with_bytes : {true, false}) {
        pair_ p = make_pair(listener, port);
        ASSERT_EQ(ready_in(p.server, false, 0), 0); // registered before the end arrives
        if (with_bytes) {
            ASSERT_EQ(write(p.client, "abc", 3), 3);
        }
        shutdown(p.client, SHUT_WR);
        usleep(20000);
        char buf[1024];
        EXPECT_EQ(ready_in(p.server, false, 0), 1);
        if (with_bytes) {
            ASSERT_EQ(net_recv(p.server, buf, sizeof buf), 3);
            EXPECT_EQ(ready_in(p.server, false, 0), 1);
        }
        EXPECT_EQ(net_recv(p.server, buf, sizeof buf), 0);
        EXPECT_EQ(ready_in(p.server, false, 0), 1);
        close(p.client);
        net_close(p.server);
    }
}

TEST_F(NetTest, WritableAgainOnceTheBufferDrains) {
    pair_ p = make_pair(listener, port);
    int small = 4096;
    setsockopt(p.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(p.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(net_set_nonblocking(p.server, 1), 0);
    EXPECT_EQ(ready_in(p.server, true, 1000), 1);
    // Fill both ends: sending until it would block, until the first send
    // after a pause would block at once (the peer's window is closed).
    char buf[1024] = {};
    int sent = 0, r, rounds = 0;
    for (bool first = false; !first && rounds < 200; rounds++) {
        first = true;
        while ((r = net_send(p.server, buf, sizeof buf)) > 0) {
            sent += r;
            first = false;
        }
        ASSERT_EQ(net_last_error(), NET_EWOULDBLOCK);
        usleep(10000);
    }
    EXPECT_EQ(ready_in(p.server, true, 0), 0);
    std::thread reader([&] {
        char in[4096];
        int got = 0;
        while (got < sent) {
            ssize_t k = read(p.client, in, sizeof in);
            if (k <= 0) break;
            got += (int)k;
        }
    });
    EXPECT_EQ(ready_in(p.server, true, 5000), 1);
    shutdown(p.server, SHUT_WR);
    reader.join();
    close(p.client);
    net_close(p.server);
}

TEST_F(NetTest, AReusedSocketNumberIsWaitedFor) {
    pair_ a = make_pair(listener, port);
    ASSERT_EQ(ready_in(a.server, false, 0), 0);
    net_socket number = a.server;
    net_close(a.server);
    close(a.client);
    // The lowest free number goes to the next socket: the one just closed.
    pair_ b = make_pair(listener, port);
    ASSERT_EQ(b.server, number);
    ASSERT_EQ(write(b.client, "z", 1), 1);
    EXPECT_EQ(ready_in(b.server, false, 1000), 1);
    close(b.client);
    net_close(b.server);
}

TEST_F(NetTest, ListeningSocketReadableWhileConnectionsWait) {
    int c[2];
    for (int &fd : c) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, (sockaddr *)&a, sizeof a), 0);
    }
    ASSERT_EQ(net_set_nonblocking(listener, 1), 0);
    EXPECT_EQ(ready_in(listener, false, 1000), 1);
    net_socket s1 = net_accept(listener);
    ASSERT_GE(s1, 0);
    EXPECT_EQ(ready_in(listener, false, 0), 1); // the second one still waits
    net_socket s2 = net_accept(listener);
    ASSERT_GE(s2, 0);
    EXPECT_EQ(ready_in(listener, false, 0), 0);
    for (int fd : c) close(fd);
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
    ASSERT_EQ(write(p.client, "x", 1), 1);
    usleep(20000);
    EXPECT_EQ(net_readable_now(p.server), 1);
    close(p.client);
    net_close(p.server);
}

TEST_F(NetTest, BadSocketsFailTheWait) {
    net_set rd{};
    rd.sock[rd.count++] = 1 << 20; // a number that is no open descriptor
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
    net_socket other = net_socket_tcp();
    EXPECT_EQ(net_bind_any(other, (uint16_t)port), -1);
    EXPECT_EQ(net_last_error(), NET_EADDRINUSE);
    net_close(other);
    // A send to a peer that has gone raises no SIGPIPE.
    pair_ p = make_pair(listener, port);
    close(p.client);
    usleep(20000);
    char buf[4096] = {};
    int r = 0;
    for (int i = 0; i < 10 && r >= 0; i++) r = net_send(p.server, buf, sizeof buf);
    EXPECT_EQ(r, -1);
    net_close(p.server);
}

TEST_F(NetTest, WakeEndsAWaitAtOnce) {
    net_set rd{};
    rd.sock[rd.count++] = listener;
    std::thread waker([] {
        usleep(50000);
        net_select_wake();
    });
    net_timeout t = {10, 0};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net_select(&rd, nullptr, &t), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    waker.join();
}

TEST(Platform, StartupOffersWhatIsAsked) {
    uint16_t offered = 0;
    EXPECT_EQ(net_startup(0x0002, &offered), 0);
    EXPECT_EQ(offered, 0x0002);
    EXPECT_EQ(net_cleanup(), 0);
}

TEST(Platform, RandomBytesDiffer) {
    uint32_t a[4] = {}, b[4] = {};
    ASSERT_EQ(plat_random(a, sizeof a), 0);
    ASSERT_EQ(plat_random(b, sizeof b), 0);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
}

} // namespace
