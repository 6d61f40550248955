// Request bodies on the servlet side: the pool of body buffers, what a
// servlet's body limit makes of a request (read whole, streamed, refused),
// and the calls that give the servlet its body: the whole bytes and form
// items, the streamed pieces, the multipart events and the request's store.
// The engine fills the buffers (httpd/body_read.cpp); nothing here reads a socket.
#include <cstdlib>
#include <cstring>

#include "platform/text.h"
#include "servlet/form.h"
#include "servlet/servlet.h"

// ------------------------------------------------------------- the pool ----

// A buffer from the pool, or a new one while fewer than HTTPD_BODY_BUFFERS
// exist; null when every one is in use.
static httpd_body *take_buffer(void) {
    if (httpd_body *b = httpd_servlets.body_pool) {
        httpd_servlets.body_pool = b->next;
        return b;
    }
    if (httpd_servlets.body_buffers >= HTTPD_BODY_BUFFERS) return nullptr;
    httpd_body *b = (httpd_body *)malloc(sizeof *b);
    if (b) httpd_servlets.body_buffers++;
    return b;
}

void httpd_body_free_pool(void) {
    while (httpd_body *b = httpd_servlets.body_pool) {
        httpd_servlets.body_pool = b->next;
        free(b);
        httpd_servlets.body_buffers--;
    }
}

// ------------------------------------------------------------- limits ----

int32_t httpd_set_servlet_body_limit(servlet_fn handler, uint64_t bytes) {
    if (!handler || !httpd_servlets.registry_lock) return -1;
    plat_sem_wait(httpd_servlets.registry_lock);
    int32_t result = -1;
    int free_entry = -1;
    for (int i = 0; i < (int)HTTPD_BODY_LIMITS; i++) {
        auto &e = httpd_servlets.body_limits[i];
        if (e.handler == handler) {
            if (bytes == 0)
                e.handler = nullptr;
            else
                e.limit = bytes;
            result = 0;
            break;
        }
        if (!e.handler && free_entry < 0) free_entry = i;
    }
    if (result != 0 && bytes == 0) result = 0; // none to drop
    if (result != 0 && free_entry >= 0) {
        httpd_servlets.body_limits[free_entry].handler = handler;
        httpd_servlets.body_limits[free_entry].limit = bytes;
        result = 0;
    }
    plat_sem_release(httpd_servlets.registry_lock);
    return result;
}

// The handler's own limit, else the global one; the caller holds
// registry_lock.
static uint64_t limit_of(servlet_fn handler) {
    for (const auto &e : httpd_servlets.body_limits)
        if (e.handler == handler) return e.limit;
    return httpd_servlets.body_limit;
}

// ------------------------------------------------------ reading a body ----

enum : uint32_t {
    BODY_METHODS = HTTPD_METHOD_POST | HTTPD_METHOD_PUT | HTTPD_METHOD_PATCH | HTTPD_METHOD_DELETE,
};

int32_t httpd_body_begin(httpd_conn *c, const httpd_servlet *s) {
    if (!(s->methods & BODY_METHODS) || c->method <= METHOD_HEAD) return BODY_NOT_READ;
    // HTTP/1.0 has no chunked body, and a request's body cannot run to the
    // connection's end: such a method without a length has none that can
    // be found.
    bool wants_length = c->method == METHOD_POST || c->method == METHOD_PUT || c->method == METHOD_PATCH;
    if (c->minor_version == 0 && wants_length && !c->length_seen) return ROW_411_LENGTH_REQUIRED;
    if (c->body_framing == BODY_CODING) return ROW_501_NOT_IMPLEMENTED;
    if (c->body_framing == BODY_NONE) return BODY_NOT_READ;
    uint64_t limit = limit_of(s->handler);
    if (c->body_framing == BODY_LENGTH && c->req_content_length > limit) return ROW_413_TOO_LARGE;
    httpd_body *b = take_buffer();
    if (!b) return ROW_503_UNAVAILABLE;
    b->next = nullptr;
    b->limit = limit;
    b->received = 0;
    b->left = c->body_framing == BODY_LENGTH ? c->req_content_length : 0;
    b->len = b->given = b->form_len = 0;
    b->stream = limit > HTTPD_BODY_WHOLE_MAX;
    b->ended = b->waiting = b->ran = b->answered = b->gone = b->parts = 0;
    b->rate_began = b->rate_sec = 0;
    memset(b->store, 0, sizeof b->store);
    c->body = b;
    c->body_avail = 0;
    // The body is going to be read: the connection may serve a next request.
    c->keep_alive = c->body_keep;
    c->body_unread = 0;
    return BODY_READ;
}

bool httpd_body_runnable(const httpd_conn *c) {
    const httpd_body *b = c->body;
    if (!b || b->ended) return true;
    return b->stream && (!b->waiting || c->body_avail > 0);
}

// The value of the first kept header line named `name`, or null.
static const char *kept_header(const httpd_conn *c, const char *name) {
    for (uint32_t at = 0; at < c->head_used;) {
        const char *n = c->head_store + at;
        const char *v = n + strlen(n) + 1;
        if (plat_strcasecmp(n, name) == 0) return v;
        at = (uint32_t)(v + strlen(v) + 1 - c->head_store);
    }
    return nullptr;
}

// Whether a Content-Type value names `type`, parameters after it allowed.
static bool type_is(const char *value, const char *type) {
    size_t n = strlen(type);
    if (!value || plat_strncasecmp(value, type, n) != 0) return false;
    return value[n] == 0 || value[n] == ';' || value[n] == ' ';
}

int32_t httpd_body_whole(httpd_conn *c) {
    httpd_body *b = c->body;
    if (!type_is(kept_header(c, "Content-Type"), "application/x-www-form-urlencoded")) return -1;
    httpd_form f;
    httpd_form_init(&f, b->form, BODY_FORM_SPACE);
    int32_t r = httpd_form_take(&f, b->data, b->len);
    if (r == HTTPD_FORM_OK) r = httpd_form_end(&f);
    if (r != HTTPD_FORM_OK) return ROW_400_BAD_REQUEST;
    b->form_len = f.fill + 1;
    return -1;
}

void httpd_body_release(httpd_conn *c) {
    httpd_body *b = c->body;
    if (!b) return;
    if (b->stream && b->ran && !b->answered && c->servlet && httpd_servlets.registry_lock) {
        // Its last run: the request ends without an answer, and what the
        // servlet holds for it is freed now.  Its result is ignored.
        b->gone = 1;
        plat_sem_wait(httpd_servlets.registry_lock);
        c->servlet->handler(c);
        plat_sem_release(httpd_servlets.registry_lock);
    }
    c->body = nullptr;
    c->body_avail = 0;
    b->next = httpd_servlets.body_pool;
    httpd_servlets.body_pool = b;
}

// ------------------------------------------------ the servlet's calls ----

// A servlet is running for the request, before its response.
static bool in_servlet(const httpd_conn *c) { return c && c->servlet && c->state == CONN_RECEIVING; }

int64_t httpd_body_length(httpd_conn *c) {
    if (!in_servlet(c)) return 0;
    if (c->body_framing == BODY_CHUNKED) return -1;
    return c->body_framing == BODY_LENGTH ? (int64_t)c->req_content_length : 0;
}

uint64_t httpd_body_received(httpd_conn *c) { return in_servlet(c) && c->body ? c->body->received : 0; }

const uint8_t *httpd_get_body(httpd_conn *c, uint32_t *len) {
    if (len) *len = 0;
    if (!in_servlet(c) || !c->body || c->body->stream || !len) return nullptr;
    *len = c->body->len;
    return c->body->data;
}

// The body bytes there now, not yet given: a whole body's rest, or the
// streamed bytes in the receive buffer.
static const uint8_t *bytes_there(httpd_conn *c, uint32_t *n) {
    httpd_body *b = c->body;
    if (!b->stream) {
        *n = b->len - b->given;
        return b->data + b->given;
    }
    *n = c->body_avail;
    return c->recv_buf + c->recv_pos;
}

static void bytes_taken(httpd_conn *c, uint32_t n) {
    httpd_body *b = c->body;
    if (!b->stream) {
        b->given += n;
        return;
    }
    c->recv_pos += n;
    c->body_avail -= n;
}

int32_t httpd_body_read(httpd_conn *c, const uint8_t **data, uint32_t *len, uint32_t max) {
    if (!in_servlet(c) || !data || !len) return -1;
    *data = nullptr;
    *len = 0;
    httpd_body *b = c->body;
    if (!b) return HTTPD_BODY_END;
    if (b->gone) return HTTPD_BODY_GONE;
    uint32_t n;
    const uint8_t *p = bytes_there(c, &n);
    if (n == 0) return b->ended ? (int32_t)HTTPD_BODY_END : (int32_t)HTTPD_LATER;
    if (max && n > max) n = max;
    bytes_taken(c, n);
    *data = p;
    *len = n;
    return HTTPD_BODY_PIECE;
}

enum : uint8_t { PARTS_NEW = 0, PARTS_ON = 1, PARTS_CLOSED = 2, PARTS_GIVEN = 3, PARTS_BROKEN = 4 };

int32_t httpd_next_part(httpd_conn *c, httpd_part *part) {
    if (!in_servlet(c) || !part) return -1;
    part->data = nullptr;
    part->len = 0;
    httpd_body *b = c->body;
    if (!b) return HTTPD_BODY_BROKEN;
    if (b->gone) return HTTPD_BODY_GONE;
    httpd_multipart *m = &b->multipart;
    if (b->parts == PARTS_NEW) {
        const char *type = kept_header(c, "Content-Type");
        b->parts = type && httpd_multipart_init(m, type) == 0 ? PARTS_ON : PARTS_BROKEN;
    }
    for (;;) {
        if (b->parts == PARTS_BROKEN) return HTTPD_BODY_BROKEN;
        if (b->parts == PARTS_GIVEN) return HTTPD_BODY_END;
        uint32_t n;
        const uint8_t *p = bytes_there(c, &n);
        if (b->parts == PARTS_CLOSED) {
            // The epilogue is dropped; the parts are done once the body is.
            bytes_taken(c, n);
            if (!b->ended) return HTTPD_LATER;
            b->parts = PARTS_GIVEN;
            return HTTPD_PARTS_DONE;
        }
        uint32_t used;
        const uint8_t *d;
        uint32_t dl;
        int32_t r = httpd_multipart_take(m, p, n, &used, &d, &dl);
        bytes_taken(c, used);
        switch (r) {
        case HTTPD_MULTIPART_PART:
            part->name = m->name;
            part->filename = m->filename;
            part->type = m->type;
            part->has_filename = m->has_filename;
            return HTTPD_PART_BEGIN;
        case HTTPD_MULTIPART_DATA:
            part->data = d;
            part->len = dl;
            return HTTPD_PART_DATA;
        case HTTPD_MULTIPART_PART_END: return HTTPD_PART_END;
        case HTTPD_MULTIPART_DONE: b->parts = PARTS_CLOSED; continue;
        case HTTPD_MULTIPART_MORE:
            if (!b->ended) return HTTPD_LATER;
            b->parts = httpd_multipart_finish(m) == HTTPD_MULTIPART_DONE ? PARTS_CLOSED : PARTS_BROKEN;
            continue;
        default: b->parts = PARTS_BROKEN; continue;
        }
    }
}

void *httpd_request_store(httpd_conn *c, uint32_t size) {
    if (!in_servlet(c) || !c->body || size > HTTPD_BODY_STORE_MAX) return nullptr;
    return c->body->store;
}

const char *httpd_body_form_items(const httpd_conn *c) {
    const httpd_body *b = c->body;
    return b && !b->stream && b->form_len ? b->form : nullptr;
}
