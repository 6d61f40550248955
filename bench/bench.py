#!/usr/bin/env python3
"""Load benchmark of the demo against lighttpd and nginx serving the same
bytes: starts every server pinned to one core, drives wrk from another,
repeats each measurement interleaved across the servers, counts the demo's
heap allocations per request, and writes the Markdown report and the plot.

Called by bench/run.sh after the build; exits non-zero only when the harness
itself fails (a server that does not start, wrong bytes, no wrk result), not
when the demo misses a target.
"""
import argparse
import datetime
import json
import os
import re
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)
LUA = os.path.join(BENCH_DIR, "wrk_report.lua")
POST_LUA = os.path.join(BENCH_DIR, "wrk_post.lua")
# The POST pages of the allocation count: a form and a JSON text to the
# demo's request echo, which reads the body whole, decodes the form's fields
# and hashes the body (label, Content-Type, body).
POST_PATH = "/api/request"
POST_BODIES = [
    ("POST form to /api/request (4 conns)", "application/x-www-form-urlencoded", "login=demo&passw=1234&note=a+b%21"),
    ("POST JSON to /api/request (4 conns)", "application/json", '{"name":"sensor-1","interval":30,"on":true}'),
]

MISSING_PATH = "/missing.html"
CHARGEN_PATH = "/chargen1?sc=0&ln=300"

FILE7K_PATH = "/f7000.bin"
FILE1M_PATH = "/f1m.bin"
REVALIDATE_PATH = "/rev/index.html"
SITE_FILES = {"f7000.bin": 7000, "f1m.bin": 1 << 20, "rev/index.html": 1200}
# A header that names the server's own entity tag of the request's path,
# which each server gives its files in its own form.
ETAG_HEADER = "If-None-Match: {etag}"
RANGE_HEADER = "Range: bytes=100000-199999"

# name, title, request path, wrk connections, extra wrk headers
SCENARIOS = [
    ("a", "keep-alive GET /, 48 conns", "/", 48, []),
    ("b", "new connection per request, 48 conns", "/", 48, ["Connection: close"]),
    ("c", "one connection (latency)", "/", 1, []),
    ("d", "chargen1 ln=300 (27 KB), 16 conns", CHARGEN_PATH, 16, []),
    ("e", "404 page, 48 conns", MISSING_PATH, 48, []),
    ("g", "7,000-byte file, 48 conns", FILE7K_PATH, 48, []),
    ("h", "1 MB file, 16 conns", FILE1M_PATH, 16, []),
    ("i", "304: index.html revalidated with If-None-Match, 48 conns", REVALIDATE_PATH, 48, [ETAG_HEADER]),
    ("j", "206: 100 KB range of the 1 MB file, 16 conns", FILE1M_PATH, 16, [RANGE_HEADER]),
]
# Scenarios that need the demo to serve a site of files (an image).
SITE_SCENARIOS = ("g", "h", "i", "j")
# Scenarios of conditional requests and ranges: the ceiling, which replays
# one whole answer, has none to replay.
CONDITIONAL_SCENARIOS = ("i", "j")
SWEEP = [1, 2, 4, 8, 16, 32, 48]
QUICK_SWEEP = [1, 48]

SERVERS = ["demo", "lighttpd", "nginx", "ceiling"]


class HarnessError(Exception):
    pass


def log(msg):
    print(msg, flush=True)


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def fetch(url, timeout=5.0):
    """Status and body of one GET (urllib raises on 4xx: catch it)."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def wait_serving(url, proc, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            raise HarnessError(f"server exited with {proc.returncode} before serving {url}")
        try:
            fetch(url, timeout=1.0)
            return
        except Exception:
            time.sleep(0.05)
    raise HarnessError(f"no answer from {url} within {timeout} s")


def proc_status(pid):
    out = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                k, _, v = line.partition(":")
                out[k] = v.strip()
    except OSError:
        pass
    return out


def proc_cpu_ns(pid):
    """CPU time of every thread of the process in nanoseconds (the
    scheduler's own account, far finer than the clock ticks of /proc/stat).
    Threads that ended are not counted: the servers keep theirs."""
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return None
    for t in tasks:
        try:
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, IndexError, ValueError):
            pass
    return total


def cpu_list(cpus):
    """The CPU numbers of a taskset list such as "1-3,6"."""
    out = []
    for part in cpus.split(","):
        if "-" in part:
            lo, hi = part.split("-", 1)
            out.extend(range(int(lo), int(hi) + 1))
        elif part.strip():
            out.append(int(part))
    return out


# ------------------------------------------------------------- servers ----

class Server:
    def __init__(self, name):
        self.name = name
        self.proc = None
        self.port = None
        self.pid = None

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        if not self.proc or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class DemoServer(Server):
    """The demo program: started with --port 0, its URL line tells the port.
    Its console is drained on a thread so that console messages under load
    never block it on a full pipe."""

    URL_RE = re.compile(rb"Now open a web browser and enter the URL:  http://127\.0\.0\.1(?::(\d+))?")

    def __init__(self, binary, cpu, env_extra=None, name="demo", options=()):
        super().__init__(name)
        self.binary = binary
        self.cpu = cpu
        self.options = list(options)
        self.env_extra = env_extra or {}
        self.console = bytearray()
        self.console_lock = threading.Lock()

    def start(self):
        env = dict(os.environ)
        env.update(self.env_extra)
        self.proc = subprocess.Popen(
            ["taskset", "-c", self.cpu, self.binary, "--port", "0"] + self.options,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.pid = self.proc.pid
        fd = self.proc.stdout.fileno()
        buf = b""
        end = time.time() + 15
        while time.time() < end:
            r, _, _ = select.select([fd], [], [], 0.2)
            if r:
                chunk = os.read(fd, 4096)
                if not chunk:
                    break
                buf += chunk
                m = self.URL_RE.search(buf)
                if m and buf.find(b"\n", m.end()) >= 0:
                    self.port = int(m.group(1)) if m.group(1) else 80
                    break
            elif self.proc.poll() is not None:
                break
        if self.port is None:
            self.stop()
            raise HarnessError("the demo printed no URL line:\n" + buf.decode(errors="replace"))
        self.console += buf
        threading.Thread(target=self._drain, args=(fd,), daemon=True).start()
        wait_serving(self.url("/"), self.proc)

    def _drain(self, fd):
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                return
            if not chunk:
                return
            with self.console_lock:
                self.console += chunk

    def console_text(self):
        with self.console_lock:
            return self.console.decode(errors="replace")

    def stop(self):
        if not self.proc or self.proc.poll() is not None:
            return
        try:
            self.proc.stdin.write(b"y\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=6)
        except (BrokenPipeError, subprocess.TimeoutExpired):
            super().stop()


class LighttpdServer(Server):
    def __init__(self, cpu, scratch, docroot):
        super().__init__("lighttpd")
        self.cpu, self.scratch, self.docroot = cpu, scratch, docroot

    def start(self):
        self.port = free_port()
        conf = os.path.join(self.scratch, "lighttpd.conf")
        # One process (no workers), no access log, keep-alive on with limits
        # high enough that a measurement never runs into them; runs as the
        # invoking user (root here) since no server.username is given.
        with open(conf, "w") as f:
            f.write(f"""server.document-root = "{self.docroot}"
server.bind = "127.0.0.1"
server.port = {self.port}
server.errorlog = "{self.scratch}/lighttpd-error.log"
server.max-worker = 0
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 60
server.max-connections = 1024
server.modules = ()
index-file.names = ("index.html")
mimetype.assign = (".html" => "text/html", "" => "text/html")
server.errorfile-prefix = "{self.docroot}/status-"
""")
        self.proc = subprocess.Popen(["taskset", "-c", self.cpu, "lighttpd", "-D", "-f", conf],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.scratch, "lighttpd-stderr.log"), "w"))
        self.pid = self.proc.pid
        wait_serving(self.url("/"), self.proc)


class NginxServer(Server):
    def __init__(self, cpu, scratch, docroot):
        super().__init__("nginx")
        self.cpu, self.scratch, self.docroot = cpu, scratch, docroot

    def start(self):
        self.port = free_port()
        prefix = os.path.join(self.scratch, "nginx")
        os.makedirs(os.path.join(prefix, "tmp"), exist_ok=True)
        conf = os.path.join(prefix, "nginx.conf")
        tmp = os.path.join(prefix, "tmp")
        # master_process off: one process that serves itself, in the
        # foreground, without switching users.
        with open(conf, "w") as f:
            f.write(f"""daemon off;
master_process off;
worker_processes 1;
error_log {prefix}/error.log warn;
pid {prefix}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    types {{ text/html html; }}
    default_type text/html;
    sendfile on;
    open_file_cache max=64 inactive=60s;
    keepalive_timeout 65;
    keepalive_requests 1000000;
    server {{
        listen 127.0.0.1:{self.port};
        root {self.docroot};
        index index.html;
        error_page 404 /status-404.html;
        location = /status-404.html {{ internal; }}
    }}
}}
""")
        self.proc = subprocess.Popen(["taskset", "-c", self.cpu, "nginx", "-p", prefix, "-c", conf, "-e",
                                      os.path.join(prefix, "stderr.log")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(prefix, "stderr.log"), "a"))
        self.pid = self.proc.pid
        wait_serving(self.url("/"), self.proc)


class CeilingServer(Server):
    """bench/ceiling.c: an epoll loop that answers each request with one
    precomputed send of the demo's own response bytes, the limit of what a
    server can do on this machine."""

    def __init__(self, binary, cpu, scratch, responses):
        super().__init__("ceiling")
        self.binary, self.cpu, self.scratch, self.responses = binary, cpu, scratch, responses

    def start(self):
        d = os.path.join(self.scratch, "ceiling")
        os.makedirs(d, exist_ok=True)
        specs = []
        # "/" first: it is the answer to any other path.
        for i, (path, raw) in enumerate(sorted(self.responses.items(), key=lambda kv: kv[0] != "/")):
            f = os.path.join(d, f"resp{i}")
            with open(f, "wb") as out:
                out.write(raw)
            specs.append(f"{path}={f}")
        portfile = os.path.join(d, "port")
        if os.path.exists(portfile):
            os.remove(portfile)
        self.proc = subprocess.Popen(["taskset", "-c", self.cpu, self.binary, portfile] + specs,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(d, "stderr.log"), "w"))
        self.pid = self.proc.pid
        end = time.time() + 10
        while time.time() < end and self.port is None:
            try:
                with open(portfile) as f:
                    text = f.read()
                if text.endswith("\n"):
                    self.port = int(text)
            except (OSError, ValueError):
                time.sleep(0.02)
        if self.port is None:
            self.stop()
            raise HarnessError("the ceiling server wrote no port")
        wait_serving(self.url("/"), self.proc)


def raw_response(port, path, timeout=5.0):
    """The exact bytes of one keep-alive response (status line to the end of
    the body, by its Content-Length), as the ceiling server replays them."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = s.recv(65536)
            if not chunk:
                raise HarnessError(f"no whole header for {path}")
            buf += chunk
        head, _, body = buf.partition(b"\r\n\r\n")
        m = re.search(rb"\r\nContent-Length: (\d+)", head)
        length = int(m.group(1)) if m else 0
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                raise HarnessError(f"body of {path} cut short")
            body += chunk
        return head + b"\r\n\r\n" + body[:length]


def fetch_with(url, headers, timeout=5.0):
    """Status and body of one GET with extra header lines ("Name: value")."""
    req = urllib.request.Request(url, headers=dict(h.split(": ", 1) for h in headers))
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def conditional_headers(server, path, headers, etags):
    """`headers` with ETAG_HEADER naming the server's own tag of `path`."""
    if ETAG_HEADER not in headers:
        return headers
    key = (server.url(path))
    if key not in etags:
        req = urllib.request.Request(server.url(path), method="HEAD")
        with urllib.request.urlopen(req, timeout=5.0) as r:
            etags[key] = r.headers.get("ETag")
        if not etags[key]:
            raise HarnessError(f"{server.url(path)} has no ETag")
    return [h.replace("{etag}", etags[key]) if h == ETAG_HEADER else h for h in headers]


# ---------------------------------------------------------------- wrk ----

BENCH_RE = re.compile(r"^BENCH (.*)$", re.M)


# A load generator busier than this share of its threads' time cannot be
# trusted to have offered all the load the server could take.
SATURATED = 0.90


def run_wrk(args, url, conns, duration, headers=(), required=True, post=None):
    """One wrk run: its BENCH figures plus its own CPU time (children's
    rusage of the wrk process, which taskset replaces by exec).  `post`, a
    (Content-Type, body) pair, makes every request a POST of that body."""
    threads = max(1, min(conns, len(cpu_list(args.client_cpu))))
    env = None
    if post:
        env = dict(os.environ, BENCH_POST_TYPE=post[0], BENCH_POST_BODY=post[1], BENCH_REPORT_LUA=LUA)
    cmd = ["taskset", "-c", args.client_cpu, "wrk", "-t", str(threads), "-c", str(conns),
           "-d", f"{duration}s", "--latency", "-s", POST_LUA if post else LUA]
    for h in headers:
        cmd += ["-H", h]
    cmd.append(url)
    ru0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    w0 = time.time()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        stdout, stderr = p.communicate(timeout=duration + 30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        raise HarnessError(f"wrk did not finish: {' '.join(cmd)}")
    wall = time.time() - w0
    # communicate() has reaped wrk, so its CPU time is in the children's
    # totals now; no other child is reaped meanwhile (the servers run on).
    ru1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    wrk_cpu = (ru1.ru_utime - ru0.ru_utime) + (ru1.ru_stime - ru0.ru_stime)
    m = BENCH_RE.search(stdout)
    if not m:
        if required:
            raise HarnessError(f"wrk gave no result ({p.returncode}): {' '.join(cmd)}\n{stdout}{stderr}")
        return None
    out = {}
    for item in m.group(1).split():
        k, _, v = item.partition("=")
        out[k] = float(v)
    out["errors"] = out["err_connect"] + out["err_read"] + out["err_write"] + out["err_timeout"]
    out["wrk_threads"] = threads
    out["wrk_cpu_pct"] = 100.0 * wrk_cpu / wall
    # Saturated: its threads were busy nearly all the time.
    out["wrk_saturated"] = wrk_cpu >= SATURATED * threads * wall
    return out


def measure_once(args, server, path, conns, duration, headers, notes):
    """One measurement; a peer that is found dead (stopped from outside, as
    a busy shared machine may do) is started again and measured anew once.
    A dead demo is a harness failure: that is the program under test."""
    try:
        return measure(args, server, path, conns, duration, headers)
    except HarnessError:
        if server.name == "demo" or server.proc.poll() is None:
            raise
    notes.append(f"{server.name} exited with {server.proc.returncode} during a measurement "
                 f"and was started again")
    log(f"warning: {server.name} exited ({server.proc.returncode}); starting it again")
    server.start()
    return measure(args, server, path, conns, duration, headers)


def measure(args, server, path, conns, duration, headers):
    if server.proc.poll() is not None:
        raise HarnessError(f"{server.name} has exited")
    t0 = proc_cpu_ns(server.pid)
    w0 = time.time()
    r = run_wrk(args, server.url(path), conns, duration, headers)
    w1 = time.time()
    t1 = proc_cpu_ns(server.pid)
    if t0 is not None and t1 is not None:
        r["cpu_pct"] = 100.0 * (t1 - t0) / 1e9 / (w1 - w0)
        # The server's CPU time per completed request; requests that wrk
        # started but did not finish within its time are few against these.
        r["cpu_us_per_req"] = (t1 - t0) / 1e3 / r["requests"] if r["requests"] else float("nan")
    else:
        r["cpu_pct"] = r["cpu_us_per_req"] = float("nan")
    if server.proc.poll() is not None:
        raise HarnessError(f"{server.name} exited during a measurement")
    return r


# ------------------------------------------------------- allocation count --

def read_alloc_report(path, after):
    """The report with a sequence number above `after`, waited for briefly."""
    end = time.time() + 5
    while time.time() < end:
        try:
            with open(path) as f:
                text = f.read()
            fields = dict(item.split("=", 1) for item in text.split())
            if int(fields["report"]) > after:
                return {k: int(v) for k, v in fields.items()}
        except (OSError, KeyError, ValueError):
            pass
        time.sleep(0.02)
    raise HarnessError("the allocation counter wrote no report")


def count_allocations(args, shim, scratch, duration, warmup):
    report = os.path.join(scratch, "alloc-count.txt")
    if os.path.exists(report):
        os.remove(report)
    demo = DemoServer(args.alloc_demo or args.demo, args.server_cpu,
                      {"LD_PRELOAD": shim, "ALLOC_COUNT_FILE": report}, name="demo+alloc_count")
    demo.start()
    rows = []
    seq = 0
    try:
        # chargen1 with 4 connections: more concurrent requests than fit the
        # output pool can stall the demo, and a stall counts nothing.
        # The POST pages with 4 connections as well: the echo's page takes
        # several output blocks, and a body waits for its page in one of the
        # four body buffers.
        pages = [("/", "/", 48, [], None), ("chargen1 ln=300 (4 conns)", CHARGEN_PATH, 4, [], None),
                 ("404 page", MISSING_PATH, 48, [], None),
                 ("/ with Connection: close", "/", 48, ["Connection: close"], None)]
        posts = [(label, POST_PATH, 4, [], (ctype, body)) for label, ctype, body in POST_BODIES]
        if fetch(demo.url(POST_PATH))[0] != 200:
            log(f"warning: the demo has no {POST_PATH}: the POST pages are not counted")
            posts = []
        for label, path, conns, headers, post in (pages[:2] if args.quick else pages) + posts:
            run_wrk(args, demo.url(path), conns, warmup, headers, post=post)
            os.kill(demo.pid, signal.SIGUSR1)
            before = read_alloc_report(report, seq)
            seq = before["report"]
            r = run_wrk(args, demo.url(path), conns, duration, headers, post=post)
            if post and r.get("err_status", 0):
                raise HarnessError(f"{label}: {r['err_status']} answers were not 2xx or 3xx")
            os.kill(demo.pid, signal.SIGUSR1)
            after = read_alloc_report(report, seq)
            seq = after["report"]
            allocs = after["total"] - before["total"]
            reqs = int(r["requests"])
            rows.append({"page": label, "requests": reqs, "allocations": allocs,
                         "per_request": allocs / reqs if reqs else float("nan"),
                         "new": after["new"] - before["new"]})
    finally:
        demo.stop()
    return rows


# -------------------------------------------------------------- helpers ----

def med(values):
    v = [x for x in values if x == x]
    return statistics.median(v) if v else float("nan")


def spread(values):
    v = [x for x in values if x == x]
    return (min(v), max(v)) if v else (float("nan"), float("nan"))


def fmt_num(x, digits=0):
    if x != x:
        return "–"
    return f"{x:,.{digits}f}"


def fmt_range(values, digits=0):
    lo, hi = spread(values)
    return f"{fmt_num(med(values), digits)} ({fmt_num(lo, digits)}–{fmt_num(hi, digits)})"


def machine_info():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"nproc": os.cpu_count(), "cpu": model, "kernel": os.uname().release,
            "loadavg": open("/proc/loadavg").read().split()[:3]}


def run_micro(args, out_json):
    if not os.path.exists(args.micro):
        return None
    min_time = "0.01" if args.quick else "0.5"
    cmd = ["taskset", "-c", args.server_cpu, args.micro, f"--benchmark_min_time={min_time}",
           "--benchmark_format=json", f"--benchmark_out={out_json}", "--benchmark_out_format=json"]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    if p.returncode != 0:
        raise HarnessError(f"micro-benchmarks failed ({p.returncode}):\n{p.stderr[-2000:]}")
    with open(out_json) as f:
        data = json.load(f)
    rows = []
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            raise HarnessError(f"micro-benchmark {b['name']}: {b.get('error_message')}")
        rows.append({"name": b["name"], "ns": b["real_time"] if b.get("time_unit") == "ns" else b["real_time"],
                     "unit": b.get("time_unit", "ns"), "bytes_per_second": b.get("bytes_per_second"),
                     "items_per_second": b.get("items_per_second")})
    return rows


# --------------------------------------------------------------- report ----

def checks(res, sweep, rss, allocs, servers):
    lines = []

    def line(ok, text):
        lines.append(("PASS" if ok else "MISS") + ": " + text)

    def get(server, scen, key):
        return med([r[key] for r in res.get((server, scen), [])])

    def r2(x):
        return fmt_num(x, 2)

    # Throughput counts only when every response was the page asked for.
    for scen in ("a", "b", "c", "d", "g", "h"):
        bad = sum(r["err_status"] + r["errors"] for r in res.get(("demo", scen), []))
        if bad:
            lines.append(f"MISS: ({scen}) the demo gave {int(bad):,} failed or non-2xx responses")
    # A figure measured with a saturated load generator says little about
    # the server: such measurements are named.
    sat = sorted({f"({k[1]}) {k[0]}" for k, rows in res.items() for r in rows if r.get("wrk_saturated")} |
                 {f"(f) {k[1]} conns {k[0]}" for k, rows in sweep.items() for r in rows if r.get("wrk_saturated")})
    line(not sat, "load generator never saturated" + (f"; saturated in: {', '.join(sat)}" if sat else ""))
    if "lighttpd" in servers:
        d, l = get("demo", "a", "rps"), get("lighttpd", "a", "rps")
        line(d >= 1.25 * l, f"(a) demo req/s {fmt_num(d)} >= 1.25 x lighttpd {fmt_num(l)} (ratio {r2(d / l)})")
        if "ceiling" in servers:
            c = get("ceiling", "a", "rps")
            line(d >= 0.8 * c, f"(a) demo req/s {fmt_num(d)} >= 0.8 x ceiling {fmt_num(c)} (ratio {r2(d / c)})")
        d, l = get("demo", "a", "p99_us"), get("lighttpd", "a", "p99_us")
        line(d <= l, f"(a) demo p99 {fmt_num(d)} us <= lighttpd p99 {fmt_num(l)} us (ratio {r2(d / l)})")
        d, l = get("demo", "b", "rps"), get("lighttpd", "b", "rps")
        line(d >= 1.05 * l, f"(b) demo req/s {fmt_num(d)} >= 1.05 x lighttpd {fmt_num(l)} (ratio {r2(d / l)})")
        for key, label in (("p50_us", "p50"), ("p99_us", "p99")):
            d, l = get("demo", "c", key), get("lighttpd", "c", key)
            line(d <= 0.9 * l, f"(c) demo {label} {fmt_num(d)} us <= 0.9 x lighttpd {label} {fmt_num(l)} us "
                               f"(ratio {r2(d / l)})")
        for scen in SITE_SCENARIOS:
            if ("demo", scen) in res:
                d, l = get("demo", scen, "rps"), get("lighttpd", scen, "rps")
                line(d >= l, f"({scen}) demo req/s {fmt_num(d)} >= lighttpd {fmt_num(l)} (ratio {r2(d / l)})")
        for key, _, _, _, _ in SCENARIOS:
            if ("demo", key) in res and ("lighttpd", key) in res:
                d, l = get("demo", key, "cpu_us_per_req"), get("lighttpd", key, "cpu_us_per_req")
                line(d < l, f"({key}) demo CPU {fmt_num(d, 1)} us/request < lighttpd {fmt_num(l, 1)} "
                            f"(ratio {r2(d / l)})")
    else:
        lines.append("MISS: (a), (b), (c) not compared: lighttpd was not measured")
    hwm = rss.get("demo", {}).get("VmHWM_kB", float("nan"))
    line(hwm <= 1536, f"demo peak RSS {fmt_num(hwm)} kB <= 1536 kB")
    if allocs:
        # A page served too rarely to reach a steady state proves nothing.
        worst = max(r["allocations"] for r in allocs)
        few = min(r["requests"] for r in allocs)
        detail = ", ".join(f"{r['page']}: {r['allocations']} in {r['requests']:,} requests" for r in allocs)
        line(worst == 0 and few >= 100, f"zero heap allocations per request in steady state ({detail})")
    else:
        lines.append("MISS: heap allocations not counted")
    demo_curve = [(c, med([r["rps"] for r in sweep.get(("demo", c), [])])) for c in sorted({k[1] for k in sweep})]
    ok = True
    worst = ""
    best = 0.0
    for c, v in demo_curve:
        if best and v < 0.97 * best:
            ok = False
            worst += f" {c} conns: {fmt_num(v)} < 0.97 x {fmt_num(best)};"
        best = max(best, v)
    counts = [c for c, _ in demo_curve]
    if counts:
        line(ok, f"(f) demo req/s non-decreasing over {counts[0] if counts else '?'}..{counts[-1] if counts else '?'}"
             f" connections (3% noise allowed){':' + worst if worst else ''}")
    return lines


def write_report(args, info, servers, res, sweep, rss, allocs, micro, check_lines, started, notes):
    out = []
    w = out.append
    w("# Benchmark results: demo vs lighttpd vs nginx, and the ceiling\n")
    w(f"- date: {started.strftime('%Y-%m-%d %H:%M:%S %Z').strip()}")
    w(f"- machine: nproc {info['nproc']}, CPU {info['cpu']}, kernel {info['kernel']}, "
      f"load average at start {' '.join(info['loadavg'])}, at end {' '.join(machine_info()['loadavg'])}")
    w(f"- mode: {'quick (smoke run)' if args.quick else 'full'}; {args.duration} s per measurement, "
      f"{args.reps} repetition(s) interleaved across the servers; servers pinned to CPU {args.server_cpu}, "
      f"wrk to CPU {args.client_cpu} (one thread per core)")
    w(f"- servers: {', '.join(servers)} (lighttpd and nginx: one process, access log off, keep-alive on, "
      f"serving the bytes fetched from the demo as static files; ceiling: bench/ceiling.c, one epoll loop "
      f"answering each request with one precomputed send of the demo's response)")
    for n in notes:
        w(f"- note: {n}")
    w("")
    w("Figures are medians over the repetitions with (min–max); latencies in microseconds; "
      "ratio = server's req/s / demo's req/s; of ceiling = server's req/s / the ceiling's; "
      "CPU % = the server's CPU time per wall time during the run; µs/req = the server's CPU time per "
      "completed request; wrk % = the load generator's CPU time per wall time (100 % per thread), "
      "marked SAT when its threads were busy at least 90 % of the time.\n")
    w("| scenario | server | req/s | ratio | of ceiling | p50 µs | p99 µs | CPU % | µs/req | wrk % "
      "| socket errors | non-2xx |")
    w("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for key, title, _, _, _ in SCENARIOS:
        if not any((s, key) in res for s in servers):
            continue
        demo_rps = med([r["rps"] for r in res.get(("demo", key), [])])
        ceil_rps = med([r["rps"] for r in res.get(("ceiling", key), [])])
        for s in servers:
            rows = res.get((s, key))
            if not rows:
                continue
            rps = [r["rps"] for r in rows]
            ratio = med(rps) / demo_rps if demo_rps else float("nan")
            of_ceiling = med(rps) / ceil_rps if ceil_rps else float("nan")
            errs = sum(r["errors"] for r in rows)
            non2xx = sum(r["err_status"] for r in rows)
            nsat = sum(1 for r in rows if r.get("wrk_saturated"))
            sat = f" SAT {nsat}/{len(rows)}" if nsat else ""
            w(f"| ({key}) {title} | {s} | {fmt_range(rps)} | {fmt_num(ratio, 2)} | {fmt_num(of_ceiling, 2)} | "
              f"{fmt_range([r['p50_us'] for r in rows])} | {fmt_range([r['p99_us'] for r in rows])} | "
              f"{fmt_num(med([r['cpu_pct'] for r in rows]))} | "
              f"{fmt_range([r['cpu_us_per_req'] for r in rows], 1)} | "
              f"{fmt_num(med([r['wrk_cpu_pct'] for r in rows]))}{sat} | {int(errs):,} | {int(non2xx):,} |")
    w("")
    w("(f) req/s, p99 (µs) and server CPU µs per request over the number of keep-alive connections "
      "(GET /); wrk % is the load generator's CPU (SAT: saturated in that many repetitions):\n")
    head = "| conns | " + " | ".join(f"{s} req/s | {s} p99 | {s} µs/req | {s} wrk %" for s in servers) + " |"
    w(head)
    w("|---:|" + "---:|---:|---:|---:|" * len(servers))
    for c in sorted({k[1] for k in sweep}):
        cells = []
        for s in servers:
            rows = sweep.get((s, c), [])
            cells.append(fmt_range([r["rps"] for r in rows]))
            cells.append(fmt_num(med([r["p99_us"] for r in rows])))
            cells.append(fmt_num(med([r["cpu_us_per_req"] for r in rows]), 1))
            nsat = sum(1 for r in rows if r.get("wrk_saturated"))
            cells.append(fmt_num(med([r["wrk_cpu_pct"] for r in rows])) + (f" SAT {nsat}" if nsat else ""))
        w(f"| {c} | " + " | ".join(cells) + " |")
    w("")
    w("Peak memory after all load (from /proc/<pid>/status; RssAnon is the process's own memory, RssFile "
      "mostly the shared libraries' pages, both as of the end of the load; \"demo with site\" is the second "
      "demo instance that serves the files of (g) and (h), whose site image of about 1.06 MB it holds in its "
      "memory, and the RSS check is made on the first one):\n")
    w("| server | VmHWM kB | VmRSS kB | RssAnon kB | RssFile kB |")
    w("|---|---:|---:|---:|---:|")
    for s in list(servers) + [k for k in rss if k not in servers]:
        r = rss.get(s, {})
        w(f"| {s} | " + " | ".join(fmt_num(r.get(k, float("nan")))
                                  for k in ("VmHWM_kB", "VmRSS_kB", "RssAnon_kB", "RssFile_kB")) + " |")
    w("")
    if allocs:
        w("Heap allocations of the demo in steady state (counting shim preloaded; counted over one run after "
          "a warm-up run):\n")
        w("| page | requests | allocations | per request | of them operator new |")
        w("|---|---:|---:|---:|---:|")
        for r in allocs:
            w(f"| {r['page']} | {r['requests']:,} | {r['allocations']:,} | {r['per_request']:.4f} | {r['new']:,} |")
        w("")
    if micro:
        w("Micro-benchmarks (Google Benchmark, pinned to the server CPU):\n")
        w("| benchmark | time per iteration | throughput |")
        w("|---|---:|---:|")
        for m in micro:
            thr = []
            if m["bytes_per_second"]:
                thr.append(f"{m['bytes_per_second'] / 1e6:,.1f} MB/s")
            if m["items_per_second"]:
                thr.append(f"{m['items_per_second'] / 1e6:,.2f} M items/s")
            w(f"| {m['name']} | {m['ns']:,.0f} {m['unit']} | {', '.join(thr)} |")
        w("")
    w("Regression checks:\n")
    w("```")
    for l in check_lines:
        w(l)
    w("```")
    w("")
    w("![req/s and CPU per request per scenario, and req/s over connections](latest.png)")
    text = "\n".join(out) + "\n"
    os.makedirs(args.results, exist_ok=True)
    with open(os.path.join(args.results, "latest.md"), "w") as f:
        f.write(text)
    return text


def plot(args, servers, res, sweep, scratch):
    """Three panels: req/s per scenario, server CPU per request per scenario
    (both on log scales, as a 1 MB file and a small page differ a
    thousandfold) and the (f) curve over connections."""
    if not shutil.which("gnuplot"):
        return "gnuplot missing: no plot"
    bars = os.path.join(scratch, "bars.dat")
    cpu = os.path.join(scratch, "cpu.dat")
    with open(bars, "w") as f, open(cpu, "w") as g:
        f.write("scenario " + " ".join(servers) + "\n")
        g.write("scenario " + " ".join(servers) + "\n")
        for key, _, _, _, _ in SCENARIOS:
            if not any((s, key) in res for s in servers):
                continue
            vals = [med([r["rps"] for r in res.get((s, key), [])]) for s in servers]
            f.write(f"({key}) " + " ".join("NaN" if v != v else f"{v:.0f}" for v in vals) + "\n")
            vals = [med([r["cpu_us_per_req"] for r in res.get((s, key), [])]) for s in servers]
            g.write(f"({key}) " + " ".join("NaN" if v != v else f"{v:.2f}" for v in vals) + "\n")
    curve = os.path.join(scratch, "sweep.dat")
    counts = sorted({k[1] for k in sweep})
    with open(curve, "w") as f:
        f.write("conns " + " ".join(f"{s}_rps {s}_p99" for s in servers) + "\n")
        for c in counts:
            vals = []
            for s in servers:
                rows = sweep.get((s, c), [])
                vals.append(med([r["rps"] for r in rows]))
                vals.append(med([r["p99_us"] for r in rows]))
            f.write(f"{c} " + " ".join("NaN" if v != v else f"{v:.1f}" for v in vals) + "\n")
    png = os.path.join(args.results, "latest.png")
    n = len(servers)
    panels = 3 if counts else 2
    script = os.path.join(scratch, "plot.gp")
    with open(script, "w") as f:
        f.write(f"""set terminal png size {700 * panels},560
set output '{png}'
set multiplot layout 1,{panels} title 'demo vs lighttpd vs nginx and the ceiling (server on one core, wrk on {len(cpu_list(args.client_cpu))} others)'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set key top right
set grid ytics
set logscale y 10
""")
        for title, data, ylabel in (("req/s per scenario (median)", bars, "req/s"),
                                    ("server CPU per request (median)", cpu, "us per request")):
            f.write(f"set title '{title}'\nset ylabel '{ylabel}'\n")
            f.write(f"plot '{data}' using 2:xtic(1) title columnheader(2)")
            for i in range(1, n):
                f.write(f", '' using {i + 2} title columnheader({i + 2})")
            f.write("\n")
        if counts:
            f.write(f"""unset logscale y
set title '(f) keep-alive GET / over connections'
set style data linespoints
set xlabel 'connections'
set ylabel 'req/s'
set y2label 'p99 latency (us)'
set logscale x 2
set logscale y2 10
set y2tics
set ytics nomirror
set yrange [0:*]
set key top left
plot """)
            parts = []
            # One colour per server, as in the bars: req/s solid, p99 dashed.
            for i, s in enumerate(servers):
                parts.append(f"'{curve}' using 1:{2 + 2 * i} axes x1y1 lc {i + 1} lw 2 title '{s} req/s'")
                parts.append(f"'{curve}' using 1:{3 + 2 * i} axes x1y2 lc {i + 1} dt 2 title '{s} p99'")
            f.write(", ".join(parts) + "\n")
        f.write("unset multiplot\n")
    p = subprocess.run(["gnuplot", script], capture_output=True, text=True, timeout=60)
    if p.returncode != 0:
        raise HarnessError("gnuplot failed:\n" + p.stderr)
    return None


# ----------------------------------------------------------------- main ----

def prepare_docroot(demo, docroot):
    """The demo's bytes for "/", the chargen page and the 404 page, checked
    for being the same on a second fetch, written as the peers' files."""
    os.makedirs(docroot, exist_ok=True)
    pages = {}
    for name, path, status in (("index.html", "/", 200), ("chargen1", CHARGEN_PATH, 200),
                               ("status-404.html", MISSING_PATH, 404)):
        st, body = fetch(demo.url(path))
        st2, body2 = fetch(demo.url(path))
        if st != status or st2 != status or body != body2 or not body:
            raise HarnessError(f"the demo's {path} gave {st}/{st2} with {len(body)}/{len(body2)} bytes")
        with open(os.path.join(docroot, name), "wb") as f:
            f.write(body)
        pages[name] = (path, status, body)
    return pages


def write_site(sitedir):
    """The files of the file scenarios, the same bytes for every server."""
    os.makedirs(sitedir, exist_ok=True)
    files = {}
    for name, size in SITE_FILES.items():
        if name.endswith(".html"):
            body = (b"<!doctype html><title>revalidated</title>" * (size // 41 + 1))[:size]
        else:
            body = bytes((i * 131 + 7) & 0xFF for i in range(size))
        os.makedirs(os.path.dirname(os.path.join(sitedir, name)), exist_ok=True)
        with open(os.path.join(sitedir, name), "wb") as f:
            f.write(body)
        files[name] = body
    return files


def demo_site_options(binary, sitedir):
    """The options with which the demo serves a directory's files, or None
    when this demo cannot serve a site."""
    try:
        p = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=10,
                           stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if "--www" not in p.stdout + p.stderr:
        return None
    return ["--www", sitedir]


def verify_peer(server, pages):
    for name, (path, status, body) in pages.items():
        st, got = fetch(server.url(path))
        if st != status or got != body:
            raise HarnessError(f"{server.name} serves {path} as {st} with {len(got)} bytes, "
                               f"the demo as {status} with {len(body)}")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true", help="smoke run: 1 s each, one repetition, fewer points")
    ap.add_argument("--demo", required=True)
    ap.add_argument("--alloc-demo", default="", help="dynamically linked demo for the allocation counter")
    ap.add_argument("--micro", default="")
    ap.add_argument("--shim", default="")
    ap.add_argument("--scratch", required=True)
    ap.add_argument("--results", default=os.path.join(BENCH_DIR, "results"))
    ap.add_argument("--duration", type=int, default=None)
    ap.add_argument("--reps", type=int, default=None)
    ap.add_argument("--server-cpu", default=os.environ.get("BENCH_SERVER_CPU", "0"))
    # wrk gets at least twice the server's cores, so that the server and not
    # the load generator is what saturates.
    ap.add_argument("--client-cpu", default=os.environ.get("BENCH_CLIENT_CPU", "1-3"))
    ap.add_argument("--peers", default="lighttpd,nginx", help="peer servers to measure (comma list)")
    ap.add_argument("--ceiling", default="", help="the ceiling server binary (bench/ceiling.c)")
    ap.add_argument("--scenarios", default="", help="only these scenarios (letters, e.g. acg)")
    args = ap.parse_args()
    if len(cpu_list(args.client_cpu)) < 2 * len(cpu_list(args.server_cpu)):
        raise HarnessError(f"wrk needs at least twice the server's cores: server {args.server_cpu}, "
                           f"wrk {args.client_cpu}")
    if args.duration is None:
        args.duration = 1 if args.quick else 3
    if args.reps is None:
        args.reps = 1 if args.quick else 5
    args.duration = max(1, int(round(args.duration)))  # wrk takes whole seconds

    started = datetime.datetime.now().astimezone()
    info = machine_info()
    notes = []
    if not shutil.which("wrk"):
        raise HarnessError("wrk is not installed")
    # The peers change directory: every path they are given is absolute.
    scratch = args.scratch = os.path.abspath(args.scratch)
    docroot = os.path.join(scratch, "www")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(docroot)
    os.makedirs(args.results, exist_ok=True)

    servers = {}
    sweep_counts = QUICK_SWEEP if args.quick else SWEEP
    if args.scenarios and "f" not in args.scenarios:
        sweep_counts = []
    scen = [x for x in SCENARIOS if not args.scenarios or x[0] in args.scenarios]
    sitedir = os.path.join(scratch, "site")
    site = write_site(sitedir)
    site_opts = demo_site_options(args.demo, sitedir)
    if site_opts is None:
        skipped = [x[0] for x in scen if x[0] in SITE_SCENARIOS]
        if skipped:
            notes.append(f"this demo cannot serve a site of files: scenarios {', '.join(skipped)} not measured")
        scen = [x for x in scen if x[0] not in SITE_SCENARIOS]
    res, sweep = {}, {}
    try:
        demo = DemoServer(args.demo, args.server_cpu)
        demo.start()
        servers["demo"] = demo
        log(f"demo on port {demo.port}, pid {demo.pid}")
        pages = prepare_docroot(demo, docroot)
        raw = {path: raw_response(demo.port, path) for path, _, _ in pages.values()}
        # The file scenarios go to a second demo that serves the site, so that
        # the first one's memory is the demo's own, without the site's image.
        site_demo = None
        if site_opts is not None:
            site_demo = DemoServer(args.demo, args.server_cpu, options=site_opts, name="demo")
            site_demo.start()
            servers["demo with site"] = site_demo
            log(f"demo with site on port {site_demo.port}, pid {site_demo.pid}")
            for name, body in site.items():
                os.makedirs(os.path.dirname(os.path.join(docroot, name)), exist_ok=True)
                shutil.copy(os.path.join(sitedir, name), os.path.join(docroot, name))
                st, got = fetch(site_demo.url("/" + name))
                if st != 200 or got != body:
                    raise HarnessError(f"the demo serves /{name} as {st} with {len(got)} bytes, "
                                       f"not the {len(body)} bytes of the file")
                pages[name] = ("/" + name, 200, body)
                raw["/" + name] = raw_response(site_demo.port, "/" + name)
        for peer in [p for p in args.peers.split(",") if p]:
            if not shutil.which(peer):
                notes.append(f"{peer} is not installed: not measured")
                log(f"warning: {peer} is not installed: not measured")
                continue
            s = (LighttpdServer if peer == "lighttpd" else NginxServer)(args.server_cpu, scratch, docroot)
            servers[peer] = s  # stopped at the end even when it fails the check
            s.start()
            verify_peer(s, pages)
            log(f"{peer} on port {s.port}, pid {s.pid}")
        if args.ceiling:
            s = CeilingServer(args.ceiling, args.server_cpu, scratch, raw)
            servers["ceiling"] = s
            s.start()
            verify_peer(s, pages)
            log(f"ceiling on port {s.port}, pid {s.pid}")
        names = [n for n in SERVERS if n in servers]
        # Every server answers the conditional scenarios as they are meant:
        # 304 with no body for its own tag, 206 with the range's bytes.
        etags = {}
        for n in names:
            if n == "ceiling":
                continue
            for key, _, path, _, headers in scen:
                if key not in CONDITIONAL_SCENARIOS:
                    continue
                server = site_demo if n == "demo" else servers[n]
                lines = conditional_headers(server, path, headers, etags)
                st, body = fetch_with(server.url(path), lines)
                want = (304, b"") if ETAG_HEADER in headers else (206, site["f1m.bin"][100000:200000])
                if (st, body) != want:
                    raise HarnessError(f"{n} answers ({key}) {path} with {st} and {len(body)} bytes, "
                                       f"not {want[0]} with {len(want[1])}")

        # A short warm-up of each server before the first measurement.
        for n in names:
            run_wrk(args, servers[n].url("/"), 48, 1)

        for rep in range(args.reps):
            log(f"--- repetition {rep + 1} of {args.reps}")
            for key, title, path, conns, headers in scen:
                for n in names:
                    if n == "ceiling" and key in CONDITIONAL_SCENARIOS:
                        continue
                    server = site_demo if n == "demo" and key in SITE_SCENARIOS else servers[n]
                    lines = conditional_headers(server, path, headers, etags)
                    r = measure_once(args, server, path, conns, args.duration, lines, notes)
                    res.setdefault((n, key), []).append(r)
                    log(f"({key}) {n:8s} {r['rps']:10.0f} req/s  p50 {r['p50_us']:6.0f} us  "
                        f"p99 {r['p99_us']:7.0f} us  cpu {r['cpu_pct']:3.0f}% {r['cpu_us_per_req']:6.1f} us/req  "
                        f"wrk {r['wrk_cpu_pct']:3.0f}%{' SATURATED' if r['wrk_saturated'] else ''}  "
                        f"errors {int(r['errors'])}  non-2xx {int(r['err_status'])}")
            for c in sweep_counts:
                for n in names:
                    r = measure_once(args, servers[n], "/", c, args.duration, [], notes)
                    sweep.setdefault((n, c), []).append(r)
                    log(f"(f) {c:2d} conns {n:8s} {r['rps']:10.0f} req/s  p99 {r['p99_us']:7.0f} us  "
                        f"{r['cpu_us_per_req']:6.1f} us/req  wrk {r['wrk_cpu_pct']:3.0f}%"
                        f"{' SATURATED' if r['wrk_saturated'] else ''}  non-2xx {int(r['err_status'])}")

        rss = {}
        for n in names + (["demo with site"] if site_demo else []):
            st = proc_status(servers[n].pid)
            rss[n] = {k + "_kB": float(st.get(k, "nan kB").split()[0])
                      for k in ("VmHWM", "VmRSS", "RssAnon", "RssFile")}
        waits = demo.console_text().count("mem failed for request")
        if waits:
            notes.append(f"the demo printed {waits:,} \"mem failed for request\" console lines "
                         f"(chargen requests waiting for output blocks)")
    finally:
        for s in servers.values():
            s.stop()

    allocs = []
    if args.shim and os.path.exists(args.shim):
        log("--- heap allocations per request")
        allocs = count_allocations(args, args.shim, scratch, args.duration, 1)
        for r in allocs:
            log(f"{r['page']:28s} {r['allocations']} allocations in {r['requests']} requests")
    micro = None
    if args.micro:
        log("--- micro-benchmarks")
        micro = run_micro(args, os.path.join(scratch, "micro.json"))

    check_lines = checks(res, sweep, rss, allocs, names)
    with open(os.path.join(scratch, "raw.json"), "w") as f:
        json.dump({"scenarios": {f"{k[0]}/{k[1]}": v for k, v in res.items()},
                   "sweep": {f"{k[0]}/{k[1]}": v for k, v in sweep.items()},
                   "rss": rss, "allocs": allocs, "micro": micro}, f, indent=1)
    msg = plot(args, names, res, sweep, scratch)
    if msg:
        notes.append(msg)
    text = write_report(args, info, names, res, sweep, rss, allocs, micro, check_lines, started, notes)
    log("")
    log(text)
    log(f"written: {os.path.join(args.results, 'latest.md')} and latest.png")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except HarnessError as e:
        print(f"bench: harness failure: {e}", file=sys.stderr)
        sys.exit(1)
