#!/usr/bin/env python3
"""Real clients against the demo on 127.0.0.1:PORT (the load test's second
half): http.client sending HEAD then GET on one persistent connection, and
two crowds that hold all 48 connection records while newcomers arrive.
Every newcomer must get its whole page within a second.  Bounded in count
and time; prints the figures and exits non-zero on any failure."""
import http.client
import socket
import statistics
import sys
import threading
import time

PORT = int(sys.argv[1])
RECORDS = 48
NEWCOMERS = 20
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("  FAILED:", what)


def get_page(path):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
    conn.request("GET", path)
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, body


def head_then_get():
    for path in ("/index.html", "/counter?c=7"):
        status, page = get_page(path)
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
        ok = True
        for _ in range(3):
            conn.request("HEAD", path)
            r = conn.getresponse()
            ok &= r.status == 200 and r.read() == b"" and r.getheader("Content-Length") == str(len(page))
            conn.request("GET", path)  # RemoteDisconnected here if HEAD had closed
            r = conn.getresponse()
            ok &= r.status == 200 and r.read() == page
        conn.close()
        check(ok and status == 200, "HEAD then GET on one connection: " + path)
    print("  HEAD then GET, three times on one connection, file and servlet: %s"
          % ("ok" if not failures else "FAILED"))


def newcomers(note, page):
    times = []
    for _ in range(NEWCOMERS):
        start = time.monotonic()
        try:
            status, body = get_page("/index.html")
            good = status == 200 and body == page
        except OSError as e:
            good = False
            print("   newcomer:", e)
        took = time.monotonic() - start
        times.append(took)
        check(good and took < 1.0, "%s: newcomer served whole within 1 s (%.3f s)" % (note, took))
    print("  %-44s newcomers: median %.1f ms, slowest %.1f ms"
          % (note, 1000 * statistics.median(times), 1000 * max(times)))


def idle_crowd(page):
    crowd = []
    for _ in range(RECORDS):
        c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
        c.request("GET", "/index.html")
        r = c.getresponse()
        r.read()
        crowd.append(c)  # kept open: an idle keep-alive connection
    newcomers("48 idle keep-alive connections", page)
    for c in crowd:
        c.close()


def trickle_crowd(page):
    crowd = []
    for _ in range(RECORDS):
        s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
        s.sendall(b"GET /index.html HTTP/1.1\r\nX-Slow: ")
        crowd.append(s)
    stop = threading.Event()

    def trickle():
        while not stop.is_set():
            for s in crowd:
                try:
                    s.send(b"x")
                except OSError:
                    pass
            stop.wait(0.2)

    t = threading.Thread(target=trickle)
    t.start()
    newcomers("48 connections trickling their headers", page)
    stop.set()
    t.join()
    for s in crowd:
        s.close()


def main():
    status, page = get_page("/index.html")
    check(status == 200 and len(page) > 100, "the index page")
    head_then_get()
    idle_crowd(page)
    trickle_crowd(page)
    status, body = get_page("/index.html")
    check(status == 200 and body == page, "served after the crowds")
    return 1 if failures else 0


sys.exit(main())
