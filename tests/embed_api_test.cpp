// The embedding calls over 127.0.0.1: httpd_start with its tick source and
// lasting servlets across a stop and a restart, each reason a start gives
// for failing, the limits it hands on, the log callback against standard
// output, and the access log's records of every kind of answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "httpd/console.h"
#include "httpd/httpd.h"
#include "platform/platform.h"
#include "ramdrive/fs.h"
#include "tests/support/http_pages.h"
#include "tests/support/test_server.h"

namespace {

// Drives the embedding interface as a host program would: it sets port, limits and callbacks,
// starts the server, talks to it over real sockets and stops it again. The small servlets give
// short known pages, which page_200 rebuilds so that whole answers can be compared. Embed tests
// mostly use httpd_start and httpd_shutdown on a drive the fixture owns, while AccessLog tests run
// the server through the ts helpers. Settings are global to the process and several are refused
// while a server runs, so they are made before a start and undone after a stop. Callbacks collect
// into vectors guarded by a mutex.
int32_t hello_servlet(httpd_conn *c) {
    httpd_printf(c, "hello from %s", httpd_servlet_path(c));
    return HTTPD_OK;
}

int32_t other_servlet(httpd_conn *c) {
    httpd_printf(c, "other");
    return HTTPD_OK;
}

// Takes 7 ticks, as if it had worked for 70 ms.
int32_t slow_servlet(httpd_conn *c) {
    // Advancing the counter by hand gives an exact duration only while nothing else ticks, which
    // is why the AccessLog fixture turns the automatic tick off.
    plat_ticks_advance(7);
    httpd_printf(c, "slow");
    return HTTPD_OK;
}

int32_t session_servlet(httpd_conn *c) {
    // 2048 - 28 bytes fit the default session limit exactly; one more not.
    const char *n = httpd_get_param(c, "n");
    // A request without n asks for a session of 0 bytes.
    uint32_t size = n ? (uint32_t)atoi(n) : 0;
    // The outcome goes out as page text, so a test sees over the socket whether the session was
    // granted.
    httpd_printf(c, "%s", httpd_session_create(c, size, 0) ? "made" : "refused");
    return HTTPD_OK;
}

using ts::get;

// A servlet's page, or with `file` the answer of that drive file (the
// lines of a file's answer; compare through ts::masked, as httpd_start's
// server reads the real clock).
std::string page_200(const std::string &body, const char *file = nullptr) {
    // Whole answers are compared, so the order of the lines counts. A servlet's page has the
    // Cache-Control line; a file's answer drops it and gets its own lines after the type.
    return std::string("HTTP/1.0 200 OK\r\n") + (file ? "" : "Cache-Control: no-cache\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\nContent-Type: text/html\r\n" +
           (file ? ts::file_lines(file) : "") + "\r\n" + body;
}

// A listening socket on a free port of all addresses, standing in for
// another program; returns its port.
int occupy_port(int *fd) {
    *fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so bind picks a free one and getsockname below
    // reads back which.
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // The socket stays open for the caller, who closes it to free the port. A result of -1 fails
    // the callers' check for a port above 0.
    if (bind(*fd, (sockaddr *)&a, sizeof a) != 0 || listen(*fd, 1) != 0) return -1;
    socklen_t len = sizeof a;
    getsockname(*fd, (sockaddr *)&a, &len);
    return ntohs(a.sin_port);
}

// The drive is made here and not by httpd_start, so it outlasts the restarts within a test, and
// files written before a start are there to be served.
class Embed : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(fs_init(8192, 256, 20), 0);
        // Port 0 lets the system choose, so a test has to ask httpd_port() after a start.
        httpd_set_port(0);
    }
    void TearDown() override {
        // Comes first because the log and the limits below cannot be changed while the server
        // runs. It gives 0 even if the test has already stopped the server.
        EXPECT_EQ(httpd_shutdown(), 0);
        // Lasting registrations outlive a shutdown and would reach the next test. The results are
        // ignored, as a test registers few or none of these and removing an unknown handler gives
        // -1.
        httpd_unregister_servlet(hello_servlet);
        httpd_unregister_servlet(other_servlet);
        httpd_unregister_servlet(session_servlet);
        httpd_unregister_servlet(slow_servlet);
        httpd_set_log(nullptr, nullptr);
        httpd_set_output_limit(32768);
        httpd_set_session_limit(2048);
        // Puts the system's calls back in case a test ended with its own bind in place.
        net_sys = net_system_ops;
        // Last, since the server must have stopped before its drive goes.
        fs_shutdown();
    }
};

// The second round registers nothing again: the servlet answers there only because the
// registration outlived the shutdown.
TEST_F(Embed, ServletsRegisteredBeforeTheStartServeAndSurviveARestart) {
    ASSERT_EQ(fs_mkdir("/www"), 0);
    ASSERT_TRUE(ts::write_file("/www/index.html", "<p>index</p>"));
    ASSERT_EQ(httpd_register_servlet(hello_servlet, "/hello"), 0);
    EXPECT_EQ(httpd_is_running(), 0) << "registering starts nothing";
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(httpd_start("/www"), 0) << round;
        // Running, bound and registered as soon as the call returns.
        ASSERT_NE(httpd_is_running(), 0);
        int port = httpd_port();
        ASSERT_GT(port, 0);
        // The slash in "/hello" is dropped on registration, so the servlet sees its path as
        // "hello".
        EXPECT_EQ(get(port, "/hello"), page_200("hello from hello")) << round;
        EXPECT_EQ(ts::masked(get(port, "/")), ts::masked(page_200("<p>index</p>", "www/index.html"))) << round;
        // The refused start must leave the running server alone, so the request after it goes to
        // the port read earlier.
        EXPECT_EQ(httpd_start("/www"), HTTPD_START_RUNNING) << "a second start changes nothing";
        EXPECT_EQ(get(port, "/hello"), page_200("hello from hello"));
        ASSERT_EQ(httpd_shutdown(), 0);
        EXPECT_EQ(httpd_is_running(), 0);
        EXPECT_EQ(httpd_port(), -1);
    }
    EXPECT_EQ(httpd_shutdown(), 0) << "stopping a stopped server is no error";
}

TEST_F(Embed, LastingRegistrationsChangeARunningServerAndTheNextStart) {
    ASSERT_EQ(httpd_start(nullptr), 0);
    int port = httpd_port();
    EXPECT_EQ(get(port, "/late"), ts::not_found("/late", "", 0));
    ASSERT_EQ(httpd_register_servlet(other_servlet, "late"), 0);
    EXPECT_EQ(get(port, "/late"), page_200("other")) << "in effect at once";
    // The table is keyed by the handler, not by the name: registering the same function again
    // renames its entry, and the old name gives 404 from then on.
    ASSERT_EQ(httpd_register_servlet(other_servlet, "moved"), 0);
    EXPECT_EQ(get(port, "/moved"), page_200("other")) << "a handler moves to its new name";
    EXPECT_EQ(get(port, "/late"), ts::not_found("/late", "", 0));
    ASSERT_EQ(httpd_shutdown(), 0);
    ASSERT_EQ(httpd_start(nullptr), 0);
    // Read again, because with port 0 a restart may get another port.
    port = httpd_port();
    EXPECT_EQ(get(port, "/moved"), page_200("other"));
    EXPECT_EQ(httpd_unregister_servlet(other_servlet), 0);
    EXPECT_EQ(get(port, "/moved"), ts::not_found("/moved", "", 0)) << "removed at once";
    EXPECT_EQ(httpd_unregister_servlet(other_servlet), -1);
    ASSERT_EQ(httpd_shutdown(), 0);
    ASSERT_EQ(httpd_start(nullptr), 0);
    EXPECT_EQ(get(httpd_port(), "/moved"), ts::not_found("/moved", "", 0)) << "and not put back";
}

// Each N makes a separate function with its own address. The registration table tells handlers
// apart by address, so filling it takes that many different functions.
template <int N> int32_t numbered_servlet(httpd_conn *c) {
    httpd_printf(c, "%d", N);
    return HTTPD_OK;
}
// Expands the sequence 0, 1, 2 and so on into a list of function pointers, so that entry i is the
// servlet that prints i.
template <int... N> std::vector<servlet_fn> numbered(std::integer_sequence<int, N...>) {
    return {numbered_servlet<N>...};
}
// One more than the 32 places of the table, so that the last one can be refused.
const std::vector<servlet_fn> many = numbered(std::make_integer_sequence<int, 33>());

TEST_F(Embed, LastingRegistrationRefusesWhatItCannotKeep) {
    EXPECT_EQ(httpd_register_servlet(nullptr, "x"), -1);
    EXPECT_EQ(httpd_register_servlet(hello_servlet, ""), -1);
    // One character too long: 259 is the longest name, and the next check shows that a leading
    // slash is not counted.
    EXPECT_EQ(httpd_register_servlet(hello_servlet, std::string(260, 'n').c_str()), -1);
    EXPECT_EQ(httpd_register_servlet(hello_servlet, ("/" + std::string(259, 'n')).c_str()), 0)
        << "259 characters after the slash";
    EXPECT_EQ(httpd_unregister_servlet(hello_servlet), 0);
    EXPECT_EQ(httpd_unregister_servlet(nullptr), -1);
    // 32 handlers fit the table; the same handler again takes no new slot.
    for (int i = 0; i < 32; i++) ASSERT_EQ(httpd_register_servlet(many[i], "n"), 0) << i;
    // Accepted although the table is full, because many[5] already has a place; this only changes
    // its name from "n" to "five".
    EXPECT_EQ(httpd_register_servlet(many[5], "five"), 0);
    EXPECT_EQ(httpd_register_servlet(many[32], "n"), -1) << "the 33rd";
    ASSERT_EQ(httpd_start(nullptr), 0);
    EXPECT_EQ(get(httpd_port(), "/five"), page_200("5"));
    // The handlers sharing the name "n" are put in place in table order and a later one replaces
    // an earlier one, so the servlet numbered 31 answers.
    EXPECT_EQ(get(httpd_port(), "/n"), page_200("31")) << "the last slot is put in place last";
    ASSERT_EQ(httpd_shutdown(), 0);
    // The fixture does not know these handlers. Left in place, they would fill the table for the
    // tests that follow.
    for (int i = 0; i < 32; i++) EXPECT_EQ(httpd_unregister_servlet(many[i]), 0) << i;
}

TEST_F(Embed, ShutdownAlsoStopsAServerThatTheProgramRuns) {
    ts::server_options o;
    o.ram_drive = false; // the fixture's drive serves
    ASSERT_GT(ts::start_server(o), 0);
    // httpd_start also notices a server it did not start itself, and refuses with the same code.
    EXPECT_EQ(httpd_start(nullptr), HTTPD_START_RUNNING);
    EXPECT_EQ(httpd_shutdown(), 0);
    EXPECT_EQ(httpd_is_running(), 0);
    EXPECT_EQ(ts::stop_server(), 0) << "its thread has returned";
}

TEST_F(Embed, TheTickSourceRunsFromTheStartToTheShutdown) {
    // The sleep of 100 ms would be 10 ticks, enough to show a source that was already running.
    uint32_t before = plat_ticks();
    plat_sleep_ms(100);
    EXPECT_EQ(plat_ticks(), before) << "nothing ticks before the start";
    ASSERT_EQ(httpd_start(nullptr), 0);
    uint32_t started = plat_ticks();
    // The unsigned difference stays right if the counter wraps around. The wait ends as soon as 20
    // ticks have passed; 3 s is the limit for a slow machine.
    EXPECT_TRUE(ts::wait_for([&] { return plat_ticks() - started >= 20; }, 3000)) << "20 ticks of 10 ms within 3 s";
    ASSERT_EQ(httpd_shutdown(), 0);
    uint32_t stopped = plat_ticks();
    plat_sleep_ms(100);
    EXPECT_EQ(plat_ticks(), stopped) << "the tick source ends with the server";
}

// Each reason a start gives; the platform's bind is replaced for the causes
// that a test machine cannot produce (root may bind any port).
int bind_error = 0;
int failing_bind(net_socket, const net_addr *, uint16_t) {
    // Fails the way the server expects of a bind: the cause goes into the last error and the
    // result is -1. The start derives its reason from that cause.
    net_set_last_error(bind_error);
    return -1;
}

TEST_F(Embed, AFailedStartSaysWhyAndLeavesNothingRunning) {
    int other;
    int taken = occupy_port(&other);
    ASSERT_GT(taken, 0);
    httpd_set_port((uint16_t)taken);
    EXPECT_EQ(httpd_start(nullptr), HTTPD_START_IN_USE);
    close(other);
    EXPECT_EQ(httpd_is_running(), 0);
    // A start that fails must also end its tick source; 50 ms would show about 5 ticks.
    uint32_t t = plat_ticks();
    plat_sleep_ms(50);
    EXPECT_EQ(plat_ticks(), t) << "no tick source left behind";
    // Otherwise the starts below would still ask for the port that was taken.
    httpd_set_port(0);

    struct row {
        int error;
        int32_t reason;
        const char *text;
    } rows[] = {
        {NET_EACCES, HTTPD_START_DENIED, "no permission for the port"},
        {NET_EADDRNOTAVAIL, HTTPD_START_BAD_ADDRESS, "bad bind address"},
        {NET_EADDRINUSE, HTTPD_START_IN_USE, "port in use"},
        {NET_EOTHER, HTTPD_START_FAILED, "server could not start"},
    };
    for (const row &r : rows) {
        bind_error = r.error;
        // Set again in each round, because the end of the round restores the whole table. The
        // other socket calls remain the system's.
        net_sys.bind = failing_bind;
        EXPECT_EQ(httpd_start(nullptr), r.reason) << r.text;
        EXPECT_STREQ(httpd_start_error_text(r.reason), r.text);
        EXPECT_EQ(httpd_is_running(), 0);
        net_sys = net_system_ops;
    }
    // A real address that is none of this machine's (TEST-NET-1).
    ASSERT_EQ(httpd_set_bind_address("192.0.2.1"), 0);
    EXPECT_EQ(httpd_start(nullptr), HTTPD_START_BAD_ADDRESS);
    EXPECT_EQ(httpd_is_running(), 0);
    // Back to the default address. The fixture does not reset it, so later starts would fail with
    // the address above.
    ASSERT_EQ(httpd_set_bind_address(nullptr), 0);
    ASSERT_EQ(httpd_start(nullptr), 0) << "a start after failed ones works";
    EXPECT_STREQ(httpd_start_error_text(0), "started");
}

TEST_F(Embed, TheLimitsGoToTheServerAndCannotChangeWhileItRuns) {
    ASSERT_EQ(httpd_register_servlet(session_servlet, "s"), 0);
    // Given before the start, which passes it to the server. With 28 bytes of overhead the largest
    // session is 100 - 28 = 72 bytes.
    ASSERT_EQ(httpd_set_session_limit(100), 0);
    ASSERT_EQ(httpd_start(nullptr), 0);
    int port = httpd_port();
    EXPECT_EQ(get(port, "/s?n=73"), page_200("refused")) << "73 + 28 bytes pass 100";
    EXPECT_EQ(get(port, "/s?n=72"), page_200("made")) << "72 + 28 fit";
    // Both setters refuse while the server runs, even with values that would be valid before a
    // start.
    EXPECT_EQ(httpd_set_session_limit(4096), -1);
    EXPECT_EQ(httpd_set_output_limit(4096), -1);
    ASSERT_EQ(httpd_shutdown(), 0);
    // An output limit below one block leaves every servlet without output.
    ASSERT_EQ(httpd_set_output_limit(1000), 0);
    ASSERT_EQ(httpd_set_session_limit(2048), 0);
    ASSERT_EQ(httpd_start(nullptr), 0);
    int fd = ts::connect_to(httpd_port());
    ts::send_all(fd, "GET /s?n=1 HTTP/1.0\r\n\r\n");
    // The empty result means that 300 ms went by without a byte, not even a header.
    EXPECT_EQ(ts::recv_until_close(fd, 300), "") << "the servlet waits for a block it never gets";
    close(fd);
}

// Holds its own copy of the text, so an entry does not depend on the callback's pointer after the
// call returns.
struct log_entry {
    int32_t level;
    std::string text;
};
std::mutex log_mutex;
std::vector<log_entry> log_entries;
// Appends the user string to the text, so one comparison checks both the message and that the
// pointer given to httpd_set_log came through. A null pointer adds nothing.
void collect_log(void *user, int32_t level, const char *text) {
    std::lock_guard<std::mutex> g(log_mutex);
    log_entries.push_back({level, text + std::string(user ? (const char *)user : "")});
}

TEST_F(Embed, MessagesGoToTheLogCallbackOrElseToStandardOutput) {
    int other;
    int taken = occupy_port(&other);
    ASSERT_GT(taken, 0);
    httpd_set_port((uint16_t)taken);

    // Output still queued from earlier would otherwise land in the capture below.
    ASSERT_EQ(httpd_console_drain(3000), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(httpd_start(nullptr), HTTPD_START_IN_USE);
    EXPECT_EQ(httpd_console_drain(3000), 0); // the console is written by a thread of its own
    const std::string reason = "Cannot listen on port " + std::to_string(taken) + ": the port is in use.";
    // One failed start gives two messages. The "HTTPD: " prefix and the line break belong to
    // standard output; the callback further down gets the bare text.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "HTTPD: Failed to bind server socket!\nHTTPD: " + reason + "\n");

    // Static, because the server keeps the pointer until the fixture removes the callback, after
    // this function has returned.
    static char tag[] = "|tag";
    ASSERT_EQ(httpd_set_log(collect_log, tag), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(httpd_start(nullptr), HTTPD_START_IN_USE);
    // Without this wait, a line still queued for the console could be missed and the check for
    // silence would pass wrongly.
    EXPECT_EQ(httpd_console_drain(3000), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing printed with a callback";
    {
        // The block releases the lock before the next start, which may log through collect_log;
        // that takes the same mutex, and std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> g(log_mutex);
        ASSERT_EQ(log_entries.size(), 2u);
        EXPECT_EQ(log_entries[0].level, HTTPD_LOG_ERROR);
        EXPECT_EQ(log_entries[0].text, "Failed to bind server socket!|tag");
        EXPECT_EQ(log_entries[1].level, HTTPD_LOG_ERROR);
        EXPECT_EQ(log_entries[1].text, reason + "|tag");
        log_entries.clear();
    }
    close(other);
    httpd_set_port(0);
    ASSERT_EQ(httpd_start(nullptr), 0);
    EXPECT_EQ(httpd_set_log(nullptr, nullptr), -1) << "not while the server runs";
}

// ------------------------------------------------------------ access log --

struct access_entry {
    // The order of the fields must match the braces in collect_access: strings that changed places
    // would still compile.
    std::string peer, method, path;
    int status;
    uint32_t bytes, duration_ms;
    std::string query, user_agent, protocol, referer;
};
std::mutex access_mutex;
std::vector<access_entry> access_entries;
int access_calls_user = 0;
// The user pointer is an int that counts the calls, raised under the same lock as the list. The
// texts are copied into strings, so they must not be null; an absent header comes as "-".
void collect_access(void *user, const httpd_access_record *r) {
    std::lock_guard<std::mutex> g(access_mutex);
    (*(int *)user)++;
    access_entries.push_back({r->peer, r->method, r->path, r->status, r->bytes, r->duration_ms, r->query, r->user_agent,
                              r->protocol, r->referer});
}

// Takes the lock itself so that wait_for can poll it. Calling it with access_mutex held would
// block.
size_t access_count() {
    std::lock_guard<std::mutex> g(access_mutex);
    return access_entries.size();
}

// Starting is left to the tests, not to SetUp, because the access log has to be set before the
// server runs.
class AccessLog : public ::testing::Test {
  protected:
    void SetUp() override {
        access_entries.clear();
        access_calls_user = 0;
    }
    void TearDown() override {
        // Stops first, as the access log cannot be removed from a running server.
        ts::stop_server();
        httpd_set_access_log(nullptr, nullptr);
    }
    // A failed ASSERT in here returns from this helper only; the body of the calling test goes on.
    void start() {
        ts::server_options o;
        o.auto_tick = false; // durations come from the servlet's own ticks
        ASSERT_GT(ts::start_server(o), 0);
        ASSERT_EQ(httpd_add_servlet(hello_servlet, "hello"), 0);
        ASSERT_EQ(httpd_add_servlet(slow_servlet, "slow"), 0);
        ASSERT_TRUE(ts::write_file("/file.txt", std::string(3000, 'f')));
    }
};

TEST_F(AccessLog, OffByDefaultAndNothingIsRecorded) {
    start();
    EXPECT_EQ(get(ts::server_port(), "/hello"), page_200("hello from hello"));
    // Gives the server time for a late record before the count is checked.
    ts::run_passes();
    EXPECT_EQ(access_count(), 0u);
    EXPECT_EQ(httpd_set_access_log(collect_access, &access_calls_user), -1) << "not while running";
}

TEST_F(AccessLog, OneRecordPerAnsweredRequest) {
    ASSERT_EQ(httpd_set_access_log(collect_access, &access_calls_user), 0);
    start();
    int port = ts::server_port();
    std::string missing = ts::error_page("404 File Not Found", "/missing");
    std::string not_impl = ts::error_page("501 Not Implemented");
    // Three requests on one persistent connection, then single ones.
    int fd = ts::connect_to(port);
    // All three requests go out in one write, and the server answers them in order. The last one
    // asks for the close that lets recv_until_close return.
    ts::send_all(fd, "GET /hello HTTP/1.1\r\n\r\nGET /missing HTTP/1.1\r\n\r\n"
                     "HEAD /file.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
    std::string all = ts::recv_until_close(fd);
    close(fd);
    EXPECT_NE(all.find("hello from hello"), std::string::npos);
    EXPECT_EQ(ts::masked(get(port, "/file.txt")),
              ts::masked("HTTP/1.0 200 OK\r\nContent-Length: 3000\r\nContent-Type: text/plain\r\n" +
                         ts::file_lines("file.txt") + "\r\n" + std::string(3000, 'f')));
    EXPECT_EQ(get(port, "/slow"), page_200("slow"));
    fd = ts::connect_to(port);
    ts::send_all(fd, "POST /hello HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
    ts::recv_until_close(fd);
    close(fd);
    // A client can have its answer before the record is written, so the count is awaited. The
    // passes after it would bring out a seventh record.
    ASSERT_TRUE(ts::wait_for([] { return access_count() == 6; }));
    ts::run_passes();

    // bytes counts the body sent, without the header: "hello from hello" is 16, and HEAD gives 0
    // although the file has 3000. The slow servlet's 7 ticks of 10 ms make 70.
    struct row {
        const char *method, *path;
        int status;
        uint32_t bytes, duration_ms;
    } want[] = {
        {"GET", "/hello", 200, 16, 0},
        {"GET", "/missing", 404, (uint32_t)missing.size(), 0},
        {"HEAD", "/file.txt", 200, 0, 0},
        {"GET", "/file.txt", 200, 3000, 0},
        {"GET", "/slow", 200, 4, 70},
        {"POST", "/hello", 501, (uint32_t)not_impl.size(), 0}, // a servlet that takes GET and HEAD
    };
    std::lock_guard<std::mutex> g(access_mutex);
    ASSERT_EQ(access_entries.size(), 6u);
    EXPECT_EQ(access_calls_user, 6) << "the user pointer comes along";
    for (size_t i = 0; i < 6; i++) {
        const access_entry &e = access_entries[i];
        EXPECT_EQ(e.peer, "127.0.0.1") << i;
        EXPECT_EQ(e.method, want[i].method) << i;
        EXPECT_EQ(e.path, want[i].path) << i;
        EXPECT_EQ(e.status, want[i].status) << i;
        EXPECT_EQ(e.bytes, want[i].bytes) << i;
        EXPECT_EQ(e.duration_ms, want[i].duration_ms) << i;
    }
}

// Peers are recorded in their family's form: an IPv6 client of the
// dual-stack socket as "::1", an IPv4 one as "127.0.0.1" (never as the
// mapped "::ffff:127.0.0.1").
TEST_F(AccessLog, QueryAndUserAgentButNeverTheBody) {
    ASSERT_EQ(httpd_set_access_log(collect_access, &access_calls_user), 0);
    start();
    // The query is recorded decoded and escaped anew: "x+y%26z" becomes "x%20y&z", while %25 and
    // %0A stay escaped. Header names match in either case and spaces around the value go. An
    // unknown method leaves "-" as the protocol, although its line names one.
    const struct {
        std::string request, query, agent, protocol, referer;
    } rows[] = {
        {"GET /hello?a=1&b=x+y%26z&c HTTP/1.0\r\nUser-Agent: curl/8 (probe)\r\n\r\n", "a=1&b=x%20y&z&c",
         "curl/8 (probe)", "HTTP/1.0", "-"},
        {"GET /missing HTTP/1.1\r\nReferer: http://x/a?b\r\nConnection: close\r\n\r\n", "", "-", "HTTP/1.1",
         "http://x/a?b"},
        {"POST /hello?q=%25%0A HTTP/1.0\r\nuser-agent:  ua  \r\nContent-Length: 9\r\n\r\npassw=123", "q=%25%0A", "ua",
         "HTTP/1.0", "-"},
        {"BREW /pot HTTP/1.1\r\n\r\n", "", "-", "-", "-"},
    };
    for (const auto &r : rows) {
        int fd = ts::connect_to(ts::server_port());
        ts::send_all(fd, r.request);
        // Waiting for the close before the next request keeps the records in the order of the
        // rows.
        ts::recv_until_close(fd);
        close(fd);
    }
    ASSERT_TRUE(ts::wait_for([] { return access_count() == 4; }));
    std::lock_guard<std::mutex> g(access_mutex);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(access_entries[i].query, rows[i].query) << i;
        EXPECT_EQ(access_entries[i].user_agent, rows[i].agent) << i;
        EXPECT_EQ(access_entries[i].protocol, rows[i].protocol) << i;
        EXPECT_EQ(access_entries[i].referer, rows[i].referer) << i;
        EXPECT_EQ(access_entries[i].query.find("passw"), std::string::npos);
    }
}

TEST_F(AccessLog, PeersInTheirFamilysForm) {
    if (!rs::has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    ASSERT_EQ(httpd_set_access_log(collect_access, &access_calls_user), 0);
    start();
    // IPv6 goes first, so record 0 is "::1". Reading the answer to its end before the next
    // connection keeps that order.
    for (int family : {6, 4}) {
        int fd = rs::connect_loopback(ts::server_port(), family);
        ASSERT_GE(fd, 0) << family;
        ts::send_all(fd, "GET /hello HTTP/1.0\r\n\r\n");
        EXPECT_NE(ts::recv_until_close(fd).find("hello from hello"), std::string::npos) << family;
        rs::close_socket(fd);
    }
    ASSERT_TRUE(ts::wait_for([] { return access_count() == 2; }));
    std::lock_guard<std::mutex> g(access_mutex);
    EXPECT_EQ(access_entries[0].peer, "::1");
    EXPECT_EQ(access_entries[1].peer, "127.0.0.1");
}

} // namespace
