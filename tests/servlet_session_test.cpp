// Sessions without sockets: the memory limit, attaching by "sid", expiry
// driven through plat_ticks, the end of a session for every connection that
// refers to it, and the id generator with and without the random source.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "servlet/servlet.h"

namespace {

std::deque<uint32_t> scripted_ids; // what the replaced random source hands out

int scripted_random(void *buf, size_t len) {
    if (scripted_ids.empty() || len != sizeof(uint32_t)) return -1;
    memcpy(buf, &scripted_ids.front(), len);
    scripted_ids.pop_front();
    return 0;
}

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
        httpd_sid_random = plat_random;
        scripted_ids.clear();
        plat_ticks_set(saved_ticks);
    }
    // A connection record in conn_list, as an active connection is.
    httpd_conn *conn() {
        httpd_conn *c = new httpd_conn{};
        c->sock = -1;
        httpd_conn_reset(c);
        list_append(&httpd_engine.conn_list, &c->node);
        conns.push_back(c);
        return c;
    }
    static void set_query(httpd_conn *c, const std::vector<std::string> &entries) {
        std::string q;
        for (auto &e : entries) q += e + '\0';
        q += '\0';
        memcpy(c->query, q.data(), q.size());
    }
    static std::string hex(uint32_t id) {
        char b[9];
        snprintf(b, sizeof b, "%08x", id);
        return b;
    }
};

TEST_F(SessionTest, CreateSetsUpAZeroedSession) {
    httpd_conn *c = conn();
    plat_ticks_set(777);
    uint8_t *d = (uint8_t *)httpd_session_create(c, 64, 0);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(c->session, nullptr);
    EXPECT_EQ(c->session->timeout_ticks, 30000u) << "0 s means 300 s";
    EXPECT_EQ(c->session->start_tick, 777u);
    EXPECT_EQ(c->session->size, 64u);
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
    EXPECT_EQ(httpd_session_create(conn(), 0, 10), nullptr) << "not even an empty one fits";
    EXPECT_EQ(httpd_session_destroy(c), 0);
    EXPECT_EQ(httpd_servlets.session_used, 0u);
    EXPECT_EQ(httpd_session_create(c, 0xffffffffu, 10), nullptr) << "no wrap of the count";
}

TEST_F(SessionTest, SixteenSessionsOf96BytesFit) {
    httpd_conn *c = conn();
    for (int i = 0; i < 16; i++) ASSERT_NE(httpd_session_create(c, 96, 10), nullptr) << i;
    EXPECT_EQ(httpd_servlets.session_used, 16u * 124u);
    EXPECT_EQ(httpd_session_create(c, 96, 10), nullptr);
    EXPECT_EQ(httpd_session_count(), 16u);
}

TEST_F(SessionTest, ANewSessionReplacesTheAttachedOne) {
    httpd_conn *c = conn();
    ASSERT_NE(httpd_session_create(c, 8, 10), nullptr);
    httpd_session *first = c->session;
    ASSERT_NE(httpd_session_create(c, 16, 10), nullptr);
    EXPECT_NE(c->session, first);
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
    std::vector<std::string> query; // "@" stands for the live id
    int result;
    bool attached;
    const char *note;
};

TEST_F(SessionTest, AttachTable) {
    httpd_conn *maker = conn();
    ASSERT_NE(httpd_session_create(maker, 4, 60), nullptr);
    httpd_session *live = maker->session;
    std::string id = hex(live->id), other = hex(live->id ^ 1);
    const attach_row rows[] = {
        {{"sid=@"}, 0, true, "lower case"},
        {{"SID=@"}, 0, true, "upper case"},
        {{"sidx=@"}, 0, true, "only three characters compared"},
        {{"a=1", "sid=@"}, 0, true, "later entry"},
        {{"sid=" + other}, -1, false, "id of no live session"},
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
        EXPECT_EQ(c->session, r.attached ? live : nullptr) << r.note;
    }
}

TEST_F(SessionTest, AttachingDoesNotRestartTheTimeOut) {
    plat_ticks_set(100);
    httpd_conn *c = conn();
    ASSERT_NE(httpd_session_create(c, 4, 60), nullptr);
    httpd_conn *later = conn();
    set_query(later, {"sid=" + hex(c->session->id)});
    plat_ticks_set(500);
    ASSERT_EQ(httpd_attach_session(later), 0);
    EXPECT_EQ(later->session->start_tick, 100u);
    httpd_session_data(later);
    EXPECT_EQ(later->session->start_tick, 500u);
}

// Time-out 120 s, starting close to the wrap of the tick counter.
TEST_F(SessionTest, ExpiryFollowsTheTicks) {
    const uint32_t base = 0xfffff000u;
    plat_ticks_set(base);
    httpd_conn *idle = conn(), *used = conn();
    ASSERT_NE(httpd_session_create(idle, 4, 120), nullptr);
    ASSERT_NE(httpd_session_create(used, 4, 120), nullptr);
    EXPECT_EQ(idle->session->timeout_ticks, 12000u);

    plat_ticks_set(base + 11000);
    ASSERT_NE(httpd_session_data(used), nullptr);
    plat_ticks_set(base + 11999);
    httpd_expire_sessions();
    EXPECT_EQ(httpd_session_count(), 2u);
    plat_ticks_set(base + 12000);
    httpd_expire_sessions();
    EXPECT_EQ(httpd_session_count(), 1u);
    EXPECT_EQ(idle->session, nullptr) << "the ended session is gone from its connection";
    EXPECT_NE(used->session, nullptr) << "kept alive by httpd_session_data";
    plat_ticks_set(base + 11000 + 11999);
    httpd_expire_sessions();
    EXPECT_EQ(httpd_session_count(), 1u);
    plat_ticks_set(base + 11000 + 12000);
    httpd_expire_sessions();
    EXPECT_EQ(httpd_session_count(), 0u);
    EXPECT_EQ(used->session, nullptr);
    EXPECT_EQ(httpd_servlets.session_used, 0u);
}

// A time-out too long for signed tick differences would otherwise wrap and
// end the session at once.
TEST_F(SessionTest, HugeTimeOutIsBounded) {
    plat_ticks_set(0);
    httpd_conn *c = conn();
    ASSERT_NE(httpd_session_create(c, 4, 0xffffffffu), nullptr);
    EXPECT_EQ(c->session->timeout_ticks, 0x7fffffffu);
    plat_ticks_set(1000000);
    httpd_expire_sessions();
    EXPECT_EQ(httpd_session_count(), 1u);
}

TEST_F(SessionTest, EndingASessionClearsEveryReference) {
    httpd_conn *owner = conn(), *a = conn(), *b = conn();
    ASSERT_NE(httpd_session_create(owner, 4, 60), nullptr);
    httpd_session *s = owner->session;
    a->session = b->session = s;
    httpd_conn *unrelated = conn();
    ASSERT_NE(httpd_session_create(unrelated, 4, 60), nullptr);
    httpd_session *kept = unrelated->session;

    EXPECT_EQ(httpd_session_destroy(a), 0);
    EXPECT_EQ(a->session, nullptr);
    EXPECT_EQ(b->session, nullptr);
    EXPECT_EQ(owner->session, nullptr);
    EXPECT_EQ(unrelated->session, kept);
    EXPECT_EQ(httpd_session_size(b), -1) << "the pending request sees no session";

    httpd_conn *d = conn();
    d->session = kept;
    httpd_free_all_sessions();
    EXPECT_EQ(d->session, nullptr);
    EXPECT_EQ(unrelated->session, nullptr);
}

// ----------------------------------------------------------------- ids ----

TEST_F(SessionTest, IdsOfTheSameTickDiffer) {
    plat_ticks_set(4242);
    for (auto source : {plat_random, failing_random}) {
        httpd_sid_random = source;
        httpd_conn *c = conn();
        ASSERT_NE(httpd_session_create(c, 1, 10), nullptr);
        uint32_t first = c->session->id;
        ASSERT_NE(httpd_session_create(c, 1, 10), nullptr);
        EXPECT_NE(c->session->id, first);
        httpd_free_all_sessions();
    }
}

TEST_F(SessionTest, IdsComeFromTheRandomSource) {
    scripted_ids = {0xdeadbeefu};
    httpd_sid_random = scripted_random;
    httpd_conn *c = conn();
    ASSERT_NE(httpd_session_create(c, 1, 10), nullptr);
    EXPECT_EQ(c->session->id, 0xdeadbeefu);
}

TEST_F(SessionTest, AClashingIdIsDrawnAgain) {
    scripted_ids = {5, 5, 5, 7};
    httpd_sid_random = scripted_random;
    httpd_conn *c = conn();
    ASSERT_NE(httpd_session_create(c, 1, 10), nullptr);
    ASSERT_NE(httpd_session_create(c, 1, 10), nullptr);
    EXPECT_EQ(c->session->id, 7u);
    EXPECT_TRUE(scripted_ids.empty());
}

struct register_row {
    uint16_t a, b;
    uint32_t ticks;
    int stir;
    uint16_t new_a, new_b;
    uint32_t id;
    const char *note;
};

// Results worked out by hand and by an independent model of the registers.
TEST_F(SessionTest, RegisterGeneratorWhenTheRandomSourceFails) {
    const register_row rows[] = {
        {0x0001, 0x0001, 0, 0, 0x0000, 0x8000, 0x80000000u, "even tick: a once, a ends in 00: b twice"},
        {0x1234, 0x5678, 7, 0, 0x048d, 0xab3c, 0xab3c0494u, "odd tick: a twice, the tick added"},
        {0x1234, 0x5678, 0x10007, 1, 0x848d, 0x2b3e, 0x2b3e8494u, "stir adds the masked low tick bits"},
        {0xaaaa, 0x1111, 0, 1, 0xd555, 0x8888, 0x8888d555u, "stir moves a off 0xAAAA"},
        {0xaaa8, 0xaaaa, 2, 1, 0xd555, 0xd554, 0xd554d557u, "stir moves both off 0xAAAA"},
        {0xffff, 0xffff, 0xffff, 0, 0x3fff, 0x7fff, 0x80003ffeu, "the tick carries into the upper half"},
    };
    httpd_sid_random = failing_random;
    for (const auto &r : rows) {
        httpd_servlets.sid_reg_a = r.a;
        httpd_servlets.sid_reg_b = r.b;
        plat_ticks_set(r.ticks);
        EXPECT_EQ(httpd_make_session_id(r.stir), r.id) << r.note;
        EXPECT_EQ(httpd_servlets.sid_reg_a, r.new_a) << r.note;
        EXPECT_EQ(httpd_servlets.sid_reg_b, r.new_b) << r.note;
    }
}

} // namespace
