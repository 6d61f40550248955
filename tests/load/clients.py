#!/usr/bin/env python3
"""Real clients against the demo on 127.0.0.1:PORT (the load test's second
half): http.client sending HEAD then GET on one persistent connection, and
two crowds that hold all 48 connection records while newcomers arrive; every
newcomer must get its whole page within a second.  Then crowds of 10 and 48
slow readers (512 bytes a second and none at all) of the 8 MB file of the
demo serving SITE_DIR on SITE_PORT: once the crowd is 6 s old, every
newcomer must get its page within 2 s, and a reader at 64 KB/s beside the
crowd must get its file whole.  Bounded in count and time; prints the
figures and exits non-zero on any failure.

usage: clients.py PORT SITE_PORT SITE_DIR"""
import http.client
import socket
import statistics
import sys
import threading
import time

PORT = int(sys.argv[1])
SITE_PORT = int(sys.argv[2])
SITE_DIR = sys.argv[3]
RECORDS = 48
NEWCOMERS = 20
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("  FAILED:", what)


def get_page(path, port=PORT):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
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


def reader(path, rate, stop, result, rcvbuf=None):
    """Reads `path` of the site at `rate` bytes a second (0: never) until
    the body is whole, the server closes, or `stop` is set; result gets the
    body bytes and whether the connection ended."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(1)
    got = bytearray()
    closed = False
    began = time.monotonic()
    try:
        s.connect(("127.0.0.1", SITE_PORT))
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode())
        step = 0.1
        while not stop.is_set():
            if rate:
                want = max(1, int(rate * step))
                while want > 0 and not stop.is_set():
                    try:
                        d = s.recv(min(want, 65536))
                    except socket.timeout:
                        break
                    if not d:
                        closed = True
                        break
                    got += d
                    want -= len(d)
                if closed:
                    break
                head = got.find(b"\r\n\r\n")
                if head >= 0:
                    length = int(got[:head].split(b"Content-Length: ")[1].split(b"\r\n")[0])
                    if len(got) >= head + 4 + length:
                        break
            stop.wait(step)
    except OSError:
        closed = True
    result["took"] = time.monotonic() - began
    result["body"] = bytes(got[got.find(b"\r\n\r\n") + 4:]) if b"\r\n\r\n" in got else b""
    result["closed"] = closed
    s.close()


def slow_crowd(size):
    note = "%d slow readers of 8 MB" % size
    mid = open(SITE_DIR + "/mid.bin", "rb").read()
    small = open(SITE_DIR + "/small.txt", "rb").read()
    stop = threading.Event()
    fast = {}
    threads = [threading.Thread(target=reader, args=("/mid.bin", 65536, stop, fast))]
    threads[0].start()
    time.sleep(0.1)
    began = time.monotonic()
    for i in range(size):
        t = threading.Thread(target=reader, args=("/big.bin", 512 if i % 2 else 0, stop, {}, 4096))
        t.start()
        threads.append(t)
    # Past the grace: newcomers are served at once or within a moment.
    stop.wait(max(0.0, 6.0 - (time.monotonic() - began)))
    times = []
    for _ in range(10):
        start = time.monotonic()
        try:
            status, body = get_page("/small.txt", SITE_PORT)
            good = status == 200 and body == small
        except OSError as e:
            good = False
            print("   newcomer:", e)
        took = time.monotonic() - start
        times.append(took)
        check(good and took < 2.0, "%s: newcomer served whole within 2 s (%.3f s)" % (note, took))
    # The reader at 64 KB/s needs some 8 s for its 512 KB.
    threads[0].join(timeout=15)
    check(not threads[0].is_alive() and fast.get("body") == mid,
          "%s: the reader at 64 KB/s got its file whole (%d of %d bytes)"
          % (note, len(fast.get("body", b"")), len(mid)))
    stop.set()
    for t in threads:
        t.join(timeout=15)
    print("  %-44s newcomers: median %.1f ms, slowest %.1f ms; 64 KB/s reader whole in %.1f s"
          % (note, 1000 * statistics.median(times), 1000 * max(times), fast.get("took", 0)))


def main():
    status, page = get_page("/index.html")
    check(status == 200 and len(page) > 100, "the index page")
    head_then_get()
    idle_crowd(page)
    trickle_crowd(page)
    status, body = get_page("/index.html")
    check(status == 200 and body == page, "served after the crowds")
    slow_crowd(10)
    slow_crowd(48)
    status, body = get_page("/small.txt", SITE_PORT)
    check(status == 200 and body == b"small", "the site served after the slow readers")
    return 1 if failures else 0


sys.exit(main())
