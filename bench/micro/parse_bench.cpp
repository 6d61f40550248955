// Request bytes to a parsed request: the receive buffer is filled as one
// recv would fill it, then the request parser runs over it up to the empty
// line, as httpd_receive drives it.
#include <benchmark/benchmark.h>

#include <cstring>

#include "micro_support.h"

// The request wrk sends, one a browser sends, and the chargen page's.
static const char wrk_request[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
static const char browser_request[] =
    "GET /index.html HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "\r\n";
static const char chargen_request[] = "GET /chargen1?sc=0&ln=300 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";

static void BM_parse_request(benchmark::State &state, const char *request, const char *path) {
    httpd_conn *c = micro_new_conn();
    const uint32_t n = (uint32_t)strlen(request);
    uint32_t lines = 0;
    for (auto _ : state) {
        memcpy(c->recv_buf, request, n);
        c->recv_len = n;
        c->recv_pos = 0;
        httpd_conn_reset(c);
        uint32_t used;
        int32_t row;
        if (httpd_parse(c, c->recv_buf, n, &used, &row) != PARSE_DONE || used != n) {
            state.SkipWithError("the request ended before its empty line");
            return;
        }
        lines++;
        benchmark::DoNotOptimize(c->path);
    }
    if (c->method != METHOD_GET || strcmp(c->path, path) != 0 || c->minor_version != 1)
        state.SkipWithError("the request was parsed wrongly");
    state.SetBytesProcessed((int64_t)state.iterations() * n);
    state.counters["requests"] = benchmark::Counter((double)lines, benchmark::Counter::kIsRate);
    delete c;
}
BENCHMARK_CAPTURE(BM_parse_request, wrk_get_root, wrk_request, "/");
BENCHMARK_CAPTURE(BM_parse_request, browser_get, browser_request, "/index.html");
BENCHMARK_CAPTURE(BM_parse_request, chargen_query, chargen_request, "/chargen1");
