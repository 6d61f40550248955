// The demo program as the showcase of a device's web application, over
// real sockets with real clients (curl, Python's requests): the posted
// login with its cookie session beside the old GET form, the request echo
// /api/request, uploads through /upload, PUT and DELETE of uploads/, the
// full drive (507, the old file intact), names that leave the folder, header
// injection refused, the access log, and the password in no URL, link or
// log line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/raw/raw_socket.h"
#include "tests/support/demo_process.h"

namespace {

// Sanitizers keep shadow memory beside the program's, so its resident size
// says nothing of the server's own there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// A password that no page, size or date could hold by chance.
const char ACCOUNTS[] = "demo:Pw-7f3Qx9,guest:passwd";
const std::string PASSWORD = "Pw-7f3Qx9";

// What `command` writes on standard output (its standard error dropped).
std::string sh(const std::string &command) {
    FILE *f = popen((command + " 2>/dev/null").c_str(), "r");
    if (!f) return "";
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Bytes of a pattern that no two offsets share in a short run.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, 0);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

// Polls `cond` every 20 ms for up to `ms`; true once it holds.
template <class F> bool ts_wait(F cond, int ms = 10000) {
    for (int i = 0; i < ms / 20; i++) {
        if (cond()) return true;
        usleep(20000);
    }
    return cond();
}

std::string first_line(const std::string &r) { return r.substr(0, r.find("\r\n")); }

std::string header_of(const std::string &r, const std::string &name) {
    std::string head = r.substr(0, r.find("\r\n\r\n") + 2);
    std::string lower = head, want = name + ":";
    for (char &c : lower) c = (char)tolower((unsigned char)c);
    for (char &c : want) c = (char)tolower((unsigned char)c);
    size_t p = lower.find("\r\n" + want);
    if (p == std::string::npos) return "";
    size_t v = p + 2 + want.size();
    while (head[v] == ' ') v++;
    return head.substr(v, head.find("\r\n", v) - v);
}

std::string body_of(const std::string &r) {
    size_t p = r.find("\r\n\r\n");
    return p == std::string::npos ? "" : r.substr(p + 4);
}

class DemoPages : public ::testing::Test {
  protected:
    ts::demo_process demo;
    std::string dir, log;
    int port = -1;

    void SetUp() override {
        char tmpl[] = "/tmp/demo_pages_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        log = dir + "/access.log";
    }
    void TearDown() override {
        if (demo.pid > 0) {
            demo.say("y\n");
            EXPECT_EQ(demo.wait_exit(20000), 0) << demo.seen;
        }
        sh("rm -rf '" + dir + "'");
    }
    void start(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"--port", "0", "--access-log", log});
        ASSERT_TRUE(demo.start(args, false, ACCOUNTS));
        ASSERT_TRUE(demo.wait_text("stop now? <Y/N>: ", 20000)) << demo.seen;
        port = demo.port();
        ASSERT_GT(port, 0) << demo.seen;
    }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // curl's whole answer (-i) to `args` and the URL of `path`, without the
    // interim "100 Continue" that curl shows before it when it asked for one.
    std::string curl(const std::string &args, const std::string &path) {
        std::string r = sh("curl -s -i -g --max-time 30 " + args + " '" + url(path) + "'");
        const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
        return r.rfind(interim, 0) == 0 ? r.substr(interim.size()) : r;
    }
    // The body alone.
    std::string fetch(const std::string &path, const std::string &args = "") {
        return sh("curl -s -g --max-time 30 " + args + " '" + url(path) + "'");
    }
    std::string python(const std::string &script) {
        write_file(dir + "/script.py", "import sys, json, hashlib, requests\nbase = 'http://127.0.0.1:" +
                                           std::to_string(port) + "'\n" + script);
        return sh("python3 '" + dir + "/script.py'");
    }
    // The server's memory in kB (VmRSS).
    long rss_kb() {
        std::ifstream in("/proc/" + std::to_string(demo.pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
        return -1;
    }
};

// The login pages without the session id in their links: what a posted
// login shows, where the session travels in its cookie.
std::string without_sid(std::string page) { return std::regex_replace(page, std::regex("sid=[0-9a-f]{32}&"), ""); }

TEST_F(DemoPages, LoginPostsAndTheOldGetFormStillWorks) {
    start();
    // The form posts.
    std::string screen = fetch("/logindemo?framed=yes");
    EXPECT_NE(screen.find("<form action=\"logindemo\" method=\"post\">"), std::string::npos) << screen;

    // The old GET form: a session in the links.
    std::string old = curl("", "/logindemo?login=demo&passw=" + PASSWORD);
    EXPECT_EQ(first_line(old), "HTTP/1.1 200 OK");
    EXPECT_EQ(header_of(old, "Set-Cookie"), "");
    EXPECT_TRUE(std::regex_search(old, std::regex("href=\"/logindemo\\?sid=[0-9a-f]{32}&page=2\""))) << old;

    // The posted form: the same page, its session in a cookie.
    const std::string jar = dir + "/jar";
    std::string posted =
        curl("-c " + jar + " -b " + jar + " -d login=demo --data-urlencode passw=" + PASSWORD, "/logindemo");
    EXPECT_EQ(first_line(posted), "HTTP/1.1 200 OK");
    EXPECT_TRUE(std::regex_match(header_of(posted, "Set-Cookie"),
                                 std::regex("sid=[0-9a-f]{32}; Path=/logindemo; HttpOnly; SameSite=Lax")))
        << posted;
    EXPECT_EQ(body_of(posted), without_sid(body_of(old)));
    EXPECT_NE(body_of(posted).find("href=\"/logindemo?page=2\""), std::string::npos);
    std::string page3 = fetch("/logindemo?page=3", "-b " + jar + " -c " + jar);
    EXPECT_NE(page3.find("---=== This is Page 3 ===---"), std::string::npos) << page3;
    EXPECT_EQ(page3.find("sid="), std::string::npos) << "no id in the links";
    std::string out = curl("-b " + jar + " -c " + jar, "/logindemo?page=0");
    EXPECT_NE(body_of(out).find("<title>Login Screen</title>"), std::string::npos) << out;
    EXPECT_EQ(header_of(out, "Set-Cookie"), "sid=; Path=/logindemo; Max-Age=0; HttpOnly; SameSite=Lax");
    // After the logout the browser has no session: the frameset again.
    EXPECT_NE(fetch("/logindemo", "-b " + jar).find("<frameset>"), std::string::npos);

    // A wrong password, and a post without the fields.
    EXPECT_NE(fetch("/logindemo", "-d login=demo -d passw=wrong").find("Wrong password. Try again."),
              std::string::npos);
    EXPECT_NE(fetch("/logindemo", "-d x=1").find("Wrong password. Try again."), std::string::npos);
    // A password in the query of a POST is not taken: only the form's fields.
    EXPECT_NE(fetch("/logindemo?login=demo&passw=" + PASSWORD, "-d y=1").find("Wrong password. Try again."),
              std::string::npos);

    // Python's requests, as a browser keeps cookies.
    EXPECT_EQ(python("s = requests.Session()\n"
                     "r = s.post(base + '/logindemo', data={'login': 'guest', 'passw': 'passwd'}, timeout=10)\n"
                     "c = [k for k in s.cookies if k.name == 'sid'][0]\n"
                     "print(r.status_code, 'User: guest' in r.text, c.path, c.has_nonstandard_attr('HttpOnly'))\n"
                     "r = s.get(base + '/logindemo', params={'page': 4}, timeout=10)\n"
                     "print('(((( This is Page 4 ))))' in r.text, 'sid=' in r.text)\n"
                     "r = s.get(base + '/logindemo', params={'page': 0}, timeout=10)\n"
                     "print('Login Screen' in r.text, len(s.cookies))\n"),
              "200 True /logindemo True\nTrue False\nTrue 0\n");
}

// Every answer of a walk through the login and uploads, and the access log
// after it: the password is in no URL, link, header or log line.
TEST_F(DemoPages, PasswordInNoUrlLinkOrLog) {
    start();
    std::vector<std::string> answers;
    const std::string jar = dir + "/jar";
    const std::string c = "-c " + jar + " -b " + jar + " ";
    answers.push_back(curl(c, "/logindemo"));
    answers.push_back(curl(c, "/logindemo?framed=yes"));
    answers.push_back(curl(c + "-d login=demo -d passw=" + PASSWORD, "/logindemo"));
    for (int p : {2, 3, 4, 1, 0}) answers.push_back(curl(c, "/logindemo?page=" + std::to_string(p)));
    answers.push_back(curl("-d 'login=demo&passw=" + PASSWORD + "&extra=1'", "/api/request"));
    answers.push_back(curl("-F 'file=@/dev/null;filename=" + PASSWORD.substr(0, 2) + ".txt'", "/upload"));
    // The old form, as an old bookmark has it: the client put the password
    // into its URL, yet the server's pages and log do not repeat it.
    answers.push_back(curl("", "/logindemo?login=demo&passw=" + PASSWORD + "&page=2"));
    answers.push_back(curl("", "/logindemo?Passwd=" + PASSWORD));
    for (const std::string &a : answers) {
        EXPECT_EQ(header_of(a, "Location").find(PASSWORD), std::string::npos) << a;
        std::smatch m;
        std::string rest = body_of(a);
        while (std::regex_search(rest, m, std::regex("(href|src|action)=\"([^\"]*)\""))) {
            EXPECT_EQ(m[2].str().find(PASSWORD), std::string::npos) << m[0];
            EXPECT_EQ(m[2].str().find("passw"), std::string::npos) << m[0];
            rest = m.suffix();
        }
    }
    // The echo shows what it received, the password among its form fields:
    // that is its purpose, but it travelled in the body, not in a URL.
    EXPECT_NE(body_of(answers[8]).find("[\"passw\", \"" + PASSWORD + "\"]"), std::string::npos) << answers[8];
    demo.say("y\n");
    ASSERT_EQ(demo.wait_exit(20000), 0) << demo.seen;
    const std::string text = read_file(log);
    EXPECT_EQ(text.find(PASSWORD), std::string::npos) << text;
    EXPECT_NE(text.find("\"POST /logindemo HTTP/1.1\" 200 "), std::string::npos) << text;
    EXPECT_NE(text.find("\"GET /logindemo?login=demo&passw=(hidden) HTTP/1.1\" 200 "), std::string::npos) << text;
    EXPECT_NE(text.find("\"GET /logindemo?passw=(hidden) HTTP/1.1\" 200 "), std::string::npos) << text;
    // One line per answer, each in the combined log format.
    std::istringstream lines(text);
    std::string line;
    size_t count = 0;
    const std::regex clf("(127\\.0\\.0\\.1|::1) - - \\[\\d\\d/[A-Z][a-z]{2}/\\d{4}:\\d\\d:\\d\\d:\\d\\d \\+0000\\] "
                         "\"[A-Z]+ [^ \"]+ HTTP/1\\.[01]\" \\d{3} (\\d+|-) \"[^\"]*\" \"curl/[^\"]+\"");
    while (std::getline(lines, line)) {
        count++;
        EXPECT_TRUE(std::regex_match(line, clf)) << line;
    }
    EXPECT_EQ(count, answers.size()) << text;
}

TEST_F(DemoPages, AccessLogToStandardOutputAndRefusedOptions) {
    ts::demo_process d;
    ASSERT_TRUE(d.start({"--port", "0", "--access-log", "-"}));
    ASSERT_TRUE(d.wait_text("stop now? <Y/N>: ", 20000)) << d.seen;
    port = d.port();
    fetch("/index.html?q=1", "-A probe/3 -e http://r/");
    ASSERT_TRUE(d.wait_text("\"GET /index.html?q=1 HTTP/1.1\" 200 ", 5000)) << d.seen;
    EXPECT_NE(d.seen.find("\"http://r/\" \"probe/3\"\n"), std::string::npos) << d.seen;
    d.say("y\n");
    EXPECT_EQ(d.wait_exit(20000), 0);

    const struct {
        std::vector<std::string> args;
        const char *message;
    } bad[] = {
        {{"--access-log", "/nonexistent-dir/x.log"}, "cannot open the access log /nonexistent-dir/x.log: "},
        {{"--access-log"}, "--access-log needs FILE"},
        {{"--drive-size", "8191"}, "bad value for --drive-size: 8191"},
        {{"--drive-size", "2147483649"}, "bad value for --drive-size: 2147483649"},
        {{"--drive-size", "-1"}, "bad value for --drive-size: -1"},
        {{"--drive-size", "64k"}, "bad value for --drive-size: 64k"},
    };
    for (const auto &b : bad) {
        ts::demo_process p;
        ASSERT_TRUE(p.start(b.args, true));
        EXPECT_EQ(p.wait_exit(10000), 2) << b.message;
        EXPECT_NE(p.seen.find(b.message), std::string::npos) << p.seen;
    }
}

// The JSON echo, read back by Python, for the requests of curl and
// requests: every method, form fields, raw bodies whole and chunked.
TEST_F(DemoPages, RequestEcho) {
    start();
    write_file(dir + "/body.bin", pattern(5000, 1));
    const std::string parse = " | python3 -c 'import json,sys; d=json.load(sys.stdin); ";
    const std::string get_echo =
        sh("curl -s -g --max-time 10 -A probe/1 -b 'a=1; b=\"two\"; c' '" + url("/api/request?x=1&y=%C3%A9t%C3%A9&z") +
           "'" + parse +
           "print(d[\"method\"], d[\"path\"], d[\"query\"], d[\"form\"], d[\"cookies\"], d[\"body\"], "
           "d[\"peer\"][\"address\"], [h for h in d[\"headers\"] if h[0] == \"User-Agent\"])'");
    EXPECT_EQ(get_echo, "GET /api/request [['x', '1'], ['y', 'été'], ['z', None]] [] [['a', '1'], ['b', '\"two\"'], "
                        "['c', None]] {'length': 0, 'sha256': "
                        "'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'} 127.0.0.1 "
                        "[['User-Agent', 'probe/1']]\n");
    // Form fields after the query's, as curl -d and --data-urlencode send them.
    EXPECT_EQ(sh("curl -s --max-time 10 -d 'a=1&b=x+y' --data-urlencode 'c=é&\"<' '" + url("/api/request?q=0") + "'" +
                 parse + "print(d[\"method\"], d[\"query\"], d[\"form\"], d[\"body\"][\"length\"])'"),
              "POST [['q', '0']] [['a', '1'], ['b', 'x y'], ['c', 'é&\"<']] 27\n"); // c=%C3%A9%26%22%3C
    const std::string body_sha = sh("sha256sum '" + dir + "/body.bin' | cut -c1-64");
    ASSERT_EQ(body_sha.size(), 65u);
    const std::string want_body = "{'length': 5000, 'sha256': '" + body_sha.substr(0, 64) + "'}\n";
    // Raw bytes go as what they are (curl calls any --data a form unless told).
    const std::string raw = "-H 'Content-Type: application/octet-stream' --data-binary @" + dir + "/body.bin ";
    for (const std::string &args : {
             "-X PUT " + raw,
             "-X PATCH " + raw,
             raw + "-H 'Transfer-Encoding: chunked'",
             "-X DELETE " + raw,
         })
        EXPECT_EQ(
            sh("curl -s --max-time 10 " + args + " '" + url("/api/request") + "'" + parse + "print(d[\"body\"])'"),
            want_body)
            << args;
    EXPECT_EQ(sh("curl -s --max-time 10 -X OPTIONS '" + url("/api/request") + "'" + parse + "print(d[\"method\"])'"),
              "OPTIONS\n");
    // JSON in, JSON out, its UTF-8 intact, and the peer's own port.
    EXPECT_EQ(
        python("import http.client\n"
               "c = http.client.HTTPConnection('127.0.0.1', " +
               std::to_string(port) +
               ", timeout=10)\n"
               "body = json.dumps({'name': 'Grüße, 世界'}).encode()\n"
               "c.request('POST', '/api/request?k=v', body, {'Content-Type': 'application/json'})\n"
               "r = c.getresponse()\n"
               "d = json.loads(r.read())\n"
               "print(r.status, r.getheader('Content-Type'), d['form'], d['body']['length'] == len(body),\n"
               "      d['body']['sha256'] == hashlib.sha256(body).hexdigest(),\n"
               "      d['peer']['port'] == c.sock.getsockname()[1])\n"
               "r = requests.put(base + '/api/request', json={'a': [1, 2]}, timeout=10)\n"
               "print(r.json()['method'], r.json()['body']['sha256'] == hashlib.sha256(r.request.body).hexdigest())\n"),
        "200 application/json [] True True True\nPUT True\n");
    // Above the whole-body limit: 413 before the body is read (curl sends
    // none of it: it waits for a 100 Continue that never comes).
    write_file(dir + "/big.bin", pattern(9000, 2));
    EXPECT_EQ(sh("curl -s -o /dev/null -w '%{http_code} %{size_upload}' --max-time 10 -H 'Expect: 100-continue' "
                 "--expect100-timeout 5 " +
                 raw.substr(0, raw.find("@")) + "@" + dir + "/big.bin '" + url("/api/request") + "'"),
              "413 0");
}

TEST_F(DemoPages, UploadsPutAndDelete) {
    start({"--drive-size", "1048576"});
    std::string page = fetch("/upload");
    EXPECT_NE(page.find("<form action=\"/upload\" method=\"post\" enctype=\"multipart/form-data\">"), std::string::npos)
        << page;
    write_file(dir + "/a.txt", pattern(3000, 2));
    write_file(dir + "/b.bin", pattern(70000, 3));
    // Several files and fields in one form: 303 to the first one stored.
    std::string r = curl("-F note=hello -F 'file=@" + dir + "/a.txt' -F 'file=@" + dir +
                             "/b.bin;filename=b b.bin' "
                             "-F other=x",
                         "/upload");
    EXPECT_EQ(first_line(r), "HTTP/1.1 303 See Other") << r;
    EXPECT_EQ(header_of(r, "Location"), "/uploads/a.txt");
    EXPECT_EQ(fetch("/uploads/a.txt"), pattern(3000, 2));
    EXPECT_EQ(fetch("/uploads/b%20b.bin"), pattern(70000, 3));
    page = fetch("/upload");
    EXPECT_NE(page.find("<a href=\"/uploads/a.txt\">a.txt</a> (3000 bytes)"), std::string::npos) << page;
    EXPECT_NE(page.find("<a href=\"/uploads/b%20b.bin\">b b.bin</a> (70000 bytes)"), std::string::npos) << page;
    // curl follows the 303 to the file.
    write_file(dir + "/a.txt", "second");
    EXPECT_EQ(fetch("/upload", "-L -F 'file=@" + dir + "/a.txt'"), "second");

    // PUT: 201 with its Location, 204 once it replaces; DELETE: 204, then 404.
    write_file(dir + "/c.txt", pattern(10000, 4));
    r = curl("-T '" + dir + "/c.txt'", "/uploads/c.txt");
    EXPECT_EQ(first_line(r), "HTTP/1.1 201 Created") << r;
    EXPECT_EQ(header_of(r, "Location"), "/uploads/c.txt");
    EXPECT_EQ(fetch("/uploads/c.txt"), pattern(10000, 4));
    write_file(dir + "/c.txt", pattern(20000, 5));
    EXPECT_EQ(first_line(curl("-T '" + dir + "/c.txt'", "/uploads/c.txt")), "HTTP/1.1 204 No Content");
    EXPECT_EQ(fetch("/uploads/c.txt"), pattern(20000, 5));
    // Chunked, as curl sends a body of unknown length.
    EXPECT_EQ(first_line(curl("-X PUT --data-binary '@" + dir + "/c.txt' -H 'Transfer-Encoding: chunked'",
                              "/uploads/chunked.bin")),
              "HTTP/1.1 201 Created");
    EXPECT_EQ(fetch("/uploads/chunked.bin"), pattern(20000, 5));
    EXPECT_EQ(first_line(curl("-X DELETE", "/uploads/c.txt")), "HTTP/1.1 204 No Content");
    EXPECT_EQ(first_line(curl("", "/uploads/c.txt")), "HTTP/1.1 404 File Not Found");
    EXPECT_EQ(first_line(curl("-X DELETE", "/uploads/c.txt")), "HTTP/1.1 404 File Not Found");
    // An empty PUT makes an empty file (which a GET answers without a body).
    EXPECT_EQ(first_line(curl("-X PUT -H 'Content-Length: 0'", "/uploads/empty")), "HTTP/1.1 201 Created");
    EXPECT_EQ(first_line(curl("", "/uploads/empty")), "HTTP/1.1 204 No Content");

    // Python's requests: files and fields, then PUT and DELETE.
    EXPECT_EQ(
        python("r = requests.post(base + '/upload', files=[('f', ('p.txt', b'py' * 500)), ('g', ('q.txt', b'Q'))],\n"
               "                  data={'k': 'v'}, allow_redirects=False, timeout=10)\n"
               "print(r.status_code, r.headers['Location'], requests.get(base + '/uploads/q.txt').content)\n"
               "print(requests.put(base + '/uploads/p.txt', data=b'x' * 9000, timeout=10).status_code,\n"
               "      len(requests.get(base + '/uploads/p.txt').content),\n"
               "      requests.delete(base + '/uploads/p.txt', timeout=10).status_code,\n"
               "      requests.get(base + '/uploads/p.txt').status_code)\n"),
        "303 /uploads/p.txt b'Q'\n204 9000 204 404\n");
}

// With a site, uploads go under its root on the writable drive, beside the
// site's own write-protected files.
TEST_F(DemoPages, UploadsBesideASite) {
    sh("mkdir -p '" + dir + "/site'");
    write_file(dir + "/site/index.html", "<p>site</p>\n");
    start({"--www", dir + "/site"});
    EXPECT_EQ(fetch("/"), "<p>site</p>\n");
    write_file(dir + "/f.txt", "uploaded\n");
    EXPECT_EQ(first_line(curl("-T '" + dir + "/f.txt'", "/uploads/f.txt")), "HTTP/1.1 201 Created");
    EXPECT_EQ(fetch("/uploads/f.txt"), "uploaded\n");
    std::string r = curl("-F 'file=@" + dir + "/f.txt;filename=g.txt'", "/upload");
    EXPECT_EQ(header_of(r, "Location"), "/uploads/g.txt") << r;
    EXPECT_EQ(fetch("/uploads/g.txt"), "uploaded\n");
    EXPECT_EQ(first_line(curl("-X DELETE", "/uploads/f.txt")), "HTTP/1.1 204 No Content");
    EXPECT_EQ(first_line(curl("", "/uploads/f.txt")), "HTTP/1.1 404 File Not Found");
    // The site's own files are not the folder servlet's.
    EXPECT_EQ(first_line(curl("-X PUT --data-binary x", "/index.html")), "HTTP/1.1 501 Not Implemented");
    EXPECT_EQ(fetch("/"), "<p>site</p>\n");
}

// Names that leave the folder, that the drive refuses, and texts that
// would split the answer: 400, no file and no header of theirs.
TEST_F(DemoPages, NamesAndHeaderInjectionRefused) {
    start();
    const char *paths[] = {
        "/uploads/..%2Findex.html",                      // '/' in the name
        "/uploads/a%5Cb",                                // '\'
        "/uploads/..",                                   // leaves the folder
        "/uploads/sub/x.txt",                            // a folder below
        "/uploads/abcdefghijklmnopqrstuvwxyz0123456789", // above the drive's 20 characters
        "/uploads/a*b",                                  // a character the drive refuses
        "/uploads/a%0D%0ASet-Cookie:%20x=1",             // CR LF
        "/uploads/a%00b",
    };
    // (A CR, LF or NUL in the path is refused by the server before any
    // servlet, with the request line's HTTP/1.0.)
    for (const char *p : paths) {
        std::string r = curl("--path-as-is -X PUT --data-binary x", p);
        EXPECT_EQ(first_line(r).substr(8), " 400 Bad Request") << p << "\n" << r;
        EXPECT_EQ(header_of(r, "Set-Cookie"), "") << p;
        r = curl("--path-as-is -X DELETE", p);
        EXPECT_EQ(first_line(r).substr(8), " 400 Bad Request") << p << "\n" << r;
    }
    // curl without --path-as-is takes ".." out itself: that is another file.
    EXPECT_EQ(first_line(curl("-X PUT --data-binary x", "/uploads/../x")), "HTTP/1.1 501 Not Implemented");
    // The index page is still the demo's.
    EXPECT_NE(fetch("/index.html").find("<title>Servlet Demos</title>"), std::string::npos);
    // File names of a form, sent as a client may: refused whole, or (a line
    // end in the quoted name ends the name there, as the part's header line
    // ends) a file of the name before it, the rest never a header.
    const struct {
        std::string name, status, location;
    } forms[] = {
        {"../x.txt", "HTTP/1.1 400 Bad Request", ""},
        {"a/b.txt", "HTTP/1.1 400 Bad Request", ""},
        {"a\\\\b.txt", "HTTP/1.1 400 Bad Request", ""},
        {"..", "HTTP/1.1 400 Bad Request", ""},
        {"x\ry", "HTTP/1.1 400 Bad Request", ""}, // a CR alone breaks the framing
        {"x\r\nSet-Cookie: y=1", "HTTP/1.1 303 See Other", "/uploads/x"},
    };
    for (const auto &f : forms) {
        std::string body = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + f.name +
                           "\"\r\n\r\nDATA\r\n--B--\r\n";
        write_file(dir + "/form", body);
        std::string r =
            curl("-H 'Content-Type: multipart/form-data; boundary=B' --data-binary '@" + dir + "/form'", "/upload");
        EXPECT_EQ(first_line(r), f.status) << f.name << "\n" << r;
        EXPECT_EQ(header_of(r, "Set-Cookie"), "");
        EXPECT_EQ(header_of(r, "Location"), f.location);
    }
    std::string list = fetch("/upload");
    EXPECT_NE(list.find("<li><a href=\"/uploads/x\">x</a> (4 bytes)</li>"), std::string::npos) << list;
    EXPECT_EQ(list.find("<li>", list.find("<li>") + 1), std::string::npos) << "nothing else was stored: " << list;
}

// The demo's own drive of 8192 bytes: a file that does not fit gets 507,
// and the file of that name before it is left as it was.
TEST_F(DemoPages, FullDriveLeavesTheOldFile) {
    start();
    const std::string old = pattern(2500, 6);
    write_file(dir + "/old", old);
    write_file(dir + "/big", pattern(6000, 7));
    ASSERT_EQ(first_line(curl("-T '" + dir + "/old'", "/uploads/keep.bin")), "HTTP/1.1 201 Created");
    std::string page = fetch("/upload");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page, m, std::regex("(\\d+) bytes free"))) << page;
    const std::string free_before = m[1].str();
    for (const std::string &args :
         {"-T '" + dir + "/big'", "-X PUT -H 'Transfer-Encoding: chunked' --data-binary '@" + dir + "/big'"}) {
        std::string r = curl(args, "/uploads/keep.bin");
        EXPECT_EQ(first_line(r), "HTTP/1.1 507 Insufficient Storage") << args << "\n" << r;
        EXPECT_EQ(fetch("/uploads/keep.bin"), old) << args;
    }
    std::string r = curl("-F 'file=@" + dir + "/big;filename=keep.bin'", "/upload");
    EXPECT_EQ(first_line(r), "HTTP/1.1 507 Insufficient Storage") << r;
    EXPECT_EQ(fetch("/uploads/keep.bin"), old);
    // No temporary file is left behind: the free space is what it was.
    page = fetch("/upload");
    ASSERT_TRUE(std::regex_search(page, m, std::regex("(\\d+) bytes free"))) << page;
    EXPECT_EQ(m[1].str(), free_before);
    // Replacing with a file that fits still works.
    write_file(dir + "/small", "small");
    EXPECT_EQ(first_line(curl("-T '" + dir + "/small'", "/uploads/keep.bin")), "HTTP/1.1 204 No Content");
    EXPECT_EQ(fetch("/uploads/keep.bin"), "small");
}

// Clients that go in the middle of an upload, by close, by reset or by a
// half-close, at seeded random bytes of a PUT and of a multipart POST: the
// demo lives on, the old file is as it was, and no temporary file is left
// (the free space is what it was before).
TEST_F(DemoPages, ClientsGoingInTheMiddleOfAnUpload) {
    start({"--drive-size", "1048576"});
    const std::string old = pattern(1000, 10);
    write_file(dir + "/old", old);
    ASSERT_EQ(first_line(curl("-T '" + dir + "/old'", "/uploads/kept.bin")), "HTTP/1.1 201 Created");
    auto free_bytes = [&] {
        std::smatch m;
        std::string page = fetch("/upload");
        return std::regex_search(page, m, std::regex("(\\d+) bytes free")) ? m[1].str() : page;
    };
    const std::string free_before = free_bytes();
    const std::string data = pattern(200000, 11);
    const std::string put =
        "PUT /uploads/kept.bin HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n" +
        data;
    const std::string part =
        "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"kept.bin\"\r\n\r\n" + data + "\r\n--B--\r\n";
    const std::string post = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                             "Content-Length: " +
                             std::to_string(part.size()) + "\r\n\r\n" + part;
    uint32_t seed = 12345;
    auto cut_off = [&](int rounds) {
        for (int round = 0; round < rounds; round++) {
            const std::string &request = round % 2 ? post : put;
            seed = seed * 1103515245u + 12345u;
            size_t cut = 60 + (seed >> 8) % (request.size() - 200);
            int fd = rs::connect_loopback(port);
            ASSERT_GE(fd, 0);
            for (size_t at = 0; at < cut;) {
                long n = rs::send_some(fd, request.data() + at, std::min<size_t>(cut - at, 16384));
                if (n <= 0) break;
                at += (size_t)n;
            }
            switch (round / 2 % 3) {
            case 0: rs::close_socket(fd); break;
            case 1: rs::reset_socket(fd); break;
            default:
                rs::shutdown_send(fd); // the body ends early: the server answers or closes
                rs::wait_readable(fd, 3000);
                rs::close_socket(fd);
                break;
            }
        }
    };
    // Back to back, a request that is still being ended may meet the next
    // one's temporary file: the drive's root folder may then have grown by
    // one block, which it keeps.  Beyond that, no round leaves anything.
    cut_off(24);
    std::string settled;
    ts_wait([&] { return (settled = free_bytes()) == free_before; }, 2000);
    EXPECT_LE(atol(free_before.c_str()) - atol(settled.c_str()), 256) << settled << " vs " << free_before;
    cut_off(48);
    EXPECT_TRUE(ts_wait([&] { return free_bytes() == settled; })) << free_bytes() << " vs " << settled;
    // The demo serves on, with the old file.
    EXPECT_EQ(fetch("/uploads/kept.bin"), old);
    std::string list = fetch("/upload");
    EXPECT_EQ(list.find("TEMP"), std::string::npos) << list;
    // And a whole upload after them all still works.
    write_file(dir + "/new", data);
    EXPECT_EQ(first_line(curl("-T '" + dir + "/new'", "/uploads/kept.bin")), "HTTP/1.1 204 No Content");
    EXPECT_EQ(fetch("/uploads/kept.bin"), data);
}

// An upload of 50 MB into a drive of 64 MB arrives byte for byte, and the
// server's memory grows by the drive's pages that now hold it, not more.
TEST_F(DemoPages, FiftyMegabytesIntoTheDrive) {
    start({"--drive-size", "67108864"});
    const size_t size = 50u << 20;
    write_file(dir + "/big", pattern(size, 8));
    const std::string want = sh("sha256sum '" + dir + "/big' | cut -c1-64");
    long before = rss_kb();
    ASSERT_GT(before, 0);
    std::string r = curl("-F 'file=@" + dir + "/big;filename=big.bin'", "/upload");
    EXPECT_EQ(first_line(r), "HTTP/1.1 303 See Other") << r.substr(0, 300);
    long after = rss_kb();
    EXPECT_EQ(sh("curl -s --max-time 60 '" + url("/uploads/big.bin") + "' | sha256sum | cut -c1-64"), want);
    // The drive's 64 MB are resident from its formatting on; the upload
    // adds no more than the body's buffer and the page's few blocks.
    if (!SANITIZED) {
        EXPECT_GT(before, 65536) << "the drive is in memory";
        EXPECT_LT(after - before, 512) << "before " << before << " kB, after " << after << " kB";
    }
    fprintf(stderr, "[ figures  ] VmRSS before the 50 MB upload %ld kB, after %ld kB\n", before, after);
    // Once deleted, PUT stores as many bytes again (a replacement would need
    // room for both until the new one is whole).
    EXPECT_EQ(first_line(curl("-X DELETE", "/uploads/big.bin")), "HTTP/1.1 204 No Content");
    write_file(dir + "/big", pattern(size, 9));
    EXPECT_EQ(first_line(curl("-T '" + dir + "/big'", "/uploads/big.bin")), "HTTP/1.1 201 Created");
    EXPECT_EQ(sh("curl -s --max-time 60 '" + url("/uploads/big.bin") + "' | sha256sum | cut -c1-64"),
              sh("sha256sum '" + dir + "/big' | cut -c1-64"));
}

} // namespace
