// The platform's readiness wait and socket calls on real loopback sockets:
// sets come back holding only their ready sockets, bad sockets fail the
// wait with the right code, the probe and the wake-up work.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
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
    void TearDown() override { closesocket(listener); }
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
        closesocket(x.server);
    }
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
    closesocket(p.server);
}

TEST_F(NetTest, BadSocketsFailTheWait) {
    net_set rd{};
    rd.sock[rd.count++] = 1 << 20; // a number that is no open descriptor
    net_timeout t = {0, 0};
    EXPECT_EQ(net_select(&rd, nullptr, &t), -1);
    EXPECT_EQ(WSAGetLastError(), WSAEBADF);
    rd.count = 0;
    rd.sock[rd.count++] = -1;
    EXPECT_EQ(net_select(&rd, nullptr, &t), -1);
    EXPECT_EQ(WSAGetLastError(), WSAEOTHER);
    EXPECT_EQ(net_readable_now(-1), -1);
}

TEST_F(NetTest, ErrorsMapToTheirCodes) {
    EXPECT_EQ(ioctlsocket_nonblocking(listener, 1), 0);
    EXPECT_EQ(net_accept(listener), -1);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    net_socket other = net_socket_tcp();
    EXPECT_EQ(net_bind_any(other, (uint16_t)port), -1);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    closesocket(other);
    // A send to a peer that has gone raises no SIGPIPE.
    pair_ p = make_pair(listener, port);
    close(p.client);
    usleep(20000);
    char buf[4096] = {};
    int r = 0;
    for (int i = 0; i < 10 && r >= 0; i++) r = net_send(p.server, buf, sizeof buf);
    EXPECT_EQ(r, -1);
    closesocket(p.server);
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
    EXPECT_EQ(WSAStartup(0x0002, &offered), 0);
    EXPECT_EQ(offered, 0x0002);
    EXPECT_EQ(WSACleanup(), 0);
}

TEST(Platform, RandomBytesDiffer) {
    uint32_t a[4] = {}, b[4] = {};
    ASSERT_EQ(plat_random(a, sizeof a), 0);
    ASSERT_EQ(plat_random(b, sizeof b), 0);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
}

} // namespace
