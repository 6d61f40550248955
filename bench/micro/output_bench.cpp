// Servlet page output: httpd_printf into acquired output blocks.  Each
// iteration reserves its page, writes it and gives the blocks back, as one
// servlet request does once the pool holds enough blocks.
#include <benchmark/benchmark.h>

#include <cstring>

#include "micro_support.h"
#include "servlet/servlet.h"

static httpd_servlet fake_servlet;

static httpd_conn *output_conn(void) {
    if (!httpd_servlets.registry_lock) httpd_servlets.registry_lock = plat_sem_create();
    httpd_servlet_layer_init(32768, 2048); // the demo's output limit
    list_init(&fake_servlet.node);
    return micro_new_conn();
}

static bool begin_page(httpd_conn *c, uint32_t bytes) {
    httpd_conn_reset(c);
    c->servlet = &fake_servlet;
    fake_servlet.refs++;
    return httpd_reserve_output(c, bytes) == 0;
}

// One short formatted line at a time: the per-call cost.
static void BM_printf_line(benchmark::State &state) {
    httpd_conn *c = output_conn();
    const uint32_t lines = 20; // 20 * 47 bytes fit one block
    for (auto _ : state) {
        if (!begin_page(c, OUTBLOCK_DATA)) {
            state.SkipWithError("no output block");
            break;
        }
        // The first iteration takes the block from the heap, every later one
        // from the pool.
        for (uint32_t i = 0; i < lines; i++) httpd_printf(c, "<input type=\"hidden\" name=\"sc\" value=\"%u\">\n", i);
        benchmark::DoNotOptimize(c->resp_length);
        httpd_release_output(c);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * lines);
    httpd_free_block_pool();
    delete c;
}
BENCHMARK(BM_printf_line);

// The chargen1 page with ln=300: 300 lines of 79 characters plus "<br>\n".
static void BM_printf_chargen_page(benchmark::State &state) {
    httpd_conn *c = output_conn();
    static const char alphabet[] = "1234567890+-*/=?abcdefghijklmnopqrstuvwxyz(#)ABCDEFGHIJKLMNOPQRSTUVWXYZ_[$]{:}.;";
    uint64_t bytes = 0;
    for (auto _ : state) {
        if (!begin_page(c, 27000)) {
            state.SkipWithError("no output blocks");
            break;
        }
        char line[80];
        for (uint32_t i = 0; i < 300; i++) {
            for (uint32_t j = 0; j < 79; j++) line[j] = alphabet[(i + j) % 79];
            line[79] = 0;
            httpd_printf(c, "%s<br>\n", line);
        }
        if (c->resp_length != 300 * 85) {
            state.SkipWithError("the page was not stored whole");
            break;
        }
        bytes += c->resp_length;
        httpd_release_output(c);
    }
    state.SetBytesProcessed((int64_t)bytes);
    state.SetItemsProcessed((int64_t)state.iterations() * 300);
    httpd_free_block_pool();
    delete c;
}
BENCHMARK(BM_printf_chargen_page);

// The chargen1 page's 300 lines as chargen1 writes them: runs of up to 12
// whole lines (1008 characters) out of a table of the 79 lines, one
// httpd_printf("%.*s") per run.
static void BM_printf_line_runs(benchmark::State &state) {
    httpd_conn *c = output_conn();
    static const char alphabet[] = "1234567890+-*/=?abcdefghijklmnopqrstuvwxyz(#)ABCDEFGHIJKLMNOPQRSTUVWXYZ_[$]{:}.;";
    static char table[79 * 84];
    for (uint32_t i = 0; i < 79; i++) {
        for (uint32_t j = 0; j < 79; j++) table[i * 84 + j] = alphabet[(i + j) % 79];
        memcpy(table + i * 84 + 79, "<br>\n", 5);
    }
    uint64_t bytes = 0;
    for (auto _ : state) {
        if (!begin_page(c, 27000)) {
            state.SkipWithError("no output blocks");
            break;
        }
        for (uint32_t line = 0, left = 300; left > 0;) {
            uint32_t k = left < 12 ? left : 12;
            if (k > 79 - line) k = 79 - line;
            httpd_printf(c, "%.*s", (int)(k * 84), table + line * 84);
            left -= k;
            line = (line + k) % 79;
        }
        if (c->resp_length != 300 * 85) {
            state.SkipWithError("the page was not stored whole");
            break;
        }
        bytes += c->resp_length;
        httpd_release_output(c);
    }
    state.SetBytesProcessed((int64_t)bytes);
    httpd_free_block_pool();
    delete c;
}
BENCHMARK(BM_printf_line_runs);
