#!/usr/bin/env python3
"""Runs one example program on a free port of 127.0.0.1, fetches its pages
with http.client and compares each whole answer (status, the headers that
matter, body) with what the example is written to serve; then ends its
standard input and expects a clean exit.

    run_example.py NAME BINARY [EMULATOR...]

EMULATOR runs a program of a cross build (wine for the Windows build).
"""
import http.client
import json
import re
import subprocess
import sys

TIMEOUT = 10


def fetch(port, path, method="GET"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    conn.request(method, path)
    r = conn.getresponse()
    body = r.read()
    headers = {k.lower(): v for k, v in r.getheaders()}
    conn.close()
    return r.status, headers, body


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


def check_page(port, path, status, ctype, body):
    got_status, headers, got_body = fetch(port, path)
    expect(got_status == status, f"{path}: status {got_status}, wanted {status}")
    expect(headers.get("content-type") == ctype, f"{path}: type {headers.get('content-type')!r}, wanted {ctype!r}")
    expect(headers.get("content-length") == str(len(got_body)), f"{path}: length header {headers.get('content-length')}")
    expect(got_body == body, f"{path}: body {got_body!r}, wanted {body!r}")
    return headers


def not_found(path):
    return (b"<html><head>\r\n<title>404 File Not Found</title>\r\n</head><body>\r\n<h1>404 File Not Found</h1>\r\n"
            b"<hr><br>\r\n<code><b>File:  " + path.encode() + b"</b></code>\r\n</body></html>\r\n")


def check_minimal(port, out):
    check_page(port, "/", 200, "text/html",
               b'<p>Hello from a file: <a href="/hello">servlet</a></p>\n')
    h = check_page(port, "/hello", 200, "text/html", b"<p>Hello from a servlet.</p>\r\n")
    expect(h.get("cache-control") == "no-cache", "a servlet page is not cached")
    check_page(port, "/nothing", 404, "text/html", not_found("/nothing"))


def check_c_server(port, out):
    greeting = b"<p>Hello, &lt;b&gt;Ada.</p>\r\n<a href=\"/greet?name=C%20programmer\">Greet a C programmer</a>\r\n"
    check_page(port, "/greet?name=%3Cb%3EAda", 200, "text/html", greeting)
    status, headers, body = fetch(port, "/counter")
    expect(status == 200, f"/counter: {status}")
    m = re.match(rb'<p>Visit 1 of this session\.</p>\r\n<a href="/counter\?sid=([0-9a-f]{32})">Again</a>\r\n$', body)
    expect(m, f"/counter: {body!r}")
    sid = m.group(1).decode()
    check_page(port, f"/counter?sid={sid}", 200, "text/html",
               f'<p>Visit 2 of this session.</p>\r\n<a href="/counter?sid={sid}">Again</a>\r\n'.encode())
    # The access log comes on standard output, one line per answer.
    want = [f"access 127.0.0.1 GET /greet 200 {len(greeting)}",
            "access 127.0.0.1 GET /counter 200 ",
            "access 127.0.0.1 GET /counter 200 "]
    lines = [out.readline().strip() for _ in want]
    for got, w in zip(lines, want):
        expect(got.startswith(w), f"access line {got!r}, wanted {w!r}...")


def check_json_endpoint(port, out):
    status, headers, body = fetch(port, "/api/status?name=%22caf%C3%A9%22%5C")
    expect(status == 200, f"status {status}")
    expect(headers.get("content-type") == "application/json; charset=utf-8", f"type {headers.get('content-type')}")
    doc = json.loads(body)
    expect(doc["name"] == '"café"\\', f"name {doc['name']!r}")
    expect(doc["answered"] == 1, f"answered {doc['answered']}")
    expect(isinstance(doc["uptime_ms"], int), "uptime")
    status, headers, body = fetch(port, "/api/status")
    doc = json.loads(body)
    expect(doc == {"uptime_ms": doc["uptime_ms"], "answered": 2, "name": None}, f"second answer {doc}")
    check_page(port, "/api/other", 404, "text/html", not_found("/api/other"))


def check_device(port, out):
    import os
    site = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "device", "site")
    for name, ctype in (("index.html", "text/html"), ("style.css", "text/css"), ("panel.js", "text/javascript")):
        with open(os.path.join(site, name), "rb") as f:
            want = f.read()
        check_page(port, "/" + name, 200, ctype, want)
    with open(os.path.join(site, "index.html"), "rb") as f:
        check_page(port, "/", 200, "text/html", f.read())
    status, headers, body = fetch(port, "/api/state")
    expect(status == 200 and headers.get("content-type") == "application/json", f"state: {status} {headers}")
    state = json.loads(body)
    expect(state["led"] is False and 215 <= state["temp_dc"] < 235, f"state {state}")
    status, headers, body = fetch(port, "/api/led?on=1")
    expect(json.loads(body)["led"] is True, f"led on: {body!r}")
    expect(json.loads(fetch(port, "/api/state")[2])["led"] is True, "the LED stays on")
    status, _, _ = fetch(port, "/api/led?on=2")
    expect(status == 400, f"a bad switch value: {status}")
    check_page(port, "/missing.html", 404, "text/html", not_found("/missing.html"))


def send(port, method, path, body, ctype):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    conn.request(method, path, body, {"Content-Type": ctype})
    r = conn.getresponse()
    got = r.read()
    headers = {k.lower(): v for k, v in r.getheaders()}
    conn.close()
    return r.status, headers, got


def check_web_app(port, out):
    # The form handler: the posted fields, then 303 back to the form.
    status, headers, _ = send(port, "POST", "/settings", "name=pump+2&volume=7", "application/x-www-form-urlencoded")
    expect(status == 303 and headers.get("location") == "/settings", f"form post: {status} {headers}")
    check_page(port, "/settings", 200, "text/html",
               b'<form method="post" action="/settings">\r\n<input name="name" value="pump 2"> '
               b'<input name="volume" value="7">\r\n<input type="submit" value="Save"></form>\r\n')
    status, _, _ = send(port, "POST", "/settings", "volume=1", "application/x-www-form-urlencoded")
    expect(status == 400, f"a form without its name: {status}")
    # The JSON endpoint: a JSON body in, the state out.
    status, headers, body = send(port, "POST", "/api/settings", json.dumps({"volume": 11}), "application/json")
    expect(status == 200 and headers.get("content-type") == "application/json", f"json post: {status} {headers}")
    expect(json.loads(body) == {"name": "pump 2", "volume": 11}, f"json answer {body!r}")
    status, _, _ = send(port, "POST", "/api/settings", json.dumps({"level": 1}), "application/json")
    expect(status == 422, f"json without volume: {status}")
    expect(json.loads(fetch(port, "/api/settings")[2])["volume"] == 11, "the volume stays")
    # The upload handler: two files of one form, then each served as sent.
    first = bytes(range(256)) * 300
    second = b"second file\n"
    form = b"".join([
        b"--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n",
        b"--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n"
        b"Content-Type: application/octet-stream\r\n\r\n" + first + b"\r\n",
        b"--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"b.txt\"\r\n\r\n" + second + b"\r\n",
        b"--XyZ--\r\n",
    ])
    status, headers, _ = send(port, "POST", "/upload", form, "multipart/form-data; boundary=XyZ")
    expect(status == 303 and headers.get("location") == "/files/b.txt", f"upload: {status} {headers}")
    check_page(port, "/files/a.bin", 200, "application/octet-stream", first)
    check_page(port, "/files/b.txt", 200, "text/plain", second)
    status, _, _ = send(port, "POST", "/upload", b"--XyZ\r\nbroken", "multipart/form-data; boundary=XyZ")
    expect(status == 400, f"broken multipart: {status}")


CHECKS = {
    "example_device": check_device,
    "example_minimal": check_minimal,
    "example_c_server": check_c_server,
    "example_json_endpoint": check_json_endpoint,
    "example_web_app": check_web_app,
}


def main():
    name, binary, emulator = sys.argv[1], sys.argv[2], sys.argv[3:]
    proc = subprocess.Popen(emulator + [binary, "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        first = proc.stdout.readline()
        m = re.search(r"serving on port (\d+)", first)
        expect(m, f"{name} printed {first!r} instead of its port")
        CHECKS[name](int(m.group(1)), proc.stdout)
        proc.stdin.close()
        rc = proc.wait(timeout=TIMEOUT)
        expect(rc == 0, f"{name} exited with {rc}")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    print(f"{name}: ok")


if __name__ == "__main__":
    main()
