// Servlet output: the pool of 1024-byte blocks bounded by the output limit,
// the first-come first-served queue of requests waiting for blocks and the
// ready list of those that have them, the reservation of page space, and the
// reading and release of a page's blocks (the page text itself is written by
// servlet/printf.cpp).  Server thread only; calls nothing of the engine.
#include <cstdlib>
#include <cstring>

#include "servlet/servlet.h"


void httpd_servlet_layer_init(uint32_t out_lim, uint32_t session_lim) {
    list_init(&httpd_servlets.wait_queue);
    list_init(&httpd_servlets.ready_list);
    list_init(&httpd_servlets.session_list);
    httpd_servlets.block_pool = nullptr;
    httpd_servlets.blocks_in_pool = 0;
    httpd_servlets.waiting = 0;
    httpd_servlets.out_limit = out_lim;
    httpd_servlets.out_used = 0;
    httpd_servlets.session_limit = session_lim;
    httpd_servlets.session_used = 0;
}

uint32_t httpd_wait_queue_length(void) { return httpd_servlets.waiting; }

static bool queued(const httpd_conn *c) { return list_linked(&c->wait_link); }

static void leave_queue(httpd_conn *c) {
    list_remove(&c->wait_link);
    httpd_servlets.waiting--;
}

// Blocks can be allocated while out_used + 1024 still fits the limit, and
// each one counts 1028: this is the most output space a request can hold.
static uint64_t reachable_space(void) {
    if (httpd_servlets.out_limit < OUTBLOCK_DATA) return 0;
    uint64_t blocks = (httpd_servlets.out_limit - OUTBLOCK_DATA) / OUTBLOCK_COST + 1;
    return blocks * OUTBLOCK_DATA;
}

// A block from the pool, or a new one while the limit allows; null when
// neither gives one.
static httpd_outblock *take_block(void) {
    if (httpd_outblock *b = httpd_servlets.block_pool) {
        httpd_servlets.block_pool = b->next;
        httpd_servlets.blocks_in_pool--;
        return b;
    }
    if ((uint64_t)httpd_servlets.out_used + OUTBLOCK_DATA > httpd_servlets.out_limit) return nullptr;
    httpd_outblock *b = (httpd_outblock *)malloc(sizeof *b);
    if (b) httpd_servlets.out_used += OUTBLOCK_COST;
    return b;
}

static void grant(httpd_conn *h, httpd_outblock *b) {
    if (!h->out_head) {
        b->next = nullptr;
        h->out_head = h->out_cur = b;
        h->out_fill = 0;
        h->out_read_pos = 0;
    } else {
        b->next = h->out_spare;
        h->out_spare = b;
    }
    h->out_capacity += OUTBLOCK_DATA;
    h->out_wanted--;
}

// Grants blocks to the head of the queue while it wants them.  A head that
// has them all leaves the queue; one other than `c` goes to the ready list,
// where the loop finds it.
static void grant_head(httpd_conn *c) {
    httpd_conn *h = HTTPD_CONTAINER_OF(httpd_servlets.wait_queue.next, httpd_conn, wait_link);
    while (h->out_wanted != 0) {
        httpd_outblock *b = take_block();
        if (!b) return;
        grant(h, b);
    }
    leave_queue(h);
    if (h != c) list_append(&httpd_servlets.ready_list, &h->ready_link);
}

int httpd_acquire_blocks(httpd_conn *c) {
    if (c->out_wanted == 0) return 0;
    if (!queued(c)) {
        list_append(&httpd_servlets.wait_queue, &c->wait_link);
        httpd_servlets.waiting++;
    }
    // Only the longest waiting request receives blocks, so none overtakes
    // another; what it was granted stays with it while it waits on.
    grant_head(c);
    return queued(c) ? -1 : 0;
}

void httpd_release_block(httpd_outblock *b) {
    if (!b) return;
    b->next = httpd_servlets.block_pool;
    httpd_servlets.block_pool = b;
    httpd_servlets.blocks_in_pool++;
    if (!list_empty(&httpd_servlets.wait_queue)) grant_head(nullptr);
}

httpd_conn *httpd_take_ready(void) {
    if (list_empty(&httpd_servlets.ready_list)) return nullptr;
    httpd_list *l = httpd_servlets.ready_list.next;
    list_remove(l);
    return HTTPD_CONTAINER_OF(l, httpd_conn, ready_link);
}

static void chain_consume(httpd_conn *c, uint32_t n) {
    while (n > 0 && c->out_head) {
        httpd_outblock *b = c->out_head;
        uint32_t end = b->next ? (uint32_t)OUTBLOCK_DATA : c->out_fill;
        uint32_t k = end > c->out_read_pos ? end - c->out_read_pos : 0;
        if (k > n) k = n;
        c->out_read_pos += k;
        n -= k;
        if (c->out_read_pos >= end) {
            c->out_head = b->next;
            if (!c->out_head) c->out_cur = nullptr;
            c->out_read_pos = 0;
            httpd_release_block(b);
        }
    }
}

// Returns the chain and the spare blocks of a request to the pool.
static void give_back_blocks(httpd_conn *c) {
    httpd_outblock *chain = c->out_head, *spare = c->out_spare;
    c->out_head = c->out_cur = c->out_spare = nullptr;
    c->out_capacity = c->out_fill = c->out_read_pos = 0;
    for (httpd_outblock *lists[2] = {chain, spare}; httpd_outblock * b : lists) {
        while (b) {
            httpd_outblock *next = b->next;
            httpd_release_block(b);
            b = next;
        }
    }
}

void httpd_release_output(httpd_conn *c) {
    if (!c->servlet) return;
    httpd_body_release(c); // a streaming servlet's last run may still print or queue
    if (queued(c)) leave_queue(c);
    list_remove(&c->ready_link);
    c->out_wanted = 0;
    give_back_blocks(c);
    httpd_servlet_unref(c);
}

void httpd_page_sent(httpd_conn *c, uint32_t n, bool whole) {
    chain_consume(c, n);
    if (whole) httpd_release_output(c);
}

void httpd_yield_blocks(httpd_conn *c) {
    if (!queued(c) || httpd_servlets.wait_queue.next == &c->wait_link || c->resp_length != 0) return;
    uint32_t held = c->out_capacity / OUTBLOCK_DATA;
    if (held == 0) return;
    c->out_wanted += held; // wanted again, in one grant, when its turn comes
    give_back_blocks(c);
}

void httpd_free_block_pool(void) {
    httpd_body_free_pool();
    while (httpd_outblock *b = httpd_servlets.block_pool) {
        httpd_servlets.block_pool = b->next;
        free(b);
    }
    httpd_servlets.blocks_in_pool = 0;
}

int32_t httpd_reserve_output(httpd_conn *c, uint32_t bytes) {
    if (!c || c->state != CONN_RECEIVING) return -1;
    // Space beyond what the pool can ever hold would keep the request at the
    // head of the queue for ever.
    if (bytes > httpd_servlets.out_limit || bytes > reachable_space()) return -1;
    if (bytes <= c->out_capacity) return 0;
    c->out_wanted = (uint32_t)(((uint64_t)bytes - c->out_capacity + OUTBLOCK_DATA - 1) / OUTBLOCK_DATA);
    return httpd_acquire_blocks(c) == 0 ? 0 : HTTPD_LATER;
}
