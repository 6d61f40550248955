// Test support for the suites that run the demo program itself (app_*,
// which the build gives HTTPD_DEMO_BINARY): the demo as a child process
// with its console on pipes, what it has printed so far, and its exit.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ts {

struct demo_process {
    pid_t pid = -1;
    int in = -1, out = -1; // the demo's standard input; what it prints
    std::string seen;      // all read from `out` so far
    // A program and its arguments that run the demo (e.g. a tracer); the
    // demo is run directly when empty.
    std::vector<std::string> runner;
    int run_as = -1; // a user and group id the demo runs as (set before start), -1: the test's

    // Starts the demo with `args` after its name; its stdout on `out`, and
    // its stderr too with `with_stderr` (else the test's own).  `accounts`,
    // when given, is the demo's HTTPD_DEMO_ACCOUNTS.  False when no child
    // could be started; a child that cannot take the ids of `run_as` exits
    // with 126, one that cannot run the demo with 127.
    bool start(const std::vector<std::string> &args, bool with_stderr = false, const char *accounts = nullptr) {
        std::vector<std::string> all = runner;
        all.push_back(HTTPD_DEMO_BINARY);
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        int pin[2], pout[2];
        if (pipe(pin) || pipe(pout)) return false;
        pid = fork();
        if (pid == 0) {
            dup2(pin[0], 0);
            dup2(pout[1], 1);
            if (with_stderr) dup2(pout[1], 2);
            close(pin[1]);
            close(pout[0]);
            if (accounts) setenv("HTTPD_DEMO_ACCOUNTS", accounts, 1);
            if (run_as >= 0 && (setgroups(0, nullptr) != 0 || setgid((gid_t)run_as) != 0 || setuid((uid_t)run_as) != 0))
                _exit(126);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(pin[0]);
        close(pout[1]);
        in = pin[1];
        out = pout[0];
        return pid > 0;
    }
    // Reads until `text` has been seen (true) or timeout_ms pass.
    bool wait_text(const std::string &text, int timeout_ms = 8000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (seen.find(text) == std::string::npos) {
            int left =
                (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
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
    // Reads what has arrived, without waiting; true once `text` has been seen.
    bool seen_now(const std::string &text) {
        pollfd p = {out, POLLIN, 0};
        while (seen.find(text) == std::string::npos && poll(&p, 1, 0) > 0) {
            char buf[4096];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, (size_t)n);
        }
        return seen.find(text) != std::string::npos;
    }
    void say(const std::string &s) { ASSERT_EQ(write(in, s.data(), s.size()), (ssize_t)s.size()); }
    // The port out of the URL line (of the host shown there); -1 before it.
    int port(const std::string &host = "127.0.0.1") {
        std::string at = "http://" + host + ":";
        size_t p = seen.find(at);
        return p == std::string::npos ? -1 : atoi(seen.c_str() + p + at.size());
    }
    // Waits for the exit and returns its code (-1: killed or still running),
    // with what the demo printed before it read into `seen`.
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
    ~demo_process() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (in >= 0) close(in);
        if (out >= 0) close(out);
    }
};

} // namespace ts
