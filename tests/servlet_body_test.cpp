// Request bodies over real sockets and real clients (curl, Python's
// requests and http.client): whole bodies and form fields, streamed bodies
// into RAM drive files, multipart uploads, the refusals (400, 411, 413,
// 501), "100 Continue", the close after unread bytes, and clients that go
// away in the middle of a body.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "httpd/engine.h"
#include "httpd/httpd.h"
#include "ramdrive/fs.h"
#include "tests/support/test_server.h"

namespace {

using ts::base;
using ts::run;

// curl's body alone (-s) for `args` and the URL of `path`.
std::string curl(const std::string &args, const std::string &path) {
    return run("curl -s -g --max-time 20 " + args + " '" + base() + path + "'");
}

uint64_t fnv(const uint8_t *p, size_t n, uint64_t h = 1469598103934665603ull) {
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}
uint64_t fnv(const std::string &s) { return fnv((const uint8_t *)s.data(), s.size()); }

// Bytes of every value, from a seed.
std::string pattern(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::string s(n, 0);
    for (auto &ch : s) ch = (char)(g() & 0xff);
    return s;
}

// A file of `content` in the test's own temporary folder; its path.
std::string host_file(const std::string &name, const std::string &content) {
    std::string path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/body_test_" +
                       std::to_string(getpid()) + "_" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return "";
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    return path;
}

// ------------------------------------------------------------ servlets --

// A whole body: its length as announced and as received, the query's and
// the form's items, two lookups, and the raw bytes (their text when short).
int32_t echo_servlet(httpd_conn *c) {
    httpd_set_content_type(c, "text/plain; charset=utf-8");
    uint32_t n = 0;
    const uint8_t *body = httpd_get_body(c, &n);
    httpd_printf(c, "length=%lld received=%llu", (long long)httpd_body_length(c),
                 (unsigned long long)httpd_body_received(c));
    httpd_printf(c, " query=");
    for (uint32_t i = 0; const char *item = httpd_param_at(c, HTTPD_FROM_QUERY, i); i++)
        httpd_printf(c, "%s[%s]", i ? "," : "", item);
    httpd_printf(c, " form=");
    for (uint32_t i = 0; const char *item = httpd_param_at(c, HTTPD_FROM_FORM, i); i++)
        httpd_printf(c, "%s[%s]", i ? "," : "", item);
    const char *a = httpd_get_param_exact(c, "a"), *f = httpd_get_form_field(c, "a");
    httpd_printf(c, " a=%s form.a=%s", a ? a : "-", f ? f : "-");
    if (body && n <= 64) httpd_printf(c, " body=%.*s", (int)n, (const char *)body);
    if (body) httpd_printf(c, " fnv=%016llx", (unsigned long long)fnv(body, n));
    // httpd_body_read gives a whole body as one piece, then its end.
    const uint8_t *d;
    uint32_t len;
    int32_t r1 = httpd_body_read(c, &d, &len, 0), r2 = httpd_body_read(c, &d, &len, 0);
    httpd_printf(c, " reads=%d,%d", r1, r2);
    return HTTPD_OK;
}

// The same as a servlet of httpd_add_servlet, which reads no body.
int32_t old_servlet(httpd_conn *c) { return echo_servlet(c); }

std::atomic<int> open_handles{0}, gone_runs{0}, began_runs{0};

// A streamed body into a temporary file of the RAM drive: "stored NAME
// BYTES" once it has all arrived.  ?early answers before reading a byte.
int32_t store_servlet(httpd_conn *c) {
    struct state {
        int32_t fh;
        int32_t open;
        int32_t began;
        char tmp[16];
    };
    httpd_set_content_type(c, "text/plain");
    if (httpd_get_param_exact(c, "early")) {
        httpd_printf(c, "early");
        return HTTPD_OK;
    }
    state *s = (state *)httpd_request_store(c, sizeof(state));
    if (!s) {
        httpd_printf(c, "no body");
        return HTTPD_OK;
    }
    if (!s->began) began_runs++;
    s->began = 1;
    const uint8_t *d;
    uint32_t n;
    int32_t r = httpd_body_read(c, &d, &n, 0);
    if (r == HTTPD_BODY_GONE) {
        gone_runs++;
        if (s->open) {
            fs_close(s->fh);
            fs_remove(s->tmp);
            s->open = 0;
            open_handles--;
        }
        return HTTPD_OK;
    }
    if (!s->open) {
        s->fh = fs_open_temp(s->tmp, FS_WRITE_ONLY);
        if (s->fh < 0) return HTTPD_ERROR;
        s->open = 1;
        open_handles++;
    }
    for (; r == HTTPD_BODY_PIECE; r = httpd_body_read(c, &d, &n, 0))
        if (fs_write(s->fh, d, (int32_t)n) != (int32_t)n) return HTTPD_ERROR;
    if (r == HTTPD_LATER) return HTTPD_LATER;
    fs_close(s->fh);
    s->open = 0;
    open_handles--;
    httpd_printf(c, "stored %s %llu", s->tmp, (unsigned long long)httpd_body_received(c));
    return HTTPD_OK;
}

// A multipart body: for each part "name|filename|type|size|fnv" on a line;
// file parts are also stored as files "up_FILENAME" of the RAM drive.
int32_t parts_servlet(httpd_conn *c) {
    struct state {
        uint64_t hash;
        uint32_t size;
        int32_t fh;
        int32_t open;
        int32_t began;
    };
    httpd_set_content_type(c, "text/plain");
    state *s = (state *)httpd_request_store(c, sizeof(state));
    if (!s) return HTTPD_BAD_REQUEST;
    if (!s->began) began_runs++;
    s->began = 1;
    httpd_part p;
    for (;;) {
        int32_t e = httpd_next_part(c, &p);
        switch (e) {
        case HTTPD_PART_BEGIN:
            s->hash = 1469598103934665603ull;
            s->size = 0;
            httpd_printf(c, "%s|%s|%s|", p.name, p.has_filename ? p.filename : "(none)", p.type);
            if (p.has_filename) {
                std::string name = std::string("up_") + p.filename;
                s->fh = fs_open(name.c_str(), FS_WRITE_ONLY | FS_CREATE | FS_TRUNCATE);
                s->open = s->fh >= 0;
                if (s->open) open_handles++;
            }
            break;
        case HTTPD_PART_DATA:
            s->hash = fnv(p.data, p.len, s->hash);
            s->size += p.len;
            if (s->open && fs_write(s->fh, p.data, (int32_t)p.len) != (int32_t)p.len) return HTTPD_ERROR;
            break;
        case HTTPD_PART_END:
            httpd_printf(c, "%u|%016llx\n", s->size, (unsigned long long)s->hash);
            if (s->open) {
                fs_close(s->fh);
                open_handles--;
            }
            s->open = 0;
            break;
        case HTTPD_PARTS_DONE: httpd_printf(c, "done\n"); break;
        case HTTPD_BODY_END: return HTTPD_OK;
        case HTTPD_LATER: return HTTPD_LATER;
        default: // HTTPD_BODY_GONE, HTTPD_BODY_BROKEN
            if (e == HTTPD_BODY_GONE) gone_runs++;
            if (s->open) {
                fs_close(s->fh);
                open_handles--;
            }
            s->open = 0;
            return HTTPD_BAD_REQUEST;
        }
    }
}

const std::string nc = "Cache-Control: no-cache\r\n";

std::string plain(const std::string &body, bool close = false, const std::string &type = "text/plain") {
    return "HTTP/1.1 200 OK\r\n" + nc + (close ? "Connection: close\r\n" : "") +
           "Content-Length: " + std::to_string(body.size()) + "\r\nContent-Type: " + type + "\r\n\r\n" + body;
}
// The echo servlet's page.
std::string echoed(const std::string &body, bool close = false) {
    return plain(body, close, "text/plain; charset=utf-8");
}

std::string error_page(const std::string &status, const std::string &path) {
    std::string page = "<html><head>\r\n<title>" + status + "</title>\r\n</head><body>\r\n<h1>" + status + "</h1>\r\n";
    if (!path.empty()) page += "<hr><br>\r\n<code><b>File:  " + path + "</b></code>\r\n";
    return page + "</body></html>\r\n";
}

std::string refused(const std::string &status, const std::string &path, const std::string &version = "1.1") {
    std::string page = error_page(status, path);
    return "HTTP/" + version + " " + status + "\r\n" + nc + (version == "1.1" ? "Connection: close\r\n" : "") +
           "Content-Length: " + std::to_string(page.size()) + "\r\nContent-Type: text/html\r\n\r\n" + page;
}

enum : uint32_t { BODY_METHODS = HTTPD_METHOD_POST | HTTPD_METHOD_PUT | HTTPD_METHOD_PATCH | HTTPD_METHOD_DELETE };

struct BodyTest : ::testing::Test {
    // A RAM drive of `drive` bytes, the three servlets, the store and
    // parts servlets streaming up to 64 MB.
    void start(uint32_t drive = 1u << 20) {
        ASSERT_EQ(fs_init(drive, 4096, 40), 0);
        ts::server_options o;
        o.ram_drive = false;
        ASSERT_GT(ts::start_server(o), 0);
        ASSERT_EQ(httpd_add_servlet_methods(echo_servlet, "echo", BODY_METHODS), 0);
        ASSERT_EQ(httpd_add_servlet_methods(store_servlet, "store", BODY_METHODS), 0);
        ASSERT_EQ(httpd_add_servlet_methods(parts_servlet, "parts", HTTPD_METHOD_POST), 0);
        open_handles = gone_runs = began_runs = 0;
    }
    void SetUp() override {
        ASSERT_EQ(httpd_set_servlet_body_limit(store_servlet, 64u << 20), 0);
        ASSERT_EQ(httpd_set_servlet_body_limit(parts_servlet, 64u << 20), 0);
    }
    void TearDown() override {
        EXPECT_EQ(ts::stop_server(), 0);
        fs_shutdown();
        EXPECT_EQ(httpd_set_servlet_body_limit(store_servlet, 0), 0);
        EXPECT_EQ(httpd_set_servlet_body_limit(parts_servlet, 0), 0);
        EXPECT_EQ(httpd_set_body_rate_floor(240, 500), 0);
    }
    // Every connection gone and every servlet's handle closed.
    static void expect_settled() {
        EXPECT_TRUE(ts::wait_for([] { return httpd_get_counts().conns_active == 0; }, 5000));
        EXPECT_EQ(open_handles.load(), 0);
    }
    // The content of a RAM drive file.
    static std::string drive_file(const std::string &name) {
        int32_t h = fs_open(name.c_str(), FS_READ_ONLY);
        if (h < 0) return "<none>";
        std::string out;
        char buf[65536];
        for (int32_t n; (n = fs_read(h, buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
        fs_close(h);
        return out;
    }
};

// ------------------------------------------------------- whole bodies --

TEST_F(BodyTest, WholeBodiesAndFormFieldsOverCurl) {
    start();
    std::string json = "{\"k\":\"v\",\"n\":[1,2]}";
    std::string chunked = pattern(5000, 1);
    std::string chunked_path = host_file("chunked", chunked);
    char hash[17];
    snprintf(hash, sizeof hash, "%016llx", (unsigned long long)fnv(chunked));
    const struct {
        std::string args, path, want;
    } rows[] = {
        {"-d 'a=1&b=x+y%21'", "/echo",
         "length=12 received=12 query= form=[a=1],[b=x y!] a=1 form.a=1 body=a=1&b=x+y%21 fnv=" +
             [] {
                 char h[17];
                 snprintf(h, sizeof h, "%016llx", (unsigned long long)fnv("a=1&b=x+y%21"));
                 return std::string(h);
             }() +
             " reads=1,0"},
        // Query fields come first; the form's own call finds the form's.
        {"-d 'a=form&c=3'", "/echo?a=query",
         "length=10 received=10 query=[a=query] form=[a=form],[c=3] a=query form.a=form"},
        // curl encodes what follows the first '=': "a=x%26y%3Dz+%C3%A9".
        {"--data-urlencode 'a=x&y=z \xc3\xa9'", "/echo",
         "length=18 received=18 query= form=[a=x&y=z \xc3\xa9] a=x&y=z \xc3\xa9 form.a=x&y=z \xc3\xa9"},
        {"-X PUT --data-binary '" + json + "' -H 'Content-Type: application/json'", "/echo",
         "length=19 received=19 query= form= a=- form.a=- body=" + json},
        {"-X PATCH -d 'a=2'", "/echo", "length=3 received=3 query= form=[a=2] a=2 form.a=2 body=a=2"},
        {"-X DELETE -d 'a=3'", "/echo", "length=3 received=3 query= form=[a=3] a=3"},
        {"--data-binary @" + chunked_path +
             " -H 'Transfer-Encoding: chunked' -H 'Content-Type: application/octet-stream'",
         "/echo", "length=-1 received=5000 query= form= a=- form.a=- fnv=" + std::string(hash) + " reads=1,0"},
        {"-X POST", "/echo", "length=0 received=0 query= form= a=- form.a=- reads=0,0"},
        {"-d 'a=%00' -o /dev/null -w '%{http_code}'", "/echo", "400"},
        {"-d '" + std::string(8192, 'x') + "' -o /dev/null -w '%{http_code}'", "/echo", "200"},
        {"-d '" + std::string(8193, 'x') + "' -o /dev/null -w '%{http_code}'", "/echo", "413"},
    };
    for (const auto &r : rows) {
        std::string got = curl(r.args, r.path);
        EXPECT_EQ(got.substr(0, r.want.size()), r.want) << r.args;
    }
    remove(chunked_path.c_str());
    expect_settled();
}

TEST_F(BodyTest, PythonRequestsKeepTheConnectionAcrossBodies) {
    start();
    // One session: a form, JSON, a generator (sent chunked), bytes; then the
    // same connection is still there for a GET.
    std::string script = "import requests, http.client\n"
                         "s = requests.Session()\n"
                         "u = '" +
                         base() +
                         "/echo'\n"
                         "print(s.post(u, data={'a': 'b c', 'd': '&='}).text)\n"
                         "print(s.put(u + '?a=q', json={'x': 1}).text)\n"
                         "def gen():\n"
                         "    yield b'a=1'\n"
                         "    yield b'&z=' + b'9' * 3000\n"
                         "r = s.post(u, data=gen(), headers={'Content-Type': 'application/x-www-form-urlencoded'})\n"
                         "print(r.text[:60])\n"
                         "c = http.client.HTTPConnection('127.0.0.1', " +
                         std::to_string(ts::server_port()) +
                         ", timeout=5)\n"
                         "for body in (b'a=1', b'a=2&b=3'):\n"
                         "    c.request('POST', '/echo', body, {'Content-Type': 'application/x-www-form-urlencoded'})\n"
                         "    r = c.getresponse()\n"
                         "    print(r.status, r.read().decode()[:50])\n"
                         "c.request('GET', '/echo')\n"
                         "print(c.getresponse().read().decode()[:30])\n";
    EXPECT_EQ(
        run("python3 -c \"" + script + "\""),
        "length=14 received=14 query= form=[a=b c],[d=&=] a=b c form.a=b c body=a=b+c&d=%26%3D fnv=" +
            [] {
                char h[17];
                snprintf(h, sizeof h, "%016llx", (unsigned long long)fnv("a=b+c&d=%26%3D"));
                return std::string(h);
            }() +
            " reads=1,0\n"
            "length=8 received=8 query=[a=q] form= a=q form.a=- body={\"x\": 1} fnv=" +
            [] {
                char h[17];
                snprintf(h, sizeof h, "%016llx", (unsigned long long)fnv("{\"x\": 1}"));
                return std::string(h);
            }() +
            " reads=1,0\n"
            "length=-1 received=3006 query= form=[a=1],[z=999999999999999\n"
            "200 length=3 received=3 query= form=[a=1] a=1 form.a=1\n"
            "200 length=7 received=7 query= form=[a=2],[b=3] a=2 fo\n"
            "length=0 received=0 query= for\n");
    // A multipart upload of requests (files= and data=), streamed.
    std::string up = "import requests\n"
                     "r = requests.post('" +
                     base() +
                     "/parts', data={'x': '1'},\n"
                     "                  files={'f': ('a.bin', bytes(range(256)) * 400, 'application/x-thing')})\n"
                     "print(r.status_code, r.text.replace('\\r\\n', ';'))\n";
    char h[17];
    std::string all;
    for (int k = 0; k < 400; k++)
        for (int v = 0; v < 256; v++) all += (char)v;
    snprintf(h, sizeof h, "%016llx", (unsigned long long)fnv(all));
    EXPECT_EQ(
        run("python3 -c \"" + up + "\""), "200 x|(none)||1|" +
                                              [] {
                                                  char g[17];
                                                  snprintf(g, sizeof g, "%016llx", (unsigned long long)fnv("1"));
                                                  return std::string(g);
                                              }() +
                                              ";f|a.bin|application/x-thing|102400|" + h + ";done;\n");
    EXPECT_TRUE(drive_file("up_a.bin") == all);
    expect_settled();
}

// ------------------------------------------------------------ refusals --

TEST_F(BodyTest, RefusalsCloseAndNeverShiftTheRequestBoundary) {
    start();
    ASSERT_EQ(httpd_add_servlet(old_servlet, "old"), 0);
    const std::string next = "GET /echo HTTP/1.1\r\n\r\n"; // must never be answered
    const struct {
        const char *name;
        std::string request, want;
    } rows[] = {
        {"HTTP/1.0 POST without a length", "POST /echo HTTP/1.0\r\n\r\n",
         refused("411 Length Required", "/echo", "1.0")},
        {"HTTP/1.0 chunked", "PUT /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + next,
         refused("411 Length Required", "/echo", "1.0")},
        {"another coding", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nxyz" + next,
         refused("501 Not Implemented", "")},
        {"a list of codings", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + next,
         refused("501 Not Implemented", "")},
        {"chunked twice",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next,
         refused("501 Not Implemented", "")},
        {"a size that is no number", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + next,
         refused("400 Bad Request", "/echo")},
        {"data longer than its size",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n" + next,
         refused("400 Bad Request", "/echo")},
        {"broken in a later chunk",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\nxy\r\n0\r\n\r\n" + next,
         refused("400 Bad Request", "/echo")},
        {"a length above the limit", "POST /echo HTTP/1.1\r\nContent-Length: 8193\r\n\r\n" + next,
         refused("413 Request Entity Too Large", "/echo")},
        {"a chunk that passes the limit",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" + std::string(4096, 'a') + "\r\n1001\r\n" +
             next,
         refused("413 Request Entity Too Large", "/echo")},
        {"a servlet of httpd_add_servlet reads none", "POST /old HTTP/1.1\r\nContent-Length: 22\r\n\r\n" + next,
         refused("501 Not Implemented", "")},
        {"a file reads none", "GET /missing HTTP/1.1\r\nContent-Length: 22\r\n\r\n" + next,
         "HTTP/1.1 404 File Not Found\r\nConnection: close\r\nContent-Length: " +
             std::to_string(error_page("404 File Not Found", "/missing").size()) +
             "\r\nContent-Type: text/html\r\n\r\n" + error_page("404 File Not Found", "/missing")},
    };
    for (const auto &r : rows) EXPECT_EQ(ts::exchange(r.request), r.want) << r.name;
    // A chunked body with extensions and trailers, then the next request on
    // the same connection.
    EXPECT_EQ(ts::exchange("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Type: "
                           "application/x-www-form-urlencoded\r\n\r\n3;x=1\r\na=1\r\n2\r\n&b\r\n0\r\nX-T: 1\r\n\r\n"
                           "GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n"),
              echoed("length=-1 received=5 query= form=[a=1],[b] a=1 form.a=1 body=a=1&b fnv=" +
                     [] {
                         char h[17];
                         snprintf(h, sizeof h, "%016llx", (unsigned long long)fnv("a=1&b"));
                         return std::string(h);
                     }() +
                     " reads=1,0") +
                  echoed("length=0 received=0 query= form= a=- form.a=- reads=0,0", true));
    expect_settled();
}

TEST_F(BodyTest, ContinueIsSentOnlyForABodyThatIsRead) {
    start();
    // Refused: 413 at once, no 100, and curl sends none of the body.
    std::string big = host_file("big", pattern(1 << 20, 2));
    EXPECT_EQ(curl("-H 'Expect: 100-continue' --data-binary @" + big + " -o /dev/null -w '%{http_code} %{size_upload}'",
                   "/echo"),
              "413 0");
    remove(big.c_str());
    // Taken: "100 Continue" once the header is in, the answer after the body.
    int fd = ts::connect_to(ts::server_port());
    ts::send_all(fd, "POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    EXPECT_EQ(ts::recv_exact(fd, 25), "HTTP/1.1 100 Continue\r\n\r\n");
    ts::send_all(fd, "a=1");
    EXPECT_EQ(ts::recv_response(fd).substr(0, 15), "HTTP/1.1 200 OK");
    rs::close_socket(fd);
    // A refusal sent with the header only, before the body: nothing else.
    fd = ts::connect_to(ts::server_port());
    ts::send_all(fd, "POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 9000\r\n\r\n");
    EXPECT_EQ(ts::recv_until_close(fd), refused("413 Request Entity Too Large", "/echo"));
    rs::close_socket(fd);
    // A file, or a method no servlet takes a body for: no 100 either.
    EXPECT_EQ(ts::exchange("POST /old HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n").substr(0, 20),
              "HTTP/1.1 501 Not Imp");
    expect_settled();
}

// ---------------------------------------------------------- streaming --

TEST_F(BodyTest, StreamedBodiesGoIntoDriveFiles) {
    start(8u << 20);
    const struct {
        const char *name;
        size_t size;
        std::string args;
    } rows[] = {
        {"PUT -T", 1 << 20, "-T"},
        {"POST chunked", 300000, "-H 'Transfer-Encoding: chunked' --data-binary @"},
        {"POST small", 10, "--data-binary @"},
    };
    uint32_t seed = 10;
    for (const auto &r : rows) {
        std::string content = pattern(r.size, seed++);
        std::string path = host_file("stream", content);
        std::string got = curl(r.args + (r.args.back() == '@' ? "" : " ") + path, "/store");
        remove(path.c_str());
        ASSERT_EQ(got.substr(0, 7), "stored ") << r.name << ": " << got;
        std::string name = got.substr(7, got.find(' ', 7) - 7);
        EXPECT_EQ(got.substr(8 + name.size()), std::to_string(r.size)) << r.name;
        EXPECT_TRUE(drive_file(name) == content) << r.name;
        fs_remove(name.c_str());
    }
    // A streamed chunked body, then the next request on the same
    // connection: the bytes behind the body's end are the next request's.
    std::string two =
        ts::exchange("PUT /store HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n2;e=1\r\nef\r\n"
                     "0\r\n\r\nGET /echo HTTP/1.1\r\nConnection: close\r\n\r\n");
    size_t at = two.find("stored ");
    ASSERT_NE(at, std::string::npos) << two;
    std::string stored = two.substr(at + 7, two.find(' ', at + 7) - at - 7);
    EXPECT_EQ(drive_file(stored), "abcdef");
    fs_remove(stored.c_str());
    EXPECT_EQ(two.substr(two.find("HTTP/1.1", at)),
              echoed("length=0 received=0 query= form= a=- form.a=- reads=0,0", true));
    // No body, no store.
    std::string empty = host_file("empty", "");
    EXPECT_EQ(curl("-T " + empty, "/store"), "no body");
    remove(empty.c_str());
    // Four bodies on their way hold the four body buffers: a fifth is
    // answered 503 before its body is read; once they are gone (each
    // servlet with its last run) the next one is served.
    int held[HTTPD_BODY_BUFFERS];
    for (int &fd : held) {
        fd = ts::connect_to(ts::server_port());
        ts::send_all(fd, "PUT /store HTTP/1.1\r\nContent-Length: 1000\r\n\r\nabc");
    }
    ASSERT_TRUE(ts::wait_for([] { return open_handles.load() == HTTPD_BODY_BUFFERS; }));
    EXPECT_EQ(ts::exchange("PUT /store HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"),
              refused("503 Service Unavailable", "/store"));
    for (int fd : held) rs::close_socket(fd);
    EXPECT_TRUE(ts::wait_for([] { return open_handles.load() == 0; }));
    EXPECT_EQ(gone_runs.load(), HTTPD_BODY_BUFFERS);
    EXPECT_EQ(curl("--data-binary abc", "/store").substr(0, 7), "stored ");
    // A servlet that answers before its body is read: its connection closes
    // after the answer, the rest of the body never taken for a request.
    int fd = ts::connect_to(ts::server_port());
    ts::send_all(fd, "PUT /store?early HTTP/1.1\r\nContent-Length: 100000\r\n\r\nGET /echo HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ts::recv_until_close(fd), plain("early", true));
    rs::close_socket(fd);
    expect_settled();
}

TEST_F(BodyTest, MultipartFieldsAndFilesOverCurl) {
    start(8u << 20);
    std::string a = pattern(200000, 20), b = pattern(3000, 21), empty;
    std::string pa = host_file("a.bin", a), pb = host_file("b.txt", b), pe = host_file("e", empty);
    auto line = [](const std::string &name, const std::string &file, const std::string &type, const std::string &v) {
        char h[17];
        snprintf(h, sizeof h, "%016llx", (unsigned long long)fnv(v));
        return name + "|" + file + "|" + type + "|" + std::to_string(v.size()) + "|" + h + "\r\n";
    };
    std::string got =
        curl("-F 'title=hello world' -F 'first=@" + pa + ";filename=a.bin' -F 'second=@" + pb +
                 ";type=text/plain;filename=b.txt' -F 'note=\xc3\xa9t\xc3\xa9' -F 'none=@" + pe + ";filename=e'",
             "/parts");
    EXPECT_EQ(got, line("title", "(none)", "", "hello world") + line("first", "a.bin", "application/octet-stream", a) +
                       line("second", "b.txt", "text/plain", b) + line("note", "(none)", "", "\xc3\xa9t\xc3\xa9") +
                       line("none", "e", "application/octet-stream", "") + "done\r\n");
    EXPECT_TRUE(drive_file("up_a.bin") == a);
    EXPECT_TRUE(drive_file("up_b.txt") == b);
    remove(pa.c_str());
    remove(pb.c_str());
    remove(pe.c_str());
    // Broken framing: 400, whatever came before it.
    const std::string head =
        "POST /parts HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: ";
    const struct {
        const char *name;
        std::string body;
    } broken[] = {
        {"unclosed", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc"},
        {"bad delimiter line", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc\r\n--XyZjunk\r\n"},
        {"header line without CR", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\n\r\nabc\r\n--XyZ--\r\n"},
    };
    for (const auto &r : broken) {
        std::string want = refused("400 Bad Request", "/parts");
        EXPECT_EQ(ts::exchange(head + std::to_string(r.body.size()) + "\r\n\r\n" + r.body).substr(0, 24),
                  want.substr(0, 24))
            << r.name;
    }
    EXPECT_EQ(
        ts::exchange("POST /parts HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc").substr(0, 24),
        "HTTP/1.1 400 Bad Request");
    expect_settled();
}

// An upload of 50 MB goes into the drive byte for byte, and the server's
// heap holds no more afterwards than before, beyond the drive (which was
// allocated whole at its start).
// Whether the heap is the C library's, which mallinfo2 reports on (not a
// sanitizer's own).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool heap_measurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool heap_measurable = false;
#else
constexpr bool heap_measurable = true;
#endif
#else
constexpr bool heap_measurable = true;
#endif

TEST_F(BodyTest, FiftyMegabytesStreamIntoTheDriveWithoutHeapGrowth) {
    start(56u << 20);
    std::string content = pattern(50u << 20, 50);
    std::string path = host_file("fifty", content);
    // A first upload warms every pool up (records, blocks, body buffers).
    std::string small = host_file("warm", pattern(5000, 51));
    std::string warm = curl("-T " + small, "/store");
    ASSERT_EQ(warm.substr(0, 7), "stored ");
    fs_remove(warm.substr(7, warm.find(' ', 7) - 7).c_str());
    remove(small.c_str());
    // In use: the heap's arena and its separately mapped blocks (where a
    // large buffer would go).
    auto in_use = [] {
        struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    size_t before = in_use();
    std::string got = curl("-T " + path, "/store");
    size_t after = in_use();
    remove(path.c_str());
    ASSERT_EQ(got.substr(0, 7), "stored ") << got;
    std::string name = got.substr(7, got.find(' ', 7) - 7);
    EXPECT_EQ(got.substr(8 + name.size()), std::to_string(content.size()));
    EXPECT_TRUE(drive_file(name) == content);
    // curl's own process is apart; the test's heap is the server's.
    if (heap_measurable) {
        EXPECT_LT(after > before ? after - before : 0, (size_t)65536) << before << " -> " << after;
    }
    expect_settled();
}

// ------------------------------------------------ clients that go away --

// A client that closes, resets or stops at a random byte of its body, for
// a whole, a streamed and a multipart body: the servlet that began gets its
// last run, frees its file, and the server serves the next client.
TEST_F(BodyTest, ClientsVanishingInTheMiddleOfABody) {
    ASSERT_EQ(httpd_set_body_rate_floor(2000, 50), 0); // 2 KB/s after 0.5 s
    start(8u << 20);
    std::mt19937 g(7);
    std::string body = pattern(200000, 30);
    std::string mp =
        "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"v.bin\"\r\n\r\n" + body + "\r\n--B--\r\n";
    const struct {
        const char *path;
        std::string head, body;
    } kinds[] = {
        {"/echo", "POST /echo HTTP/1.1\r\nContent-Length: 8000\r\n\r\n", body.substr(0, 8000)},
        {"/store", "PUT /store HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n", body},
        {"/store", "PUT /store HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "30d40\r\n" + body + "\r\n0\r\n\r\n"},
        {"/parts",
         "POST /parts HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
             std::to_string(mp.size()) + "\r\n\r\n",
         mp},
    };
    int cases = 0;
    for (int round = 0; round < 6; round++) {
        for (const auto &k : kinds) {
            for (int how = 0; how < 3; how++) { // close, reset, stop
                size_t cut = g() % k.body.size();
                int fd = ts::connect_to(ts::server_port());
                ASSERT_GE(fd, 0);
                ts::send_all(fd, k.head + k.body.substr(0, cut));
                if (how == 0) rs::close_socket(fd);
                if (how == 1) rs::reset_socket(fd);
                if (how == 2) {
                    // It stops sending and waits: once the server has taken
                    // what it sent (a moment of real time), the body rate
                    // floor ends it within a window of the floor's (10 s, as
                    // ticks jumped over), long before the idle limit of 30 s
                    // could.
                    rs::sleep_ms(300);
                    bool closed = false;
                    for (int tries = 0; tries < 2 && !closed; tries++) {
                        ts::advance_ticks(HTTPD_RATE_WINDOW * 100 + 200);
                        ts::run_passes(2);
                        closed = ts::peer_closed(fd, 50);
                    }
                    EXPECT_TRUE(closed) << k.path << " cut at " << cut;
                    rs::close_socket(fd);
                }
                cases++;
            }
        }
        // The server is there for the next client.
        EXPECT_EQ(curl("-d a=1", "/echo").substr(0, 9), "length=3 ");
    }
    expect_settled();
    // Every streaming servlet that began (it runs once the header is in;
    // a reset may come before the header is read) got its last run.
    EXPECT_GT(began_runs.load(), 0);
    EXPECT_EQ(gone_runs.load(), began_runs.load());
    EXPECT_EQ(cases, 6 * 4 * 3);
    EXPECT_EQ(httpd_set_body_rate_floor(240, 500), -1) << "not while it runs";
}

// ------------------------------------------------------------ the loop --

std::atomic<bool> defer_release{false};
std::atomic<int> defer_runs{0};
// Defers its page until released.
int32_t defer_servlet(httpd_conn *c) {
    defer_runs++;
    if (!defer_release.load()) return HTTPD_LATER;
    httpd_printf(c, "done");
    return HTTPD_OK;
}

// Servlets that wait (one that defers its page, a streamed and a whole body
// whose bytes have not come) leave the loop waiting: a few passes, not a
// spin (it made some 600,000 passes a second with the deferring servlet
// alone); the deferring one still runs again within the short wait.
TEST_F(BodyTest, WaitingServletsDoNotSpinTheLoop) {
    start();
    ASSERT_EQ(httpd_add_servlet(defer_servlet, "defer"), 0);
    defer_release = false;
    defer_runs = 0;
    int d = ts::connect_to(ts::server_port());
    ts::send_all(d, "GET /defer HTTP/1.1\r\n\r\n");
    int s = ts::connect_to(ts::server_port());
    ts::send_all(s, "PUT /store HTTP/1.1\r\nContent-Length: 100000\r\n\r\nabc");
    int w = ts::connect_to(ts::server_port());
    ts::send_all(w, "POST /echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\nabc");
    ASSERT_TRUE(ts::wait_for([] { return defer_runs.load() > 0 && open_handles.load() == 1; }));
    uint32_t p0 = httpd_get_counts().passes;
    rs::sleep_ms(500);
    uint32_t passes = httpd_get_counts().passes - p0;
    EXPECT_LT(passes, 100u);
    EXPECT_GT(defer_runs.load(), 1) << "run again while it waits";
    defer_release = true;
    EXPECT_EQ(ts::recv_response(d, 2000),
              "HTTP/1.1 200 OK\r\n" + nc + "Content-Length: 4\r\nContent-Type: text/html\r\n\r\ndone");
    for (int fd : {d, s, w}) rs::close_socket(fd);
    expect_settled();
}

} // namespace
