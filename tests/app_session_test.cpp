// The demo program's session ids at their source: run under strace, every
// id that chargen2 hands out is the 16 bytes of one call of the system's
// random source (getrandom, or a read of the random device where the
// portable build takes that), in the order the bytes came.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/demo_process.h"
#include "tests/support/test_server.h"

namespace {

// The id's digits as strace -xx writes its bytes: "\xNN" each.
std::string as_traced_bytes(const std::string &sid) {
    std::string out;
    for (size_t i = 0; i + 1 < sid.size(); i += 2) out += "\\x" + sid.substr(i, 2);
    return out;
}

std::string sid_in(const std::string &response) {
    size_t p = response.find("?sid=");
    return p == std::string::npos ? "" : response.substr(p + 5, 32);
}

bool have_strace() { return system("strace -V >/dev/null 2>&1") == 0; }

TEST(AppSession, IdsAreTheBytesOfTheSystemsRandomSource) {
    if (!have_strace()) GTEST_SKIP() << "strace is missing (the test command installs it)";
    char log[] = "/tmp/httpd_sid_trace_XXXXXX";
    int fd = mkstemp(log);
    ASSERT_GE(fd, 0);
    close(fd);
    ts::demo_process d;
    d.runner = {"strace", "-f", "-qq", "-xx", "-e", "trace=getrandom,read", "-e", "signal=none", "-o", log};
    // LeakSanitizer stops the program's threads through ptrace at its exit,
    // which a traced program cannot: in a sanitizer build the traced demo
    // leaves leaks to the other suites.
    const char *was = getenv("ASAN_OPTIONS");
    const std::string saved = was ? was : "";
    setenv("ASAN_OPTIONS", (saved.empty() ? "detect_leaks=0" : saved + ":detect_leaks=0").c_str(), 1);
    bool started = d.start({"--port", "0"});
    if (was)
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    ASSERT_TRUE(started);
    ASSERT_TRUE(d.wait_text("stop now? <Y/N>: ", 20000)) << d.seen;
    int port = d.port();
    ASSERT_GT(port, 0) << d.seen;

    std::vector<std::string> sids;
    for (int i = 0; i < 3; i++) {
        std::string r = ts::get(port, "/chargen2", 10000);
        sids.push_back(sid_in(r));
        ASSERT_EQ(sids.back().size(), 32u) << r;
    }
    d.say("y\n");
    EXPECT_EQ(d.wait_exit(20000), 0) << d.seen;

    std::ifstream in(log);
    std::stringstream all;
    all << in.rdbuf();
    unlink(log);
    const std::string trace = all.str();
    size_t after = 0;
    for (const std::string &sid : sids) {
        // The bytes as one call returned them: the whole 16 in one string.
        const std::string bytes = "\"" + as_traced_bytes(sid) + "\"";
        size_t at = trace.find(bytes, after);
        ASSERT_NE(at, std::string::npos) << sid << " is not the result of a traced call";
        size_t line = trace.rfind('\n', at);
        line = line == std::string::npos ? 0 : line + 1;
        const std::string call = trace.substr(line, at - line);
        EXPECT_TRUE(call.find("getrandom") != std::string::npos || call.find("read(") != std::string::npos) << call;
        after = at + bytes.size();
        EXPECT_EQ(trace.substr(after, 4), ", 16") << "a call for exactly the id's 16 bytes: " << call;
    }
}

} // namespace
