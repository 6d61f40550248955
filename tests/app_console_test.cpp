// The demo program as its operator meets it: the console dialogue byte for
// byte through pipes, the Y/N prompt, signals, the end of input, and a
// second start on a port that is taken.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_server.h"

namespace {

const std::string kBanner =
    "\nThis program demonstrates the ombrix HTTP demon with servlets.\n"
    "I recommend to use a Mozilla web browser to test the servlets.\n"
    "\nStarting the RAM drive... ok.\nStarting HTTP Demon... ok.\nInstalling Servlets... ok.\n\n";
const std::string kPrompt = "HTTPD is running, stop now? <Y/N>: ";
const std::string kShutdown = "\nShutting down HTTPD... OK\nShutting down filesystem...\nQuit.\n";

struct demo {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string seen;

    bool start(const std::string &port, const char *accounts = nullptr) {
        int pin[2], pout[2];
        if (pipe(pin) || pipe(pout)) return false;
        pid = fork();
        if (pid == 0) {
            dup2(pin[0], 0);
            dup2(pout[1], 1);
            close(pin[1]);
            close(pout[0]);
            if (accounts) setenv("HTTPD_DEMO_ACCOUNTS", accounts, 1);
            execl(HTTPD_DEMO_BINARY, HTTPD_DEMO_BINARY, "--port", port.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(pin[0]);
        close(pout[1]);
        in = pin[1];
        out = pout[0];
        return pid > 0;
    }
    // Reads until `text` has been seen (true) or timeout_ms pass.
    bool wait_text(const std::string &text, int timeout_ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (seen.find(text) == std::string::npos) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                           end - std::chrono::steady_clock::now())
                           .count();
            pollfd p = {out, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) return false;
            char buf[4096];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) return false;
            seen.append(buf, (size_t)n);
        }
        return true;
    }
    void say(const std::string &s) { ASSERT_EQ(write(in, s.data(), s.size()), (ssize_t)s.size()); }
    // The port out of the URL line.
    int port() {
        size_t p = seen.find("http://127.0.0.1:");
        return p == std::string::npos ? -1 : atoi(seen.c_str() + p + 17);
    }
    // Waits for the exit and returns its code (-1: killed or still running).
    int wait_exit(int timeout_ms = 8000) {
        for (int i = 0; i < timeout_ms; i++) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                wait_text("\x01", 200); // drain what is left
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            usleep(1000);
        }
        return -1;
    }
    ~demo() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (in >= 0) close(in);
        if (out >= 0) close(out);
    }
};

std::string url_line(int port) {
    return "Now open a web browser and enter the URL:  http://127.0.0.1:" + std::to_string(port) +
           "\n\n";
}

std::string get(int port, const std::string &path) {
    int fd = ts::connect_to(port);
    if (fd < 0) return "";
    ts::send_all(fd, "GET " + path + " HTTP/1.0\r\n\r\n");
    std::string r = ts::recv_until_close(fd);
    close(fd);
    return r;
}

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
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(second.seen,
              "\nThis program demonstrates the ombrix HTTP demon with servlets.\n"
              "I recommend to use a Mozilla web browser to test the servlets.\n"
              "\nStarting the RAM drive... ok.\nStarting HTTP Demon... "
              "HTTPD: Failed to bind server socket!\nfailed, quit.\n");
    first.say("y\n");
    EXPECT_EQ(first.wait_exit(), 0);
}

TEST(AppConsole, MalformedAccountsSettingIsRefused) {
    demo d;
    ASSERT_TRUE(d.start("0", "no-colon-here"));
    EXPECT_EQ(d.wait_exit(), 2);
    EXPECT_EQ(d.seen, "");
}

} // namespace
