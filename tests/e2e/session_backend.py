#!/usr/bin/python3
"""A stand-in session backend: answers who-am-I requests with configured session documents.

Usage: session_backend.py --config FILE [--port N] [--log FILE] [--tls-cert PEM --tls-key KEY]

It listens on 127.0.0.1 (port 0 picks a free port) and prints the chosen port as the first line
on standard output. Stop it by its PID (SIGTERM).

The configuration file is JSON and is read again whenever it changes, so a test can change the
behaviour of a running backend by rewriting it (write a new file and rename it over the old one):

  {
    "sessions": [
      {"token": "tok-p1", "document": {"project_id": "p1", "roles": [{"id": "member"}]}},
      {"token": "tok-c", "cookie": "abc", "document": {...}},   # only with session cookie abc
      {"token": "tok-raw", "raw": "not json", "status": 200},   # body written as given
      {"token": "tok-slow", "document": {...}, "delay": 0.5},   # seconds before answering
      {"token": "tok-moved", "redirect": "http://127.0.0.1:1234/elsewhere", "status": 302}
    ],
    "path": "/whoami",        # optional: other paths get 404
    "delay": 0,               # optional: seconds before every answer
    "fail_status": 503,       # optional: every request gets this status (empty JSON object body)
    "redirect": "URL"         # optional: every request gets a 302 to URL
  }

A session entry matches a request whose X-Subject-Token header equals "token" and, when the
entry has "cookie", whose cookie "session" holds that value. Entries are tried in order; a
request that matches none gets 401 with {"error": "unknown token"}. A matching entry answers
"status" (200 by default) with "document" as JSON, or "raw" as the body.

With --log, every request is appended as one JSON line before it is answered:
{"method", "path", "headers": [[name, value], ...] in received order, "time"}.
"""

import argparse
import http.cookies
import http.server
import json
import os
import ssl
import sys
import threading
import time


class Config:
    """The configuration file, read again when its modification time or size changes."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.stamp = None
        self.data = {}

    def get(self):
        st = os.stat(self.path)
        stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        with self.lock:
            if stamp != self.stamp:
                with open(self.path, encoding="utf-8") as f:
                    self.data = json.load(f)
                self.stamp = stamp
            return self.data


def session_cookie(headers):
    jar = http.cookies.SimpleCookie()
    for line in headers.get_all("Cookie") or []:
        try:
            jar.load(line)
        except http.cookies.CookieError:
            pass
    return jar["session"].value if "session" in jar else None


def find_session(cfg, token, cookie):
    for entry in cfg.get("sessions", []):
        if entry.get("token") != token:
            continue
        if "cookie" in entry and entry["cookie"] != cookie:
            continue
        return entry
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "session-backend-stand-in"

    def log_message(self, fmt, *args):
        pass

    def record(self):
        if not self.server.request_log:
            return
        entry = {"method": self.command, "path": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()], "time": time.time()}
        with self.server.log_lock, open(self.server.request_log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.record()
        cfg = self.server.config.get()
        time.sleep(float(cfg.get("delay", 0)))
        if cfg.get("path") and self.path.split("?", 1)[0] != cfg["path"]:
            return self.answer(404, b'{"error":"not found"}')
        if cfg.get("fail_status"):
            return self.answer(int(cfg["fail_status"]), b"{}")
        if cfg.get("redirect"):
            return self.answer(302, b"", [("Location", cfg["redirect"])])
        entry = find_session(cfg, self.headers.get("X-Subject-Token"), session_cookie(self.headers))
        if entry is None:
            return self.answer(401, b'{"error":"unknown token"}')
        time.sleep(float(entry.get("delay", 0)))
        if "redirect" in entry:
            return self.answer(int(entry.get("status", 302)), b"", [("Location", entry["redirect"])])
        if "raw" in entry:
            body = entry["raw"].encode("utf-8")
        else:
            body = json.dumps(entry.get("document", {})).encode("utf-8")
        return self.answer(int(entry.get("status", 200)), body)

    do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    ap = argparse.ArgumentParser(description="Stand-in session backend for tests.")
    ap.add_argument("--config", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--log")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    args = ap.parse_args()

    server = Server(("127.0.0.1", args.port), Handler)
    server.config = Config(args.config)
    server.config.get()
    server.request_log = args.log
    server.log_lock = threading.Lock()
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
