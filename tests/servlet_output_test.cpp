// Output blocks without sockets: the storage rules of httpd_printf, the
// reservation arithmetic, the first-come first-served grant of blocks and
// the reading and return of a page's blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "servlet/servlet.h"

namespace {

// The handler is a plain function without access to the fixture, so the record of runs lives at
// namespace scope. finish() empties it, which lets a test compare the whole vector after a
// restart.
std::vector<httpd_conn *> runs; // connections whose servlet ran, in order

// Answering HTTPD_LATER leaves the request unfinished, so it keeps the blocks it was granted and a
// test can look at them after the run. run_ready() expects STEP_AGAIN for this answer.
int32_t recording_servlet(httpd_conn *c) {
    runs.push_back(c);
    return HTTPD_LATER;
}

// Runs the output layer on hand-built connection records. Each request made here is kept in conns
// and counted in entry.refs, and finish() gives them all back and checks that no block, waiter or
// reference is left. A test that makes a record outside request() has to delete it itself.
struct OutputTest : ::testing::Test {
    httpd_servlet entry{};
    std::vector<httpd_conn *> conns;

    void SetUp() override { start(32768); }
    void TearDown() override { finish(); }
    // Ends every request; all blocks must then be back in the pool.
    void finish() {
        // The release comes before the delete because a record may still hold blocks or be linked
        // into the wait queue. A test may have released a record already: its servlet is null by
        // then, and a second release does nothing for such a record.
        for (httpd_conn *c : conns) {
            httpd_release_output(c);
            delete c;
        }
        conns.clear();
        EXPECT_EQ(httpd_wait_queue_length(), 0u);
        // out_used counts the blocks taken from the heap and does not fall when a block goes back
        // to the pool. The two sides are therefore equal just when no request holds a block, and
        // this must be checked before the pool is freed.
        EXPECT_EQ(httpd_servlets.blocks_in_pool * OUTBLOCK_COST, httpd_servlets.out_used) << "every block is back";
        EXPECT_EQ(entry.refs, 0u);
        httpd_free_block_pool();
        runs.clear();
    }
    // The limit is handed over when the layer is initialised, so another limit needs a fresh
    // start. finish() goes first, while the counters still describe the old requests.
    void restart(uint32_t limit) {
        finish();
        start(limit);
    }
    // The entry is not registered under its name. Its list node is only initialised, and the
    // requests point to it directly instead of being resolved from a URI.
    void start(uint32_t limit) {
        httpd_engine_reset();
        httpd_servlet_layer_init(limit, 2048);
        list_init(&entry.node);
        entry.handler = recording_servlet;
        strcpy(entry.name, "out");
    }
    // A resolved servlet request that wants its first block.
    httpd_conn *request() {
        httpd_conn *c = new httpd_conn{};
        // There is no socket behind the record. The servlet, its reference and the wanted block
        // are filled in after httpd_conn_reset, as a lookup would leave them.
        c->sock = -1;
        httpd_conn_reset(c);
        c->servlet = &entry;
        // Balanced by httpd_release_output; finish() expects the count to be back at zero.
        entry.refs++;
        c->out_wanted = 1;
        conns.push_back(c);
        return c;
    }
    // A request that holds its first block.
    httpd_conn *running_request() {
        httpd_conn *c = request();
        // This succeeds only while the limit leaves a block free and nobody waits ahead. A test
        // that has used up its blocks must call request() instead.
        EXPECT_EQ(httpd_acquire_blocks(c), 0);
        return c;
    }
    // Joins the page from its chain: a block with a successor is full, and the last one holds
    // out_fill bytes. After 3000 bytes that is 1024, 1024 and 952. Reserved blocks not yet written
    // hang on out_spare and do not appear here. Use it before any of the page is sent, since
    // sending returns blocks.
    static std::string page(httpd_conn *c) {
        std::string out;
        for (httpd_outblock *b = c->out_head; b; b = b->next)
            out.append((const char *)b->data, b->next ? (uint32_t)OUTBLOCK_DATA : c->out_fill);
        return out;
    }
    static bool queued(httpd_conn *c) { return list_linked(&c->wait_link); }
    // The loop's part: the servlets granted their blocks run, in order.
    static void run_ready() {
        while (httpd_conn *c = httpd_take_ready()) EXPECT_EQ(httpd_servlet_step(c).kind, STEP_AGAIN);
    }
    // Takes up to n bytes of the page as the send path does: described in
    // place (httpd_chain_iov), copied, then consumed (httpd_page_sent).
    static int32_t take(httpd_conn *c, uint8_t *dst, uint32_t n) {
        net_iov iov[8];
        uint32_t bytes = 0, k = httpd_chain_iov(c, iov, 8, n, &bytes), at = 0;
        for (uint32_t i = 0; i < k; i++) {
            memcpy(dst + at, iov[i].base, iov[i].len);
            at += iov[i].len;
        }
        EXPECT_EQ(at, bytes);
        // The iov entries point into the blocks themselves, and this call hands finished blocks
        // back to the pool, so the copy above has to be complete first.
        httpd_page_sent(c, bytes, false);
        return (int32_t)bytes;
    }
    // Counts blocks in use and blocks in the pool alike, since both stay in out_used.
    static uint32_t blocks_created() { return httpd_servlets.out_used / OUTBLOCK_COST; }
};

// ------------------------------------------------------------- printf ----

struct store_row {
    std::string text;
    // The number of source bytes consumed, not the number stored: dropped bytes count, and the CR
    // added before a line feed does not. "abcdef\nghijkl\n" gives 14 although 16 bytes are stored.
    int32_t result;
    std::string stored;
    const char *note;
};

TEST_F(OutputTest, PrintfStorageTable) {
    // Some literals are split after a hex escape, because such an escape swallows every hex digit
    // that follows: "\x80c" would be read as one escape.
    const store_row rows[] = {
        {"abcdef\nghijkl\n", 14, "abcdef\r\nghijkl\r\n", "line feed becomes CR LF"},
        {"ab\r\ncd\r\n", 8, "ab\r\ncd\r\n", "CR LF stays: CR dropped, LF adds it"},
        {"a\tb\x80"
         "c\xff"
         "d\x01"
         "e",
         9, "abcde", "tab, control and high bytes dropped"},
        {"\x7f ~", 3, "\x7f ~", "127 and the space are kept"},
        {"\r\t\x1f", 3, "", "only dropped bytes"},
        {"", 0, "", "empty text"},
    };
    for (const auto &r : rows) {
        // A new request for each row gives each one an empty page. The earlier ones keep their
        // blocks until the test ends.
        httpd_conn *c = running_request();
        EXPECT_EQ(httpd_printf(c, "%s", r.text.c_str()), r.result) << r.note;
        EXPECT_EQ(page(c), r.stored) << r.note;
        EXPECT_EQ(c->resp_length, r.stored.size()) << r.note;
    }
}

TEST_F(OutputTest, PrintfFormatsValues) {
    httpd_conn *c = running_request();
    // 48879 is beef in hexadecimal, padded to eight digits. The sixteen characters are 2 + 1 + 8 +
    // 1 + 1 + 1 + 2.
    EXPECT_EQ(httpd_printf(c, "%u-%08x-%s-%i", 42u, 48879u, "x", -3), 16);
    EXPECT_EQ(page(c), "42-0000beef-x--3");
}

TEST_F(OutputTest, PrintfFillsOneBlockExactly) {
    httpd_conn *c = running_request();
    EXPECT_EQ(httpd_printf(c, "%s", std::string(1000, 'x').c_str()), 1000);
    EXPECT_EQ(httpd_printf(c, "%s", std::string(24, 'y').c_str()), 24);
    EXPECT_EQ(c->resp_length, 1024u);
    EXPECT_EQ(c->out_fill, 1024u);
    // A full page gives a count of 0, which differs from the -1 for a call that is refused.
    EXPECT_EQ(httpd_printf(c, "z"), 0) << "no room: the byte is lost";
    EXPECT_EQ(httpd_printf(c, "zz"), 0);
    EXPECT_EQ(c->resp_length, 1024u);
    EXPECT_EQ(page(c), std::string(1000, 'x') + std::string(24, 'y'));
    // Printing does not fetch a block by itself; without a reservation the page ends with its
    // first block.
    EXPECT_EQ(c->out_head->next, nullptr);
}

TEST_F(OutputTest, PrintfLineFeedCutAfterItsCarriageReturn) {
    httpd_conn *c = running_request();
    // Leaves one free byte, while a line feed needs two. The CR takes that byte, the LF is lost,
    // and the result is 1 because the source character counts as consumed. The text after it is
    // not reached.
    ASSERT_EQ(httpd_printf(c, "%s", std::string(1023, 'x').c_str()), 1023);
    EXPECT_EQ(httpd_printf(c, "\nmore"), 1) << "the line feed counts once CR is stored";
    EXPECT_EQ(c->resp_length, 1024u);
    EXPECT_EQ(page(c).back(), '\r');
}

TEST_F(OutputTest, PrintfCutsLongTextAt1023) {
    httpd_conn *c = running_request();
    // Four blocks, so that the cut at 1023 comes from the limit on one call's formatted text and
    // not from lack of space.
    ASSERT_EQ(httpd_reserve_output(c, 4096), 0);
    EXPECT_EQ(httpd_printf(c, "%s", std::string(2000, 'l').c_str()), 1023);
    EXPECT_EQ(c->resp_length, 1023u);
    EXPECT_EQ(httpd_printf(c, "%s", std::string(1023, 'm').c_str()), 1023);
    EXPECT_EQ(page(c), std::string(1023, 'l') + std::string(1023, 'm'));
    // The two calls store 2046 bytes, which is 1024 in the first block and 1022 in the second. The
    // other two reserved blocks are not linked into the page.
    EXPECT_EQ(c->out_head->next->next, nullptr) << "the spare blocks were not needed";
}

TEST_F(OutputTest, PrintfSpillsIntoReservedBlocks) {
    httpd_conn *c = running_request();
    // 3000 bytes round up to three blocks, or 3072 bytes. The four parts of 750 fill 3000 of them,
    // so the fifth part finds room for 72 of its 100 characters. None of the parts but the first
    // starts at a block boundary.
    ASSERT_EQ(httpd_reserve_output(c, 3000), 0);
    std::string want;
    for (int i = 0; i < 4; i++) {
        std::string part(750, (char)('a' + i));
        EXPECT_EQ(httpd_printf(c, "%s", part.c_str()), 750);
        want += part;
    }
    EXPECT_EQ(httpd_printf(c, "%s", std::string(100, 'e').c_str()), 72) << "cut at the third block";
    want += std::string(72, 'e');
    EXPECT_EQ(page(c), want);
    EXPECT_EQ(c->resp_length, 3072u);
}

TEST_F(OutputTest, PrintfRefusals) {
    EXPECT_EQ(httpd_printf(nullptr, "x"), -1);
    httpd_conn *c = request();
    EXPECT_EQ(httpd_printf(c, "x"), -1) << "no block yet";
    ASSERT_EQ(httpd_acquire_blocks(c), 0);
    // The state is set by hand because nothing is sent here. Putting it back and printing again
    // shows that the state alone caused the refusal.
    c->state = CONN_SENDING;
    EXPECT_EQ(httpd_printf(c, "x"), -1) << "response begun";
    c->state = CONN_RECEIVING;
    EXPECT_EQ(httpd_printf(c, "x"), 1);
}

// ------------------------------------------------------- UTF-8 pages ----

struct utf8_row {
    const char *type; // set with httpd_set_content_type, null: the default
    std::string text;
    std::string stored;
    const char *note;
};

// The content type decides whether high bytes are kept. Under a UTF-8 type well-formed sequences
// pass and malformed bytes are dropped one at a time, so the text around them survives; under
// other types each high byte is dropped.
TEST_F(OutputTest, Utf8PassesOnlyUnderAUtf8Type) {
    const std::string gruesse = "Gr\xc3\xbc\xc3\x9f"
                                "e";                      // two-byte sequences
    const std::string nihon = "\xe6\x97\xa5\xe6\x9c\xac"; // three-byte
    const std::string smile = "\xf0\x9f\x98\x80";         // four-byte
    const char *utf8 = "text/html; charset=utf-8";
    const utf8_row rows[] = {
        {nullptr, gruesse, "Gre", "default type: high bytes dropped"},
        {"application/json", gruesse, gruesse, "JSON is UTF-8 without a charset"},
        {"application/problem+json", nihon, nihon, "any +json type"},
        {"Application/JSON ; x=1", smile, smile, "letter case, parameters"},
        {"application/json; charset=iso-8859-1", gruesse, "Gre", "JSON under another charset"},
        {"application/jsonx", gruesse, "Gre", "not JSON"},
        {"text/plain", gruesse, "Gre", "a type without charset"},
        {"text/html; charset=iso-8859-1", gruesse, "Gre", "another charset"},
        {"text/html; charset=utf-8x", gruesse, "Gre", "not utf-8"},
        {utf8, gruesse, gruesse, "two-byte sequences pass"},
        {utf8, nihon + "\n", nihon + "\r\n", "three-byte sequences, line feed as ever"},
        {utf8, smile, smile, "four-byte sequence"},
        {"text/plain;Charset=\"UTF-8\"", nihon, nihon, "quoted, letter case ignored"},
        {"application/json; charset=utf-8; x=1", "\xc2\x85", "\xc2\x85", "a later parameter; U+0085"},
        {utf8,
         "a\xc0\xaf"
         "b",
         "ab", "overlong form dropped byte by byte"},
        {utf8,
         "a\xe0\x80\xaf"
         "b",
         "ab", "overlong three-byte form"},
        {utf8,
         "a\xed\xa0\x80"
         "b",
         "ab", "surrogate"},
        {utf8,
         "a\xf4\x90\x80\x80"
         "b",
         "ab", "above U+10FFFF"},
        {utf8,
         "a\x80\xbf"
         "b",
         "ab", "stray continuation bytes"},
        {utf8,
         "a\xe6\x97"
         "b",
         "ab", "sequence cut short"},
        {utf8, "a\xc3", "a", "sequence cut off by the end of the text"},
        {utf8,
         "a\xff\xfe"
         "b\t",
         "ab", "bytes that never occur; tab still dropped"},
    };
    for (const auto &r : rows) {
        // The 22 rows hold one block each until the test ends, against the 31 that the default
        // limit allows. A much longer table would have to release its requests on the way.
        httpd_conn *c = running_request();
        // A null type means that the setter is not called, which leaves the default in place.
        // Passing the null on would be refused.
        if (r.type) {
            ASSERT_EQ(httpd_set_content_type(c, r.type), 0) << r.note;
        }
        // Dropped bytes count as consumed, so the result is the full length of the text in each
        // row, whatever was stored.
        EXPECT_EQ(httpd_printf(c, "%s", r.text.c_str()), (int32_t)r.text.size()) << r.note;
        EXPECT_EQ(page(c), r.stored) << r.note;
    }
}

TEST_F(OutputTest, Utf8SequenceIsNeverCutAtTheEndOfTheSpace) {
    httpd_conn *c = running_request();
    ASSERT_EQ(httpd_set_content_type(c, "text/plain; charset=utf-8"), 0);
    // Two bytes stay free. The three-byte sequence is refused whole and leaves both unused, so the
    // next call can still place one two-byte sequence there and returns 2 of its 4 bytes.
    ASSERT_EQ(httpd_printf(c, "%s", std::string(1022, 'x').c_str()), 1022);
    EXPECT_EQ(httpd_printf(c, "\xe6\x97\xa5"), 0) << "three bytes do not fit into two";
    EXPECT_EQ(httpd_printf(c, "\xc3\xbc\xc3\xbc"), 2) << "one sequence fits, the next does not";
    EXPECT_EQ(page(c), std::string(1022, 'x') + "\xc3\xbc");
    EXPECT_EQ(c->resp_length, 1024u);
    // Across blocks a sequence is stored whole.
    httpd_conn *d = running_request();
    ASSERT_EQ(httpd_reserve_output(d, 2048), 0);
    ASSERT_EQ(httpd_set_content_type(d, "text/plain; charset=utf-8"), 0);
    // One byte is left in the first block and a second block is reserved. The four-byte sequence
    // is then spread over both, one byte in the first and three in the second, since only the end
    // of all reserved space stops it.
    ASSERT_EQ(httpd_printf(d, "%s", std::string(1023, 'y').c_str()), 1023);
    EXPECT_EQ(httpd_printf(d, "\xf0\x9f\x98\x80"), 4);
    EXPECT_EQ(page(d), std::string(1023, 'y') + "\xf0\x9f\x98\x80");
}

TEST_F(OutputTest, SetContentTypeRefusals) {
    httpd_conn *c = running_request();
    // long_type has 128 characters and is one too long; longest is the same text without its first
    // character, 127 in all. Both strings must outlive the table, which keeps pointers into them.
    const std::string long_type = "a/" + std::string(126, 'b'), longest = long_type.substr(1);
    const struct {
        const char *type;
        int32_t result;
    } rows[] = {
        {"application/json", 0},
        {long_type.c_str(), -1},
        {longest.c_str(), 0},
        {"", -1},
        {"json", -1},
        {" text/html", -1},
        {"text/html\r\nX-A: b", -1},
        {"text/html\n", -1},
        {"text/h\xc3\xa4ml", -1},
        {nullptr, -1},
    };
    // The row order matters: longest is the last type accepted, and the refusals after it must
    // leave it in place for the comparison below. A new accepted row belongs before it.
    for (const auto &r : rows) EXPECT_EQ(httpd_set_content_type(c, r.type), r.result) << (r.type ? r.type : "(null)");
    EXPECT_STREQ(c->content_type, longest.c_str()) << "a refusal keeps the type set before";
    EXPECT_EQ(httpd_set_content_type(nullptr, "text/plain"), -1);
    c->state = CONN_SENDING;
    EXPECT_EQ(httpd_set_content_type(c, "text/plain"), -1) << "response begun";
    c->state = CONN_RECEIVING;
    // Built without request(), so it has no servlet and is not in conns; it is deleted here by
    // hand.
    httpd_conn *file = new httpd_conn{};
    file->sock = -1;
    httpd_conn_reset(file);
    EXPECT_EQ(httpd_set_content_type(file, "text/plain"), -1) << "not a servlet request";
    delete file;
}

// -------------------------------------------------------- reservation ----

struct reserve_row {
    uint32_t bytes;
    int32_t result;
    // The request's whole space after the call, its first block included.
    uint32_t capacity;
    uint32_t created; // blocks taken from the heap
    const char *note;
};

TEST_F(OutputTest, ReserveTable) {
    const reserve_row rows[] = {
        {0, 0, 1024, 1, "nothing wanted"},
        {1024, 0, 1024, 1, "the first block covers it"},
        {1025, 0, 2048, 2, "one more block"},
        {3000, 0, 3072, 3, "two more blocks"},
        {31744, 0, 31744, 31, "all the pool can hold"},
        {31745, -1, 1024, 1, "beyond the reachable space: refused at once"},
        {32768, -1, 1024, 1, "the limit itself is not reachable"},
        {32769, -1, 1024, 1, "above the limit"},
    };
    for (const auto &r : rows) {
        // Pooled blocks still count in out_used, so without a fresh start the blocks of one row
        // would show up in the created count of the next.
        restart(32768);
        httpd_conn *c = running_request();
        EXPECT_EQ(httpd_reserve_output(c, r.bytes), r.result) << r.note;
        EXPECT_EQ(c->out_capacity, r.capacity) << r.note;
        EXPECT_EQ(blocks_created(), r.created) << r.note;
        // A reservation that is refused must leave no demand behind, or the request would later
        // wait for blocks it cannot get.
        EXPECT_EQ(c->out_wanted, 0u) << r.note;
        EXPECT_FALSE(queued(c)) << r.note;
    }
}

struct reach_row {
    uint32_t limit;
    uint32_t blocks; // most blocks the limit allows
};

TEST_F(OutputTest, ReachableSpaceFollowsTheAllocationTest) {
    // The rows fit a test in which out_used plus 1024 may not exceed the limit, while each block
    // then adds 1028 to out_used. The second block needs 1028 + 1024 = 2052, the third 2056 + 1024
    // = 3080. At 32768 the 31st needs 30 * 1028 + 1024 = 31864, and a 32nd would need 32892.
    const reach_row rows[] = {
        {1023, 0}, {1024, 1}, {2051, 1}, {2052, 2}, {3079, 2}, {3080, 3}, {32768, 31},
    };
    for (const auto &r : rows) {
        restart(r.limit);
        httpd_conn *c = request();
        // Clears the first block that request() asks for, so that the reservation is the only
        // demand.
        c->out_wanted = 0; // reservation from nothing
        if (r.blocks > 0) {
            EXPECT_EQ(httpd_reserve_output(c, r.blocks * 1024), 0) << r.limit;
            EXPECT_EQ(httpd_servlets.out_used, r.blocks * OUTBLOCK_COST) << r.limit;
        }
        // One byte more needs a block that the limit can't provide even with everything returned,
        // so the answer is -1 and not HTTPD_LATER, and the request is not queued.
        EXPECT_EQ(httpd_reserve_output(c, r.blocks * 1024 + 1), -1) << r.limit;
        EXPECT_FALSE(queued(c)) << r.limit;
    }
}

TEST_F(OutputTest, ReserveRefusedOnceTheResponseBegan) {
    httpd_conn *c = running_request();
    c->state = CONN_SENDING;
    EXPECT_EQ(httpd_reserve_output(c, 10), -1);
    EXPECT_EQ(httpd_reserve_output(nullptr, 10), -1);
}

TEST_F(OutputTest, NoBlockBelowTheSmallestLimit) {
    restart(1023);
    httpd_conn *c = request();
    // Unlike a reservation out of reach, a request for its first block is queued although this
    // limit can't serve it. It stays there until finish() releases it.
    EXPECT_EQ(httpd_acquire_blocks(c), -1);
    EXPECT_TRUE(queued(c));
    EXPECT_EQ(httpd_servlets.out_used, 0u);
    EXPECT_EQ(httpd_wait_queue_length(), 1u);
}

// ------------------------------------------------------ the wait queue ----

// limit 3000: two blocks at most.
TEST_F(OutputTest, WaitingRequestsAreServedInTheirOrder) {
    restart(3000);
    httpd_conn *holder = running_request();
    // The holder now has both blocks, which forces the two requests below to wait.
    ASSERT_EQ(httpd_reserve_output(holder, 2048), 0);
    httpd_conn *first = request(), *second = request();
    EXPECT_EQ(httpd_acquire_blocks(first), -1);
    EXPECT_EQ(httpd_acquire_blocks(second), -1);
    EXPECT_EQ(httpd_wait_queue_length(), 2u);

    httpd_release_output(holder);
    EXPECT_TRUE(runs.empty()) << "a release runs no servlet";
    run_ready();
    EXPECT_EQ(runs, (std::vector<httpd_conn *>{first, second}));
    EXPECT_EQ(httpd_wait_queue_length(), 0u);
    EXPECT_EQ(first->out_capacity, 1024u);
    EXPECT_EQ(second->out_capacity, 1024u);
}

TEST_F(OutputTest, TheHeadIsServedFirstEvenWhenTheNextNeedsLess) {
    restart(3000);
    httpd_conn *holder = running_request();
    ASSERT_EQ(httpd_reserve_output(holder, 2048), 0);
    httpd_conn *big = request(), *small = request();
    // Needs both blocks before it may run, while the request behind it needs one.
    big->out_wanted = 2;
    EXPECT_EQ(httpd_acquire_blocks(big), -1);
    EXPECT_EQ(httpd_acquire_blocks(small), -1);

    // One block back: it goes to the head, although it cannot run yet.
    httpd_outblock *spare = holder->out_spare;
    // Takes the unwritten block away from the holder by hand. Its capacity must shrink with it, or
    // the record would claim space that it no longer has.
    holder->out_spare = nullptr;
    holder->out_capacity -= 1024;
    httpd_release_block(spare);
    run_ready();
    EXPECT_EQ(big->out_capacity, 1024u);
    EXPECT_EQ(small->out_capacity, 0u);
    EXPECT_TRUE(runs.empty());
    // Together with the capacities above this shows that the block was granted to the head, and
    // neither left idle nor passed to the smaller request.
    EXPECT_EQ(httpd_servlets.blocks_in_pool, 0u);

    // A retry of the second one grants nothing: the head still waits.
    EXPECT_EQ(httpd_acquire_blocks(small), -1);
    EXPECT_EQ(small->out_capacity, 0u);

    httpd_release_output(holder);
    EXPECT_TRUE(runs.empty());
    run_ready();
    EXPECT_EQ(runs, (std::vector<httpd_conn *>{big}));
    // The holder's last block completes the two, so the head runs. The smaller request goes on
    // waiting because big still holds everything the limit allows.
    EXPECT_EQ(big->out_capacity, 2048u);
    EXPECT_TRUE(queued(small));
}

TEST_F(OutputTest, AClosedWaitingRequestPassesItsBlocksOn) {
    restart(3000);
    httpd_conn *holder = running_request();
    httpd_conn *waiter = running_request(); // second block
    // 2048 bytes are within reach of this limit, but both blocks are in use, so the answer is to
    // wait instead of the flat -1 for an impossible size.
    ASSERT_EQ(httpd_reserve_output(waiter, 2048), HTTPD_LATER);
    EXPECT_TRUE(queued(waiter));
    EXPECT_EQ(waiter->out_capacity, 1024u) << "what was granted stays while it waits";
    httpd_conn *next = request();
    EXPECT_EQ(httpd_acquire_blocks(next), -1);
    EXPECT_EQ(httpd_wait_queue_length(), 2u);

    httpd_release_output(waiter); // as when its connection closes
    EXPECT_FALSE(queued(waiter));
    EXPECT_EQ(waiter->servlet, nullptr);
    EXPECT_TRUE(runs.empty());
    // The block that the closed request held is enough for the next one. The holder keeps its own
    // block throughout.
    run_ready();
    EXPECT_EQ(runs, (std::vector<httpd_conn *>{next}));
    EXPECT_EQ(httpd_wait_queue_length(), 0u);
    (void)holder;
}

// ---------------------------------------------------- reading the page ----

TEST_F(OutputTest, ChainReturnsEachBlockWhenSent) {
    httpd_conn *c = running_request();
    // 4000 bytes round up to four blocks, while the 3000 bytes printed below fill 1024, 1024 and
    // 952. The fourth block stays spare and serves the last check.
    ASSERT_EQ(httpd_reserve_output(c, 4000), 0);
    std::string want;
    for (int i = 0; i < 3; i++) {
        std::string part(1000, (char)('a' + i));
        ASSERT_EQ(httpd_printf(c, "%s", part.c_str()), 1000);
        want += part;
    }
    uint8_t buf[1024];
    std::string got;
    const int32_t sizes[] = {1024, 1024, 952, 0};
    // A block returns with the call that takes its last byte, and the partly filled third one too.
    // The fourth call finds the page at its end, gives 0 and returns nothing.
    const uint32_t pooled[] = {1, 2, 3, 3};
    for (int i = 0; i < 4; i++) {
        int32_t n = take(c, buf, sizeof buf);
        EXPECT_EQ(n, sizes[i]) << i;
        got.append((const char *)buf, (size_t)(n > 0 ? n : 0));
        EXPECT_EQ(httpd_servlets.blocks_in_pool, pooled[i]) << i;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(c->out_cur, nullptr);
    httpd_release_output(c);
    EXPECT_EQ(httpd_servlets.blocks_in_pool, 4u) << "the unwritten fourth block comes back at the end";
}

TEST_F(OutputTest, ChainAcrossBlockBoundaries) {
    httpd_conn *c = running_request();
    ASSERT_EQ(httpd_reserve_output(c, 2500), 0);
    std::string want;
    for (int i = 0; i < 25; i++) {
        std::string part(100, (char)('A' + i));
        ASSERT_EQ(httpd_printf(c, "%s", part.c_str()), 100);
        want += part;
    }
    std::string got;
    // 700 does not divide 1024, so the pieces cross block boundaries. The second one takes 324
    // bytes from the first block and 376 from the next. The calls give 700, 700, 700 and 400, and
    // the 0 after them ends the loop.
    uint8_t buf[700];
    while (int32_t n = take(c, buf, sizeof buf)) got.append((const char *)buf, (size_t)n);
    EXPECT_EQ(got, want);
    EXPECT_EQ(httpd_servlets.blocks_in_pool, 3u);
}

TEST_F(OutputTest, ReleaseOutputIgnoresFileRequests) {
    httpd_conn *c = running_request();
    httpd_servlet *s = c->servlet;
    // A record without a servlet counts as a file request. The pointer is put back at the end,
    // since otherwise finish() could not return the block or the reference.
    c->servlet = nullptr;
    httpd_release_output(c);
    EXPECT_NE(c->out_head, nullptr);
    c->servlet = s;
}

} // namespace
