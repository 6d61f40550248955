// The demo program as its operator meets it: the console dialogue byte for
// byte through pipes, the Y/N prompt, signals, the end of input, and each
// start that fails (a port that is taken, one that needs privileges, an
// address of no interface) with its reason and exit code 3.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/raw/raw_socket.h"
#include "tests/support/http_pages.h"
#include "tests/support/demo_process.h"
#include "tests/support/test_server.h"

namespace {

const std::string kBanner =
    "\nThis program demonstrates the ombrix HTTP demon with servlets.\n"
    "I recommend to use a Mozilla web browser to test the servlets.\n"
    "\nStarting the RAM drive... ok.\nStarting HTTP Demon... ok.\nInstalling Servlets... ok.\n\n";
const std::string kPrompt = "HTTPD is running, stop now? <Y/N>: ";
const std::string kShutdown = "\nShutting down HTTPD... OK\nShutting down filesystem...\nQuit.\n";
// What the demo prints before a start that fails, and its exit code then.
const std::string kStarting = "\nThis program demonstrates the ombrix HTTP demon with servlets.\n"
                              "I recommend to use a Mozilla web browser to test the servlets.\n"
                              "\nStarting the RAM drive... ok.\nStarting HTTP Demon... ";
const int kNoStart = 3;

// The demo on port `port` with its stdout alone on the pipe (the dialogue
// is compared byte for byte), `accounts` as its HTTPD_DEMO_ACCOUNTS.
struct demo : ts::demo_process {
    bool start(const std::string &port, const char *accounts = nullptr, const std::vector<std::string> &more = {}) {
        std::vector<std::string> args = {"--port", port};
        args.insert(args.end(), more.begin(), more.end());
        return demo_process::start(args, false, accounts);
    }
};

std::string url_line(int port, const std::string &host = "127.0.0.1") {
    return "Now open a web browser and enter the URL:  http://" + host + ":" + std::to_string(port) + "\n\n";
}

using ts::get;

TEST(AppConsole, DialogueFromStartToQuit) {
    demo d;
    ASSERT_TRUE(d.start("0"));
    ASSERT_TRUE(d.wait_text(kPrompt)) << d.seen;
    int port = d.port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(d.seen, kBanner + url_line(port) + kPrompt);
    EXPECT_EQ(get(port, "/").substr(0, 17), "HTTP/1.0 200 OK\r\n");

    // Only a line of exactly y, Y, n or N is an answer; n and N ask again.
    const std::string invalid[] = {"n", "N", "yes", "no", " y", "y ", "", std::string(300, 'y')};
    std::string lines, prompts;
    for (const std::string &a : invalid) {
        lines += a + "\n";
        prompts += kPrompt;
    }
    d.say(lines);
    ASSERT_TRUE(d.wait_text(kBanner + url_line(port) + kPrompt + prompts)) << d.seen;
    d.say("Y\n");
    EXPECT_EQ(d.wait_exit(), 0);
    EXPECT_EQ(d.seen, kBanner + url_line(port) + kPrompt + prompts + kShutdown);
}

TEST(AppConsole, SignalsShutDownLikeYes) {
    for (int sig : {SIGINT, SIGTERM}) {
        demo d;
        ASSERT_TRUE(d.start("0"));
        ASSERT_TRUE(d.wait_text(kPrompt));
        kill(d.pid, sig);
        EXPECT_EQ(d.wait_exit(), 0) << "signal " << sig;
        EXPECT_EQ(d.seen, kBanner + url_line(d.port()) + kPrompt + kShutdown) << "signal " << sig;
    }
}

TEST(AppConsole, EndOfInputKeepsServing) {
    demo d;
    ASSERT_TRUE(d.start("0"));
    ASSERT_TRUE(d.wait_text(kPrompt));
    close(d.in);
    d.in = -1;
    usleep(200 * 1000);
    EXPECT_EQ(get(d.port(), "/").substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_EQ(d.seen, kBanner + url_line(d.port()) + kPrompt); // no repeated prompt
    kill(d.pid, SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
    EXPECT_EQ(d.seen, kBanner + url_line(d.port()) + kPrompt + kShutdown);
}

TEST(AppConsole, SecondStartOnATakenPortGivesUp) {
    demo first;
    ASSERT_TRUE(first.start("0"));
    ASSERT_TRUE(first.wait_text(kPrompt));
    demo second;
    ASSERT_TRUE(second.start(std::to_string(first.port())));
    EXPECT_EQ(second.wait_exit(), kNoStart);
    EXPECT_EQ(second.seen, kStarting +
                               "HTTPD: Failed to bind server socket!\n"
                               "HTTPD: Cannot listen on port " +
                               std::to_string(first.port()) + ": the port is in use.\nfailed, quit.\n");
    first.say("y\n");
    EXPECT_EQ(first.wait_exit(), 0);
}

// Nobody reads the console: every request is still answered at once, the
// lines that did not fit are counted, and once the console is read again
// the kept lines arrive in order, followed by the count.
TEST(AppConsole, AConsoleThatNobodyReadsNeverStopsServing) {
    demo d;
    ASSERT_TRUE(d.start("0"));
    ASSERT_TRUE(d.wait_text(kPrompt));
    int port = d.port();
    fcntl(d.out, F_SETPIPE_SZ, 4096); // the console's pipe fills after 4 KB
    const int requests = 3000;        // about 27 KB of "c = N" lines
    int fd = ts::connect_to(port);
    int answered = 0;
    for (int i = 0; i < requests; i++) {
        ts::send_all(fd, "GET /counter?c=" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
        std::string r = ts::recv_response(fd, 3000);
        if (r.find("Counter = " + std::to_string(i) + "</h1>") == std::string::npos) break;
        answered++;
    }
    close(fd);
    EXPECT_EQ(answered, requests);
    ASSERT_TRUE(d.wait_text("lines dropped)\n", 10000)) << d.seen.size();
    std::string lines = d.seen.substr(d.seen.find(kPrompt) + kPrompt.size());
    int kept = 0, last = -1;
    size_t at = 0;
    for (int n; sscanf(lines.c_str() + at, "c = %d\n", &n) == 1; at = lines.find('\n', at) + 1) {
        EXPECT_GT(n, last);
        last = n;
        kept++;
    }
    unsigned dropped = 0;
    ASSERT_EQ(sscanf(lines.c_str() + at, "(%u lines dropped)\n", &dropped), 1) << lines.substr(at, 80);
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(kept + (int)dropped, requests);
    d.say("y\n");
    EXPECT_EQ(d.wait_exit(), 0);
    EXPECT_EQ(d.seen.substr(d.seen.size() - kShutdown.size()), kShutdown);
}

// The console's reader goes (standard output is a pipe whose reader has
// exited): the demo serves on, its console lines are dropped without a
// signal, and an interrupt still shuts it down in order.
TEST(AppConsole, AConsoleWhoseReaderHasGoneNeverStopsServing) {
    demo d;
    ASSERT_TRUE(d.start("0"));
    ASSERT_TRUE(d.wait_text(kPrompt));
    int port = d.port();
    close(d.out);
    d.out = -1;
    const int requests = 300; // a console line each
    int fd = ts::connect_to(port);
    int answered = 0;
    for (int i = 0; i < requests; i++) {
        ts::send_all(fd, "GET /counter?c=" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
        std::string r = ts::recv_response(fd, 3000);
        if (r.find("Counter = " + std::to_string(i) + "</h1>") == std::string::npos) break;
        answered++;
    }
    close(fd);
    EXPECT_EQ(answered, requests);
    EXPECT_EQ(get(port, "/").substr(0, 17), "HTTP/1.0 200 OK\r\n");
    d.say("n\n"); // a prompt to nobody
    EXPECT_EQ(get(port, "/").substr(0, 17), "HTTP/1.0 200 OK\r\n");
    kill(d.pid, SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

TEST(AppConsole, MalformedAccountsSettingIsRefused) {
    demo d;
    ASSERT_TRUE(d.start("0", "no-colon-here"));
    EXPECT_EQ(d.wait_exit(), 2);
    EXPECT_EQ(d.seen, "");
}

} // namespace

namespace {

// What curl fetches from `url`: the whole response with its header, or ""
// when it could not connect.
std::string curl(const std::string &url) {
    std::string cmd = "curl -s -i -g --max-time 5 '" + url + "' 2>/dev/null";
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

bool served(const std::string &url) { return curl(url).compare(0, 15, "HTTP/1.1 200 OK") == 0; }

struct bind_case {
    const char *bind;  // null: no --bind
    const char *shown; // host in the URL line
    bool ipv6;         // needs an IPv6 loopback
    bool v4, v6;       // served on 127.0.0.1, on [::1]
};

const bind_case bind_cases[] = {
    {nullptr, "127.0.0.1", true, true, true}, // both families by default
    {"127.0.0.1", "127.0.0.1", false, true, false},
    {"0.0.0.0", "0.0.0.0", false, true, false},
    {"::1", "[::1]", true, false, true},
    {"::", "[::]", true, false, true},
};

TEST(AppBind, EachBindFormListensWhereItSays) {
    bool have_v6 = rs::has_ipv6_loopback();
    for (const bind_case &c : bind_cases) {
        const char *what = c.bind ? c.bind : "(default)";
        if (c.ipv6 && !have_v6) {
            printf("skipped --bind %s: this machine has no IPv6 loopback (::1)\n", what);
            continue;
        }
        demo d;
        std::vector<std::string> more;
        if (c.bind) more = {"--bind", c.bind};
        ASSERT_TRUE(d.start("0", nullptr, more)) << what;
        ASSERT_TRUE(d.wait_text(kPrompt)) << what << d.seen;
        int port = d.port(c.shown);
        ASSERT_GT(port, 0) << what << d.seen;
        EXPECT_EQ(d.seen, kBanner + url_line(port, c.shown) + kPrompt) << what;
        std::string p = ":" + std::to_string(port) + "/";
        EXPECT_EQ(served("http://127.0.0.1" + p), c.v4) << what;
        if (have_v6) {
            EXPECT_EQ(served("http://[::1]" + p), c.v6) << what;
        }
        d.say("y\n");
        EXPECT_EQ(d.wait_exit(), 0) << what;
    }
}

TEST(AppBind, DefaultServesIpv6Loopback) {
    if (!rs::has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    demo d;
    ASSERT_TRUE(d.start("0"));
    ASSERT_TRUE(d.wait_text(kPrompt));
    int port = d.port();
    // The same page over both families, byte for byte but for the Date,
    // which may move on between the two.
    std::string v4 = curl("http://127.0.0.1:" + std::to_string(port) + "/index.html");
    std::string v6 = curl("http://[::1]:" + std::to_string(port) + "/index.html");
    EXPECT_EQ(v4.compare(0, 15, "HTTP/1.1 200 OK"), 0) << v4;
    EXPECT_EQ(ts::masked(v4), ts::masked(v6));
    d.say("y\n");
    EXPECT_EQ(d.wait_exit(), 0);
}

TEST(AppBind, AnAddressOfNoInterfaceIsRefusedAtStart) {
    // 192.0.2.1 is reserved for documentation: no machine has it.
    demo d;
    ASSERT_TRUE(d.start("8080", nullptr, {"--bind", "192.0.2.1"}));
    EXPECT_EQ(d.wait_exit(), kNoStart);
    EXPECT_EQ(d.seen, kStarting + "HTTPD: Failed to bind server socket!\n"
                                  "HTTPD: Cannot listen on 192.0.2.1 port 8080: it is not an address of this machine.\n"
                                  "failed, quit.\n");
}

// Port 80 without the privilege for it; as root the demo runs as the user
// nobody (65534), with no capability left.
TEST(AppBind, APrivilegedPortWithoutPrivilegeIsRefusedAtStart) {
    int first_free = 1024;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "r")) {
        if (fscanf(f, "%d", &first_free) != 1) first_free = 1024;
        fclose(f);
    }
    if (first_free <= 80) GTEST_SKIP() << "every port from " << first_free << " on needs no privilege on this machine";
    demo d;
    if (geteuid() == 0) d.run_as = 65534;
    ASSERT_TRUE(d.start("80"));
    int code = d.wait_exit();
    if (code == 126 || code == 127) GTEST_SKIP() << "the demo cannot run as the user nobody here (exit " << code << ")";
    EXPECT_EQ(code, kNoStart);
    EXPECT_EQ(d.seen, kStarting + "HTTPD: Failed to bind server socket!\n"
                                  "HTTPD: Cannot listen on port 80: the port needs privileges.\n"
                                  "failed, quit.\n");
}

TEST(AppBind, TextsThatAreNoAddressAreRefused) {
    for (const char *bad : {"localhost", "127.0.0.256", "[::1]", "", "::1%lo"}) {
        demo d;
        ASSERT_TRUE(d.start("0", nullptr, {"--bind", bad}));
        EXPECT_EQ(d.wait_exit(), 2) << bad;
        EXPECT_EQ(d.seen, "") << bad; // the message goes to standard error
    }
}

} // namespace
