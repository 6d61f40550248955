// Request reception: the receive buffer with its compaction and the pause
// of reading while a full buffer waits for a response to finish, the
// pipeline of requests that are answered in turn, the half-closed client,
// and the one place where the parser's results become answers.
#include <cstring>

#include "httpd/engine.h"
#include "ramdrive/fs.h"
#include "servlet/servlet.h"

// ------------------------------------------------------------- receiving --

// One receive into the buffer behind the bytes held.  Unread bytes move to
// the front when there is no room behind them.  A full buffer is not read
// into: update_reading takes the socket out of the read set meanwhile.
static void take_bytes(httpd_conn *c) {
    c->readable = 0;
    if (c->peer_done) return;
    if (c->recv_pos == c->recv_len) {
        c->recv_pos = c->recv_len = 0;
    } else if (c->recv_len == HTTPD_BUF_SIZE && c->recv_pos > 0) {
        memmove(c->recv_buf, c->recv_buf + c->recv_pos, c->recv_len - c->recv_pos);
        c->recv_len -= c->recv_pos;
        c->recv_pos = 0;
    }
    if (c->recv_len == HTTPD_BUF_SIZE) return;
    c->last_active = plat_ticks();
    int n = net_recv(c->sock, c->recv_buf + c->recv_len, (int)(HTTPD_BUF_SIZE - c->recv_len));
    if (n < 0 && net_last_error() == NET_EWOULDBLOCK) return; // nothing after all
    if (n == 0 && !(c->servlet && c->state == CONN_RECEIVING && !list_linked(&c->wait_link))) {
        // The client has finished sending; it may still wait for the answers
        // to what it sent (an HTTP/1.0 client that half-closes, a request
        // that waits for output blocks or a file handle).  Its socket leaves
        // the read set, as it would report readable for ever.  A servlet
        // that holds what it wanted and still defers its page is given up
        // instead (below), so that its blocks go to the next request.
        c->peer_done = 1;
        httpd_read_set_remove(c->sock);
        return;
    }
    if (n <= 0) {
        httpd_conn_close(c);
        return;
    }
    c->recv_len += (uint32_t)n;
}

// After the buffered bytes were parsed: a client that has finished sending
// and is owed nothing gets nothing more (what is left is an unfinished
// request, which can never be completed); otherwise the socket is read
// while the buffer has room.
static void update_reading(httpd_conn *c) {
    if (c->recv_pos == c->recv_len) c->recv_pos = c->recv_len = 0;
    if (c->peer_done) {
        if (!httpd_response_owed(c)) httpd_conn_close(c);
        return;
    }
    bool full = c->recv_len - c->recv_pos == HTTPD_BUF_SIZE;
    if (full && !c->read_paused) {
        httpd_read_set_remove(c->sock);
        c->read_paused = 1;
    } else if (!full && c->read_paused) {
        httpd_read_set_add(c->sock);
        c->read_paused = 0;
    }
}

// -------------------------------------------------------------- requests ---

static void answer_request(httpd_conn *c);
static void act(httpd_conn *c, httpd_step step);

// ------------------------------------------------------------------ bodies --
// A body is taken from the receive buffer as it arrives, after every
// receive, and its servlet runs when the servlet layer says it may: a whole
// body once it has ended, a streamed one whenever bytes of it are there.

// The body bytes buffered now are taken; a refusal is answered (its row
// closes the connection), else the servlet runs if it may.
static void body_arrived(httpd_conn *c) {
    int32_t row = httpd_body_take(c);
    if (row >= 0) {
        c->resp_headers_len = 0; // the servlet's lines are not the refusal's
        httpd_answer_status(c, row);
        return;
    }
    httpd_serve_servlet(c);
}

// The servlet layer admitted the body: its client is asked for it when it
// waits to be, and what arrived with the header is taken.
static void read_body(httpd_conn *c) {
    if (c->expect_continue) {
        c->expect_continue = 0;
        if (httpd_send_header(c, ROW_100_CONTINUE) != 0) return;
    }
    httpd_body_start(c);
    body_arrived(c);
}

// The one place where the parser's results become answers: a refused
// request gets its status row (every such row closes the connection), a
// complete header its response.
static void answer_parse(httpd_conn *c, int32_t result, int32_t row) {
    if (result == PARSE_ERROR) {
        httpd_answer_status(c, row);
        return;
    }
    // The body of another method is asked for once its servlet takes it.
    if (c->expect_continue && c->method <= METHOD_HEAD) {
        c->expect_continue = 0;
        if (httpd_send_header(c, ROW_100_CONTINUE) != 0) return;
    }
    c->link[0] = 0; // its bytes held the header's lines until now
    answer_request(c);
}

// What the engine does on one step of a servlet.
static void act(httpd_conn *c, httpd_step step) {
    switch (step.kind) {
    case STEP_PAGE:
        if (!c->content_type) c->content_type = httpd_type_html; // unless the servlet set one
        httpd_send_resource(c);
        return;
    case STEP_STATUS: httpd_answer_status(c, step.row); return;
    case STEP_WAIT_OUTPUT:
        // Handed back by httpd_take_ready once its blocks are there; until
        // then the loop has nothing to do for it.
        httpd_write_set_remove(c->sock);
        return;
    case STEP_AGAIN:
        // The next wait is the short one (0.1 s), and each pass runs the
        // servlet again until it answers.  Its socket stays out of the write
        // set: a writable socket would end every wait at once, and the loop
        // would spin while the servlet waits.
        httpd_write_set_remove(c->sock);
        httpd_engine.servlet_again = true;
        return;
    case STEP_READ_BODY: read_body(c); return;
    case STEP_WAIT_BODY:
        // The receive that brings more of the body runs it again.
        httpd_write_set_remove(c->sock);
        return;
    default: return;
    }
}

// The response to a request: a servlet's, a file's, the 404 page, or 501
// for a method beyond GET and HEAD that no servlet takes.  A
// file whose handle cannot be had now waits in file_queue until a handle is
// free or the idle sweep ends the wait.
static void answer_request(httpd_conn *c) {
    httpd_step step = httpd_servlet_step(c);
    if (step.kind != STEP_NONE) {
        list_remove(&c->file_link);
        act(c, step);
        return;
    }
    if (c->method > METHOD_HEAD) {
        // Files take GET and HEAD alone.
        list_remove(&c->file_link);
        httpd_answer_status(c, ROW_501_NOT_IMPLEMENTED);
        return;
    }
    int r = httpd_resolve(c, FS_READ_ONLY, &c->resp_length);
    if (r == -2) {
        if (!conn_waits_for_file(c)) list_append(&httpd_engine.file_queue, &c->file_link);
        return;
    }
    list_remove(&c->file_link);
    if (r == -3) {
        // A folder: to its name with the slash, unless that is too long to say.
        httpd_answer_status(c, c->resp_folder ? ROW_301_MOVED : ROW_414_URI_TOO_LARGE);
        return;
    }
    if (r != 0) {
        httpd_answer_status(c, ROW_404_NOT_FOUND);
        return;
    }
    httpd_content_type(c);
    httpd_send_file(c);
}

void httpd_serve_servlet(httpd_conn *c) {
    if (!httpd_body_runnable(c)) return; // its body is awaited
    act(c, httpd_servlet_step(c));
    // A streaming servlet that took bytes made room in the receive buffer.
    if (c->sock >= 0 && c->body) update_reading(c);
}

void httpd_resume_files(void) {
    while (!list_empty(&httpd_engine.file_queue)) {
        httpd_conn *c = HTTPD_CONTAINER_OF(httpd_engine.file_queue.next, httpd_conn, file_link);
        answer_request(c);
        if (httpd_engine.file_queue.next == &c->file_link) return; // still no handle
        httpd_read_on(c);
    }
}

// One receive when the socket was reported readable, then the buffered
// requests in turn while no response is owed.  Bytes that arrive while one
// is owed wait in the buffer, in order, however many requests they hold.  A
// request that ends in here (its response complete at once) lets the loop
// go on to its successor, so a long pipelined burst cannot deepen the stack.
void httpd_receive(httpd_conn *c) {
    if (c->readable) take_bytes(c);
    if (c->sock >= 0 && httpd_body_reading(c)) body_arrived(c);
    while (c->sock >= 0 && !httpd_response_owed(c) && c->recv_pos < c->recv_len) {
        if (!c->head_started) {
            c->head_started = 1;
            c->head_since = plat_ticks();
        }
        uint32_t used;
        int32_t row;
        int32_t r = httpd_parse(c, c->recv_buf + c->recv_pos, c->recv_len - c->recv_pos, &used, &row);
        c->recv_pos += used;
        if (r == PARSE_MORE) break;
        answer_parse(c, r, row);
    }
    if (c->sock >= 0) update_reading(c);
}

void httpd_read_on(httpd_conn *c) {
    if (c->sock >= 0 && !httpd_response_owed(c)) httpd_receive(c);
}
