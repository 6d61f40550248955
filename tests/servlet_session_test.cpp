// Sessions without sockets: the memory limit and the sessions unused
// longest giving theirs up, attaching by "sid" and the form of an id, expiry
// driven through plat_ticks, the end of a session for every connection that
// refers to it, and ids drawn from the random source.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "servlet/servlet.h"
#include "tests/support/session_ids.h"

namespace {

using ts::id_of_number;
using ts::id_text;
using ts::scripted_ids;

int failing_random(void *, size_t) { return -1; }

struct SessionTest : ::testing::Test {
    std::vector<httpd_conn *> conns;
    uint32_t saved_ticks = 0;

    void SetUp() override {
        saved_ticks = plat_ticks();
        httpd_engine_reset();
        httpd_servlet_layer_init(32768, 2048);
    }
    void TearDown() override {
        httpd_free_all_sessions();
        EXPECT_EQ(httpd_servlets.session_used, 0u);
        EXPECT_EQ(httpd_session_count(), 0u);
        for (httpd_conn *c : conns) delete c;
        httpd_test.sid_random = plat_random;
        scripted_ids.clear();
        plat_ticks_set(saved_ticks);
    }
    // A connection record as an active connection has it.
    httpd_conn *conn() {
        httpd_conn *c = new httpd_conn{};
        c->sock = -1;
        httpd_conn_reset(c);
        conns.push_back(c);
        return c;
    }
    static httpd_session *S(httpd_conn *c) { return httpd_conn_session(c); }
    static void set_query(httpd_conn *c, const std::vector<std::string> &entries) {
        std::string q;
        for (auto &e : entries) q += e + '\0';
        q += '\0';
        memcpy(c->query, q.data(), q.size());
    }
    static std::string text_of(const httpd_session *s) {
        char t[SESSION_ID_DIGITS + 1];
        httpd_session_id_text(s, t);
        return t;
    }
    // Sessions of 100 data bytes (128 counted) with the ids of 1, 2, ...
    // on connections of their own; the limit fits `fit` of them.
    std::vector<httpd_conn *> numbered_sessions(int count, int fit) {
        httpd_servlet_layer_init(32768, (uint32_t)fit * 128);
        std::vector<httpd_conn *> made;
        for (int i = 1; i <= count; i++) {
            made.push_back(conn());
            EXPECT_TRUE(ts::session_with_number(made.back(), (uint32_t)i, 100)) << i;
        }
        return made;
    }
    // The numbers of the live sessions, least recently used first.
    static std::string live_order() {
        std::string out;
        for (httpd_list *l = httpd_servlets.session_list.next; l != &httpd_servlets.session_list; l = l->next) {
            const httpd_session *s = (const httpd_session *)((const char *)l - offsetof(httpd_session, node));
            out += (out.empty() ? "" : " ") + std::to_string(s->id[15]);
        }
        return out;
    }
};

TEST_F(SessionTest, CreateSetsUpAZeroedSession) {
    httpd_conn *c = conn();
    plat_ticks_set(777);
    uint8_t *d = (uint8_t *)httpd_session_create(c, 64, 0);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(S(c), nullptr);
    EXPECT_EQ(S(c)->timeout_ticks, 30000u) << "0 s means 300 s";
    EXPECT_EQ(S(c)->start_tick, 777u);
    EXPECT_EQ(S(c)->size, 64u);
    EXPECT_EQ(httpd_session_size(c), 64);
    EXPECT_EQ(std::string((char *)d, 64), std::string(64, '\0'));
    EXPECT_EQ(httpd_servlets.session_used, 64u + 28u);
    EXPECT_EQ(httpd_session_count(), 1u);
    EXPECT_EQ(httpd_session_create(nullptr, 1, 1), nullptr);
}

TEST_F(SessionTest, LimitCountsDataAndOverhead) {
    httpd_conn *c = conn();
    EXPECT_EQ(httpd_session_create(c, 2021, 10), nullptr) << "2049 bytes counted";
    EXPECT_EQ(httpd_servlets.session_used, 0u);
    ASSERT_NE(httpd_session_create(c, 2020, 10), nullptr) << "exactly 2048 counted";
    EXPECT_EQ(httpd_servlets.session_used, 2048u);
    EXPECT_EQ(httpd_session_create(c, 2021, 10), nullptr) << "beyond the limit even alone";
    EXPECT_EQ(httpd_session_size(c), 2020) << "and nothing gave its memory up for it";
    httpd_conn *d = conn();
    ASSERT_NE(httpd_session_create(d, 0, 10), nullptr) << "an empty one takes the memory of the full one";
    EXPECT_EQ(httpd_session_size(c), -1);
    EXPECT_EQ(httpd_servlets.session_used, 28u);
    EXPECT_EQ(httpd_session_destroy(d), 0);
    EXPECT_EQ(httpd_servlets.session_used, 0u);
    EXPECT_EQ(httpd_session_create(c, 0xffffffffu, 10), nullptr) << "no wrap of the count";
}

// Sixteen anonymous visitors of 96 bytes fill the memory; the seventeenth
// gets one, in the memory of the first.
TEST_F(SessionTest, TheSeventeenthSessionOf96BytesTakesTheFirstOnesMemory) {
    std::vector<httpd_conn *> c;
    for (int i = 0; i < 17; i++) {
        c.push_back(conn());
        ASSERT_NE(httpd_session_create(c[i], 96, 10), nullptr) << i;
        EXPECT_EQ(httpd_session_count(), i < 16 ? i + 1u : 16u) << i;
    }
    EXPECT_EQ(httpd_servlets.session_used, 16u * 124u);
    EXPECT_EQ(httpd_session_size(c[0]), -1);
    for (int i = 1; i < 17; i++) EXPECT_EQ(httpd_session_size(c[i]), 96) << i;
}

// The memory of the session unused longest goes first: creation and
// httpd_session_data are uses; attaching, the size and failed attempts are
// not.  A large newcomer takes as many as it needs, in that order.
TEST_F(SessionTest, TheSessionsUnusedLongestGiveUpTheirMemory) {
    std::vector<httpd_conn *> c = numbered_sessions(4, 4);
    EXPECT_EQ(live_order(), "1 2 3 4");
    ASSERT_NE(httpd_session_data(c[1]), nullptr);
    EXPECT_EQ(live_order(), "1 3 4 2") << "2 was used";

    httpd_conn *a = conn();
    set_query(a, {"sid=" + id_text(1)});
    ASSERT_EQ(httpd_attach_session(a), 0);
    EXPECT_EQ(httpd_session_size(a), 100);
    EXPECT_EQ(live_order(), "1 3 4 2") << "attaching and the size are no use";

    httpd_test.sid_random = failing_random;
    EXPECT_EQ(httpd_session_create(conn(), 100, 10), nullptr) << "no random bits, no session";
    EXPECT_EQ(live_order(), "1 3 4 2") << "a failed creation takes nothing";

    ASSERT_TRUE(ts::session_with_number(conn(), 5, 100));
    EXPECT_EQ(live_order(), "3 4 2 5");
    EXPECT_EQ(httpd_session_size(a), -1) << "1 has ended for its attached request too";
    EXPECT_EQ(httpd_session_size(c[0]), -1);
    set_query(a, {"sid=" + id_text(1)});
    EXPECT_EQ(httpd_attach_session(a), -1) << "its id is of no session now";

    ASSERT_NE(httpd_session_data(c[2]), nullptr);
    EXPECT_EQ(live_order(), "4 2 5 3");
    httpd_conn *big = conn();
    scripted_ids = {id_of_number(6)};
    httpd_test.sid_random = ts::scripted_sid_random;
    ASSERT_NE(httpd_session_create(big, 2 * 128 + 100, 10), nullptr) << "needs three places";
    EXPECT_EQ(live_order(), "3 6");
    EXPECT_EQ(httpd_servlets.session_used, 128u + 3 * 128u);
    EXPECT_EQ(httpd_session_count(), 2u);
    EXPECT_EQ(httpd_session_size(c[2]), 100);
}

TEST_F(SessionTest, ANewSessionReplacesTheAttachedOne) {
    httpd_conn *c = conn();
    ASSERT_NE(httpd_session_create(c, 8, 10), nullptr);
    httpd_session *first = S(c);
    ASSERT_NE(httpd_session_create(c, 16, 10), nullptr);
    EXPECT_NE(S(c), first);
    EXPECT_EQ(httpd_session_count(), 2u) << "the old one stays until it expires";
    EXPECT_EQ(httpd_session_size(c), 16);
}

TEST_F(SessionTest, DataAndDestroyNeedASession) {
    httpd_conn *c = conn();
    EXPECT_EQ(httpd_session_data(c), nullptr);
    EXPECT_EQ(httpd_session_data(nullptr), nullptr);
    EXPECT_EQ(httpd_session_size(c), -1);
    EXPECT_EQ(httpd_session_size(nullptr), -1);
    EXPECT_EQ(httpd_session_destroy(c), -1);
    EXPECT_EQ(httpd_session_destroy(nullptr), -1);
}

struct attach_row {
    std::vector<std::string> query; // "@" stands for the live id's text
    int result;
    bool attached;
    const char *note;
};

// An id is exactly 32 lower-case hexadecimal digits; any other value is no
// id, and the servlet runs without a session.
TEST_F(SessionTest, AttachTable) {
    httpd_conn *maker = conn();
    ASSERT_TRUE(ts::session_with_number(maker, 0xabcdef09u));
    httpd_session *live = S(maker);
    const std::string id = text_of(live);
    ASSERT_EQ(id, std::string(24, '0') + "abcdef09");
    std::string upper = id, other = id;
    for (char &ch : upper) ch = (char)toupper((unsigned char)ch);
    other[31] = '8';
    const attach_row rows[] = {
        {{"sid=@"}, 0, true, "the id"},
        {{"SID=@"}, 0, true, "the parameter's name in upper case"},
        {{"sidx=@"}, 0, true, "only three characters of the name compared"},
        {{"a=1", "sid=@"}, 0, true, "later entry"},
        {{"sid=" + other}, -1, false, "id of no live session"},
        {{"sid=" + std::string(32, 'f')}, -1, false, "all digits f, no live session"},
        {{"sid=" + upper}, 0, false, "digits in upper case are no id"},
        {{"sid=" + id.substr(0, 31)}, 0, false, "31 digits"},
        {{"sid=" + id + "0"}, 0, false, "33 digits"},
        {{"sid=@&x"}, 0, false, "the id with more behind it"},
        {{"sid= " + id.substr(1)}, 0, false, "a space in place of a digit"},
        {{"sid=" + id.substr(0, 30) + "0g"}, 0, false, "a letter beyond f"},
        {{"sid=abcdef09"}, 0, false, "eight digits, the short form"},
        {{"sid=xyz"}, 0, false, "not a hexadecimal number"},
        {{"sid"}, 0, false, "no '='"},
        {{"sid="}, 0, false, "empty value"},
        {{"sidekick", "sid=@"}, 0, false, "the first entry beginning with sid ends the search"},
        {{}, 0, false, "no query"},
    };
    for (const auto &r : rows) {
        std::vector<std::string> q;
        for (auto e : r.query) {
            size_t at = e.find('@');
            if (at != std::string::npos) e.replace(at, 1, id);
            q.push_back(e);
        }
        httpd_conn *c = conn();
        set_query(c, q);
        EXPECT_EQ(httpd_attach_session(c), r.result) << r.note;
        EXPECT_EQ(S(c), r.attached ? live : nullptr) << r.note;
    }
}

TEST_F(SessionTest, AttachingDoesNotRestartTheTimeOut) {
    plat_ticks_set(100);
    httpd_conn *c = conn();
    ASSERT_NE(httpd_session_create(c, 4, 60), nullptr);
    httpd_conn *later = conn();
    set_query(later, {"sid=" + text_of(S(c))});
    plat_ticks_set(500);
    ASSERT_EQ(httpd_attach_session(later), 0);
    EXPECT_EQ(S(later)->start_tick, 100u);
    httpd_session_data(later);
    EXPECT_EQ(S(later)->start_tick, 500u);
}

// Time-out 120 s, starting close to the wrap of the tick counter.
TEST_F(SessionTest, ExpiryFollowsTheTicks) {
    const uint32_t base = 0xfffff000u;
    plat_ticks_set(base);
    httpd_conn *idle = conn(), *used = conn();
    ASSERT_NE(httpd_session_create(idle, 4, 120), nullptr);
    ASSERT_NE(httpd_session_create(used, 4, 120), nullptr);
    EXPECT_EQ(S(idle)->timeout_ticks, 12000u);

    plat_ticks_set(base + 11000);
    ASSERT_NE(httpd_session_data(used), nullptr);
    plat_ticks_set(base + 11999);
    httpd_expire_sessions();
    EXPECT_EQ(httpd_session_count(), 2u);
    plat_ticks_set(base + 12000);
    httpd_expire_sessions();
    EXPECT_EQ(httpd_session_count(), 1u);
    EXPECT_EQ(S(idle), nullptr) << "the ended session is gone from its connection";
    EXPECT_NE(S(used), nullptr) << "kept alive by httpd_session_data";
    plat_ticks_set(base + 11000 + 11999);
    httpd_expire_sessions();
    EXPECT_EQ(httpd_session_count(), 1u);
    plat_ticks_set(base + 11000 + 12000);
    httpd_expire_sessions();
    EXPECT_EQ(httpd_session_count(), 0u);
    EXPECT_EQ(S(used), nullptr);
    EXPECT_EQ(httpd_servlets.session_used, 0u);
}

// A time-out too long for signed tick differences would otherwise wrap and
// end the session at once.
TEST_F(SessionTest, HugeTimeOutIsBounded) {
    plat_ticks_set(0);
    httpd_conn *c = conn();
    ASSERT_NE(httpd_session_create(c, 4, 0xffffffffu), nullptr);
    EXPECT_EQ(S(c)->timeout_ticks, 0x7fffffffu);
    plat_ticks_set(1000000);
    httpd_expire_sessions();
    EXPECT_EQ(httpd_session_count(), 1u);
}

// Connections hold a table entry and a serial, never the session itself:
// once it has ended every holder finds none, also when a new session has
// taken its entry.  No connection list is walked for it.
TEST_F(SessionTest, AnEndedSessionIsGoneForEveryConnection) {
    httpd_conn *owner = conn(), *a = conn(), *b = conn();
    ASSERT_NE(httpd_session_create(owner, 4, 60), nullptr);
    a->session = b->session = owner->session;
    httpd_conn *unrelated = conn();
    ASSERT_NE(httpd_session_create(unrelated, 4, 60), nullptr);
    httpd_session *kept = S(unrelated);

    EXPECT_EQ(httpd_session_destroy(a), 0);
    EXPECT_EQ(S(a), nullptr);
    EXPECT_EQ(httpd_session_destroy(b), -1) << "the pending request sees no session";
    EXPECT_EQ(httpd_session_size(owner), -1);
    EXPECT_EQ(httpd_session_data(owner), nullptr);
    EXPECT_EQ(S(unrelated), kept);

    httpd_conn *next = conn();
    uint32_t freed_slot = b->session.slot;
    ASSERT_NE(httpd_session_create(next, 8, 60), nullptr);
    EXPECT_EQ(next->session.slot, freed_slot) << "the new session has the freed entry";
    EXPECT_EQ(httpd_session_size(b), -1) << "and the old holders still find none";
    EXPECT_EQ(httpd_session_size(next), 8);

    httpd_conn *d = conn();
    d->session = unrelated->session;
    httpd_free_all_sessions();
    EXPECT_EQ(S(d), nullptr);
    EXPECT_EQ(S(unrelated), nullptr);
    EXPECT_EQ(S(next), nullptr);
}

// More sessions than the table had entries: it grows, and every session is
// found again by its id and reached by its connection.
TEST_F(SessionTest, TheTableGrowsWithTheSessions) {
    std::vector<httpd_conn *> c = numbered_sessions(100, 100);
    EXPECT_GE(httpd_servlets.session_slot_count, 100u);
    for (int i = 0; i < 100; i += 2) ASSERT_EQ(httpd_session_destroy(c[i]), 0);
    for (int i = 1; i < 100; i += 2) {
        EXPECT_EQ(httpd_session_size(c[i]), 100) << i;
        httpd_conn *r = conn();
        set_query(r, {"sid=" + id_text((uint32_t)i + 1)});
        EXPECT_EQ(httpd_attach_session(r), 0) << i;
        EXPECT_EQ(S(r), S(c[i])) << i;
    }
}

// ----------------------------------------------------------------- ids ----

TEST_F(SessionTest, IdsAre128BitsOfTheRandomSource) {
    EXPECT_EQ(httpd_test.sid_random, plat_random) << "the system's source unless a test replaced it";
    ts::session_id want = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                           0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    scripted_ids = {want};
    httpd_test.sid_random = ts::scripted_sid_random; // fails for anything but 16 bytes
    httpd_conn *c = conn();
    ASSERT_NE(httpd_session_create(c, 1, 10), nullptr);
    EXPECT_EQ(memcmp(S(c)->id, want.data(), SESSION_ID_BYTES), 0);
    EXPECT_EQ(text_of(S(c)), "0123456789abcdeffedcba9876543210");
    EXPECT_TRUE(scripted_ids.empty());
}

// From the system's source: distinct, and every bit of the 128 varies.
TEST_F(SessionTest, IdsOfTheSystemSourceDiffer) {
    httpd_servlet_layer_init(32768, 1u << 20);
    std::set<std::string> seen;
    int ones[SESSION_ID_BYTES * 8] = {};
    const int n = 400;
    for (int i = 0; i < n; i++) {
        httpd_conn *c = conn();
        ASSERT_NE(httpd_session_create(c, 1, 10), nullptr);
        seen.insert(text_of(S(c)));
        for (int b = 0; b < SESSION_ID_BYTES * 8; b++) ones[b] += S(c)->id[b / 8] >> (b % 8) & 1;
    }
    EXPECT_EQ(seen.size(), (size_t)n);
    // In 400 fair draws a bit is set 200 times, give or take 10; outside
    // 120 to 280 by a chance below 1e-12 for all 128 together.
    for (int b = 0; b < SESSION_ID_BYTES * 8; b++) {
        EXPECT_GT(ones[b], 120) << "bit " << b;
        EXPECT_LT(ones[b], 280) << "bit " << b;
    }
}

TEST_F(SessionTest, WithoutRandomBitsThereIsNoSession) {
    httpd_test.sid_random = failing_random;
    httpd_conn *c = conn();
    EXPECT_EQ(httpd_session_create(c, 1, 10), nullptr);
    EXPECT_EQ(httpd_session_count(), 0u);
    EXPECT_EQ(httpd_servlets.session_used, 0u);
    uint8_t id[SESSION_ID_BYTES];
    EXPECT_EQ(httpd_make_session_id(id), -1);
}

TEST_F(SessionTest, AClashingIdIsDrawnAgain) {
    scripted_ids = {id_of_number(5), id_of_number(5), id_of_number(5), id_of_number(7)};
    httpd_test.sid_random = ts::scripted_sid_random;
    httpd_conn *c = conn();
    ASSERT_NE(httpd_session_create(c, 1, 10), nullptr);
    ASSERT_NE(httpd_session_create(c, 1, 10), nullptr);
    EXPECT_EQ(text_of(S(c)), id_text(7));
    EXPECT_TRUE(scripted_ids.empty());
    // A source that keeps repeating itself is given up after four draws.
    scripted_ids = {id_of_number(5), id_of_number(5), id_of_number(5), id_of_number(5), id_of_number(9)};
    EXPECT_EQ(httpd_session_create(c, 1, 10), nullptr);
    EXPECT_EQ(scripted_ids.size(), 1u);
    EXPECT_EQ(httpd_session_count(), 2u);
}

} // namespace
