/* The benchmark's ceiling: the least a server can do per request on this
 * machine.  One epoll loop on one thread, every response precomputed whole
 * (header and body in one buffer) and handed to one send; only what the
 * socket did not take waits for the next writable edge.
 *
 *   ceiling PORTFILE PATH=FILE [PATH=FILE ...]
 *
 * Each FILE (a name without "=") holds a complete response (status line, headers, body) and is
 * the answer to a GET of PATH; any other path gets the first one.  The
 * listening port (on 127.0.0.1, chosen by the system) is written to
 * PORTFILE.  A request with "Connection: close" is answered with that line
 * added after the status line, and closed.
 * Pipelined requests are answered in turn.  Runs until SIGTERM.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

enum { MAX_RESP = 16, MAX_FD = 4096, RECV_MAX = 4096 };

struct resp {
    char path[256];
    char *bytes;
    size_t len;
    struct resp *closing; /* the same with "Connection: close" after the status line */
};

struct conn {
    char in[RECV_MAX];
    size_t in_len;
    const struct resp *out; /* response being sent, or null */
    size_t out_pos;
    int close_after;
};

static struct resp resps[MAX_RESP];
static int nresp;
static struct conn *conns[MAX_FD];
static volatile sig_atomic_t stop;

static void on_term(int sig) {
    (void)sig;
    stop = 1;
}

static int load(const char *arg) {
    const char *eq = strrchr(arg, '='); /* a path may hold "=", the file name not */
    if (!eq || eq - arg >= (long)sizeof resps[0].path || nresp == MAX_RESP) return -1;
    struct resp *r = &resps[nresp];
    memcpy(r->path, arg, (size_t)(eq - arg));
    r->path[eq - arg] = 0;
    int fd = open(eq + 1, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return -1;
    r->len = (size_t)st.st_size;
    r->bytes = malloc(r->len ? r->len : 1);
    if (!r->bytes || read(fd, r->bytes, r->len) != (ssize_t)r->len) return -1;
    close(fd);
    /* The answer to a request that closes its connection tells the client
     * so, as every HTTP/1.1 server does; the line goes after the status. */
    static const char line[] = "Connection: close\r\n";
    char *eol = memmem(r->bytes, r->len, "\r\n", 2);
    struct resp *k = calloc(1, sizeof *k);
    if (!eol || !k || !(k->bytes = malloc(r->len + sizeof line - 1))) return -1;
    size_t head = (size_t)(eol + 2 - r->bytes);
    memcpy(k->bytes, r->bytes, head);
    memcpy(k->bytes + head, line, sizeof line - 1);
    memcpy(k->bytes + head + sizeof line - 1, r->bytes + head, r->len - head);
    k->len = r->len + sizeof line - 1;
    r->closing = k;
    nresp++;
    return 0;
}

static const struct resp *lookup(const char *req, size_t len) {
    const char *sp = memchr(req, ' ', len);
    if (!sp) return &resps[0];
    const char *p = sp + 1;
    const char *end = memchr(p, ' ', len - (size_t)(p - req));
    if (!end) return &resps[0];
    for (int i = 0; i < nresp; i++)
        if (strlen(resps[i].path) == (size_t)(end - p) && memcmp(resps[i].path, p, (size_t)(end - p)) == 0)
            return &resps[i];
    return &resps[0];
}

static void drop(int ep, int fd) {
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
    close(fd);
    free(conns[fd]);
    conns[fd] = NULL;
}

/* Sends what is left of the current response: 1 when it went out whole, 0
 * when the socket is full (the writable edge continues), -1 when dropped. */
static int flush_out(int ep, int fd, struct conn *c) {
    while (c->out) {
        ssize_t n = send(fd, c->out->bytes + c->out_pos, c->out->len - c->out_pos, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN) {
                struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLET, .data.fd = fd};
                epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
                return 0;
            }
            drop(ep, fd);
            return -1;
        }
        c->out_pos += (size_t)n;
        if (c->out_pos == c->out->len) c->out = NULL;
    }
    return 1;
}

/* Answers every complete request in the input, one precomputed send each. */
static void serve(int ep, int fd, struct conn *c) {
    for (;;) {
        if (c->out) return;
        char *end = memmem(c->in, c->in_len, "\r\n\r\n", 4);
        if (!end) {
            if (c->in_len == RECV_MAX) drop(ep, fd);
            return;
        }
        size_t req_len = (size_t)(end + 4 - c->in);
        c->out = lookup(c->in, req_len);
        c->out_pos = 0;
        c->close_after = memmem(c->in, req_len, "Connection: close", 17) != NULL;
        if (c->close_after) c->out = c->out->closing;
        memmove(c->in, c->in + req_len, c->in_len - req_len);
        c->in_len -= req_len;
        int r = flush_out(ep, fd, c);
        if (r <= 0) return;
        if (c->close_after) {
            drop(ep, fd);
            return;
        }
    }
}

/* Edge-triggered: reads until the socket is empty (a receive that comes up
 * short), answering what arrived; stops early while a response waits for
 * the socket, whose writable edge brings the reading back. */
static void read_all(int ep, int fd, struct conn *c) {
    while (conns[fd] && !c->out && c->in_len < RECV_MAX) {
        size_t want = RECV_MAX - c->in_len;
        ssize_t k = recv(fd, c->in + c->in_len, want, 0);
        if (k == 0 || (k < 0 && errno != EAGAIN)) {
            drop(ep, fd);
            return;
        }
        if (k < 0) return;
        c->in_len += (size_t)k;
        serve(ep, fd, c);
        if ((size_t)k < want) return;
    }
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s PORTFILE PATH=FILE [PATH=FILE ...]\n", argv[0]);
        return 2;
    }
    for (int i = 2; i < argc; i++)
        if (load(argv[i]) != 0) {
            fprintf(stderr, "ceiling: cannot load %s\n", argv[i]);
            return 2;
        }
    signal(SIGTERM, on_term);
    signal(SIGPIPE, SIG_IGN);
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t alen = sizeof a;
    if (bind(ls, (struct sockaddr *)&a, sizeof a) != 0 || listen(ls, 1024) != 0 ||
        getsockname(ls, (struct sockaddr *)&a, &alen) != 0) {
        perror("ceiling: listen");
        return 1;
    }
    FILE *pf = fopen(argv[1], "w");
    if (!pf) return 1;
    fprintf(pf, "%d\n", ntohs(a.sin_port));
    fclose(pf);
    int ep = epoll_create1(0);
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = ls};
    epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
    struct epoll_event evs[256];
    while (!stop) {
        int n = epoll_wait(ep, evs, 256, 1000);
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd;
            if (fd == ls) {
                for (;;) {
                    int s = accept4(ls, NULL, NULL, SOCK_NONBLOCK);
                    if (s < 0) break;
                    if (s >= MAX_FD) {
                        close(s);
                        continue;
                    }
                    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    conns[s] = calloc(1, sizeof(struct conn));
                    struct epoll_event e = {.events = EPOLLIN | EPOLLET, .data.fd = s};
                    epoll_ctl(ep, EPOLL_CTL_ADD, s, &e);
                }
                continue;
            }
            struct conn *c = conns[fd];
            if (!c) continue;
            if (evs[i].events & EPOLLOUT) {
                int r = flush_out(ep, fd, c);
                if (r < 0) continue;
                if (r == 1 && c->close_after) {
                    drop(ep, fd);
                    continue;
                }
                serve(ep, fd, c);
                if (!conns[fd]) continue;
            }
            read_all(ep, fd, c);
        }
    }
    return 0;
}
