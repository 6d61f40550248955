// The readiness wait over 48 connections: 48 connected loopback TCP pairs,
// their server ends in the set, with none ready and with all ready, as the
// server loop waits on them with a zero time-out.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "httpd/engine.h"

enum { PAIRS = HTTPD_MAX_CONNS };

struct pairs {
    int client[PAIRS];
    int server[PAIRS];
    bool ok;
};

// Opened once; the client ends of the "ready" cases have one unread byte
// sent, so their server ends stay readable.
static pairs *open_pairs(void) {
    static pairs p;
    static bool opened = false;
    if (opened) return &p;
    opened = true;
    p.ok = false;
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (l < 0 || bind(l, (sockaddr *)&a, sizeof a) != 0 || listen(l, PAIRS) != 0 ||
        getsockname(l, (sockaddr *)&a, &len) != 0)
        return &p;
    for (int i = 0; i < PAIRS; i++) {
        p.client[i] = socket(AF_INET, SOCK_STREAM, 0);
        if (p.client[i] < 0 || connect(p.client[i], (sockaddr *)&a, sizeof a) != 0) return &p;
        p.server[i] = accept(l, nullptr, nullptr);
        if (p.server[i] < 0) return &p;
    }
    close(l);
    p.ok = true;
    return &p;
}

static void fill(net_set *s, const int *socks) {
    s->count = PAIRS;
    for (int i = 0; i < PAIRS; i++) s->sock[i] = socks[i];
}

// Read set of 48 connections; arg 0: none readable, 1: all readable.
static void BM_select_read48(benchmark::State &state) {
    net_sys = net_system_ops;
    pairs *p = open_pairs();
    if (!p->ok) {
        state.SkipWithError("loopback pairs could not be opened");
        return;
    }
    const bool ready = state.range(0) != 0;
    static bool byte_sent = false;
    if (ready && !byte_sent) {
        for (int i = 0; i < PAIRS; i++)
            if (send(p->client[i], "x", 1, 0) != 1) state.SkipWithError("send failed");
        byte_sent = true;
        usleep(20000); // let loopback deliver before measuring
    }
    const int expected = byte_sent ? PAIRS : 0;
    if (!ready && byte_sent) {
        state.SkipWithError("the none-ready case must run first");
        return;
    }
    net_set full, rc;
    fill(&full, p->server);
    const net_timeout zero = {0, 0};
    for (auto _ : state) {
        rc = full;
        int n = net_select(&rc, nullptr, &zero);
        if (n != expected) {
            state.SkipWithError("unexpected ready count");
            break;
        }
        benchmark::DoNotOptimize(rc);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * PAIRS);
}
BENCHMARK(BM_select_read48)->Arg(0)->Arg(1);

// Write set of 48 connections, all writable (bodies being sent).
static void BM_select_write48(benchmark::State &state) {
    net_sys = net_system_ops;
    pairs *p = open_pairs();
    if (!p->ok) {
        state.SkipWithError("loopback pairs could not be opened");
        return;
    }
    net_set full, wc;
    fill(&full, p->server);
    const net_timeout zero = {0, 0};
    for (auto _ : state) {
        wc = full;
        int n = net_select(nullptr, &wc, &zero);
        if (n != PAIRS) {
            state.SkipWithError("unexpected ready count");
            break;
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations() * PAIRS);
}
BENCHMARK(BM_select_write48);
