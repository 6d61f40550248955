#!/usr/bin/env python3
"""The Windows demo under Wine as its operator and its browser meet it.

Runs httpd_demo.exe under Wine with its console on pipes: the dialogue byte
for byte (the same bytes as on POSIX), invalid answers asking again, y ending
it; Ctrl-C (SIGINT, which Wine hands to the console as Ctrl-C) shutting down
like y; the end of input leaving the server serving.  Fetches the demo's
pages with curl over IPv4 and IPv6 and compares them byte for byte with the
Linux demo's.  Prints 'N passed, N failed' and exits non-zero on a failure.

    demo_test.py WINDOWS_DEMO.exe LINUX_DEMO
"""
import os
import select
import signal
import re
import socket
import subprocess
import sys
import time

BANNER = ("\nThis program demonstrates the ombrix HTTP demon with servlets.\n"
          "I recommend to use a Mozilla web browser to test the servlets.\n"
          "\nStarting the RAM drive... ok.\nStarting HTTP Demon... ok.\nInstalling Servlets... ok.\n\n")
PROMPT = "HTTPD is running, stop now? <Y/N>: "
SHUTDOWN = "\nShutting down HTTPD... OK\nShutting down filesystem...\nQuit.\n"

passed = 0
failed = 0


def check(ok, what, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print("  ok   " + what)
    else:
        failed += 1
        print("  FAIL " + what + ("\n       " + detail if detail else ""))


def url_line(port, host="127.0.0.1"):
    return "Now open a web browser and enter the URL:  http://%s:%d\n\n" % (host, port)


class Demo:
    """One demo program with its console on pipes, bounded in time."""

    def __init__(self, cmd):
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, bufsize=0)
        self.seen = ""

    def wait_text(self, text, timeout=30.0):
        end = time.monotonic() + timeout
        while text not in self.seen:
            left = end - time.monotonic()
            if left <= 0:
                return False
            r, _, _ = select.select([self.proc.stdout], [], [], left)
            if not r:
                return False
            data = os.read(self.proc.stdout.fileno(), 4096)
            if not data:
                return False
            self.seen += data.decode("latin-1")
        return True

    def say(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def close_input(self):
        self.proc.stdin.close()

    def port(self, host="127.0.0.1"):
        at = "http://%s:" % host
        i = self.seen.find(at)
        if i < 0:
            return -1
        digits = ""
        for c in self.seen[i + len(at):]:
            if not c.isdigit():
                break
            digits += c
        return int(digits) if digits else -1

    def wait_exit(self, timeout=30.0):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        self.wait_text("\x01", 0.5)  # what is left in the pipe
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def curl(url):
    """The whole response (header and body) as curl received it, or b''."""
    r = subprocess.run(["curl", "-s", "-i", "-g", "--max-time", "10", url],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return r.stdout


def have_ipv6_loopback():
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.bind(("::1", 0))
        s.close()
        return True
    except OSError:
        return False


# Pages whose bytes do not depend on a session id: each visited in this order
# on both demos, so that the counter and the switch count alike.
PAGES = ["/", "/index.html", "/counter", "/counter?count=7", "/chargen1",
         "/chargen1?width=20&height=3&chars=ab", "/switch?switch=1&state=on", "/nothing-here.html",
         "/favicon.ico"]


def dialogue(exe):
    print("dialogue from start to quit")
    d = Demo(["wine", exe, "--port", "0"])
    try:
        ok = d.wait_text(PROMPT, 60)
        check(ok, "the prompt appears", repr(d.seen))
        if not ok:
            return
        port = d.port()
        check(d.seen == BANNER + url_line(port) + PROMPT, "banner and URL line byte for byte", repr(d.seen))
        invalid = ["n", "N", "yes", "no", " y", "y ", "", "y" * 300]
        d.say("".join(a + "\n" for a in invalid))
        want = BANNER + url_line(port) + PROMPT + PROMPT * len(invalid)
        check(d.wait_text(want, 30) and d.seen == want, "invalid answers and n ask again", repr(d.seen))
        d.say("Y\n")
        code = d.wait_exit()
        check(code == 0, "Y ends the program with 0", "exit %r" % code)
        check(d.seen == want + SHUTDOWN, "the shut-down lines", repr(d.seen))
    finally:
        d.kill()


def ctrl_c(exe):
    print("Ctrl-C shuts down like y")
    d = Demo(["wine", exe, "--port", "0"])
    try:
        check(d.wait_text(PROMPT, 60), "the prompt appears", repr(d.seen))
        d.proc.send_signal(signal.SIGINT)
        code = d.wait_exit()
        check(code == 0, "exit code 0", "exit %r" % code)
        check(d.seen == BANNER + url_line(d.port()) + PROMPT + SHUTDOWN, "the shut-down lines", repr(d.seen))
    finally:
        d.kill()


def end_of_input(exe):
    print("the end of input keeps the server serving")
    d = Demo(["wine", exe, "--port", "0"])
    try:
        check(d.wait_text(PROMPT, 60), "the prompt appears", repr(d.seen))
        d.close_input()
        time.sleep(0.5)
        port = d.port()
        r = curl("http://127.0.0.1:%d/" % port)
        check(r.startswith(b"HTTP/1.1 200 OK\r\n"), "still serving", repr(r[:60]))
        check(d.seen == BANNER + url_line(port) + PROMPT, "no repeated prompt", repr(d.seen))
        d.proc.send_signal(signal.SIGINT)
        code = d.wait_exit()
        check(code == 0 and d.seen.endswith(PROMPT + SHUTDOWN), "Ctrl-C then shuts down", repr(d.seen))
    finally:
        d.kill()


def masked(response):
    """The answer with the values of its clock's and its tags' lines as "*":
    two demos differ there (each writable drive starts its tags at random)."""
    head, sep, body = response.partition(b"\r\n\r\n")
    return re.sub(rb"\r\n(Date|ETag|Last-Modified): [^\r]*", rb"\r\n\1: *", head) + sep + body


def pages(exe, linux_demo):
    print("the Windows demo's pages, fetched with curl, are the Linux demo's")
    win = Demo(["wine", exe, "--port", "0"])
    lin = Demo([linux_demo, "--port", "0"])
    try:
        ok = win.wait_text(PROMPT, 60) and lin.wait_text(PROMPT, 30)
        check(ok, "both demos run", repr(win.seen) + " / " + repr(lin.seen))
        if not ok:
            return
        wp, lp = win.port(), lin.port()
        for page in PAGES:
            w = curl("http://127.0.0.1:%d%s" % (wp, page))
            l = curl("http://127.0.0.1:%d%s" % (lp, page))
            w, l = masked(w), masked(l)
            check(len(w) > 0 and w == l, "GET %s: %d bytes alike" % (page, len(w)), repr(w[:200]) + "\n       " + repr(l[:200]))
        if have_ipv6_loopback():
            w = curl("http://[::1]:%d/index.html" % wp)
            l = curl("http://127.0.0.1:%d/index.html" % wp)
            check(w.startswith(b"HTTP/1.1 200 OK") and w == l, "the same page over [::1] (dual stack)", repr(w[:80]))
        else:
            print("  skipped the IPv6 fetch: this machine has no IPv6 loopback (::1)")
        win.say("y\n")
        lin.say("y\n")
        check(win.wait_exit() == 0, "the Windows demo quits")
        check(lin.wait_exit() == 0, "the Linux demo quits")
    finally:
        win.kill()
        lin.kill()


def bind_refused(exe):
    print("--bind with an address of no interface is refused at start")
    # 192.0.2.1 is reserved for documentation: no machine has it.
    d = Demo(["wine", exe, "--port", "8080", "--bind", "192.0.2.1"])
    try:
        code = d.wait_exit(60)
        want = ("\nThis program demonstrates the ombrix HTTP demon with servlets.\n"
                "I recommend to use a Mozilla web browser to test the servlets.\n"
                "\nStarting the RAM drive... ok.\nStarting HTTP Demon... "
                "HTTPD: Failed to bind server socket!\n"
                "HTTPD: Cannot listen on 192.0.2.1 port 8080: it is not an address of this machine.\n"
                "failed, quit.\n")
        check(code == 3 and d.seen == want, "the messages and exit code 3", "exit %r: %r" % (code, d.seen))
    finally:
        d.kill()


def main():
    exe, linux_demo = sys.argv[1], sys.argv[2]
    for test in (dialogue, ctrl_c, end_of_input, bind_refused):
        test(exe)
    pages(exe, linux_demo)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
