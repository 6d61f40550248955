// The listening socket's address: both families by default (one dual-stack
// socket), each bind address restricting it to itself, texts that are no
// numeric address refused, no change while the server runs, and an address
// of no interface failing the start.
#include <gtest/gtest.h>

#include <string>

#include "httpd/httpd.h"
#include "tests/support/test_server.h"

namespace {

struct bind_row {
    const char *address; // null: the default
    bool v4, v6;         // served on 127.0.0.1, on ::1
    bool needs_v6;       // only where the machine has an IPv6 loopback
};

const bind_row rows[] = {
    {nullptr, true, true, false}, // without IPv6 the default serves IPv4 alone
    {"127.0.0.1", true, false, false}, {"0.0.0.0", true, false, false},
    {"::1", false, true, true},        {"::", false, true, true},
};

// True when a request over `family` gets the server's answer.
bool served(int port, int family) {
    int fd = rs::connect_loopback(port, family);
    if (fd < 0) return false;
    ts::send_all(fd, "GET /nothing HTTP/1.0\r\n\r\n");
    std::string r = ts::recv_until_close(fd);
    rs::close_socket(fd);
    return r.compare(0, 9, "HTTP/1.0 ") == 0;
}

class Bind : public ::testing::Test {
  protected:
    void TearDown() override {
        ts::stop_server();
        httpd_set_bind_address(nullptr);
    }
};

TEST_F(Bind, EachAddressListensWhereItSays) {
    bool have_v6 = rs::has_ipv6_loopback();
    for (const bind_row &r : rows) {
        const char *what = r.address ? r.address : "(default)";
        if (r.needs_v6 && !have_v6) {
            printf("skipped %s: this machine has no IPv6 loopback (::1)\n", what);
            continue;
        }
        ASSERT_EQ(httpd_set_bind_address(r.address), 0) << what;
        int port = ts::start_server();
        ASSERT_GT(port, 0) << what;
        EXPECT_EQ(served(port, 4), r.v4) << what;
        if (have_v6) {
            EXPECT_EQ(served(port, 6), r.v6) << what;
        }
        EXPECT_EQ(ts::stop_server(), 0) << what;
    }
}

TEST_F(Bind, TextsThatAreNoNumericAddressAreRefused) {
    for (const char *bad : {"localhost", "127.0.0.256", "127.1", "[::1]", "::1%lo", " ::1", "", "1.2.3.4.5"}) {
        EXPECT_EQ(httpd_set_bind_address(bad), -1) << bad;
    }
    // A refused text leaves the address as it was: the default still serves.
    ASSERT_EQ(httpd_set_bind_address("127.0.0.1"), 0);
    EXPECT_EQ(httpd_set_bind_address("nonsense"), -1);
    int port = ts::start_server();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(served(port, 4));
    if (rs::has_ipv6_loopback()) {
        EXPECT_FALSE(served(port, 6)) << "127.0.0.1 stayed in force";
    }
}

TEST_F(Bind, UnchangedWhileTheServerRuns) {
    int port = ts::start_server();
    ASSERT_GT(port, 0);
    EXPECT_EQ(httpd_set_bind_address("127.0.0.1"), -1);
    EXPECT_EQ(httpd_set_bind_address(nullptr), -1);
    EXPECT_TRUE(served(port, 4));
}

TEST_F(Bind, AnAddressOfNoInterfaceFailsTheStart) {
    // 192.0.2.1 is reserved for documentation: no machine has it.
    ASSERT_EQ(httpd_set_bind_address("192.0.2.1"), 0);
    httpd_set_port(0);
    EXPECT_EQ(httpd_run("/", 32768, 2048), -1);
    EXPECT_EQ(httpd_is_running(), 0);
}

} // namespace
