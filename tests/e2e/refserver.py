#!/usr/bin/python3
"""Reference server for korvidhelper: the authorize and OAuth endpoints over
HTTPS on 127.0.0.1, standard library only.

Tests start it in-process (RefServer) and script each endpoint: a fixed
reply, a queue of replies, or the built-in behaviour (decisions, grants, the
device flow). Every request is recorded (method, path, headers, body and the
client's port, which tells connections apart).

Command line, for demonstrations:

    refserver.py --cert server.pem --key server.key [--port 8443]
                 [--user NAME:PASSWORD] [--deny] [--output TEXT]
                 [--cache-control VALUE] [--device-polls N]

prints "listening on https://127.0.0.1:PORT" and serves until interrupted.
"""

import argparse
import gzip
import http.server
import json
import secrets
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
from dataclasses import dataclass, field

AUTHORIZE = "/qelsdk/sshkorvid/authorize"
PASSWORD = "/qelauth/authorize/oauth"
DEVICE = "/qelauth/authorize/device"
TOKEN = "/qelauth/authorize/token"
REVOKE = "/qelauth/revoke/token"


@dataclass
class Reply:
    """One scripted answer. body: bytes or str, or a JSON-able value (dict,
    list, None for the literal null). hang: accept and never answer. cut:
    announce the full length, send half the body and close."""
    status: int = 200
    body: object = b""
    headers: dict = field(default_factory=dict)
    delay: float = 0.0
    hang: bool = False
    cut: bool = False
    gzip: bool = False

    def encoded(self):
        if isinstance(self.body, bytes):
            return self.body
        if isinstance(self.body, str):
            return self.body.encode()
        return json.dumps(self.body).encode()


@dataclass
class Recorded:
    method: str
    path: str
    headers: list
    body: bytes
    client_port: int

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values[0] if values else None

    def header_count(self, name):
        return sum(1 for k, _ in self.headers if k.lower() == name.lower())


class State:
    """The built-in behaviour and the scripts, shared by all connections."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.fixed = {}
        self.queues = {}
        self.users = {"admin": "s3cret"}
        self.decision = {"Deny": False, "Output": ""}
        self.cache_control = "max-age=300"
        self.device_polls = ["authorization_pending"]
        self.device_interval = 1
        self.device_expires_in = 30
        self.token_ttl = 3600
        self.refresh_ttl = 86400
        self.issued = {}
        self.refresh_tokens = {}
        self.stop = threading.Event()

    def grant(self):
        now = int(time.time())
        access, refresh = "at-" + secrets.token_hex(8), "rt-" + secrets.token_hex(8)
        self.issued[access] = True
        self.refresh_tokens[refresh] = True
        return {
            "access_token": access, "refresh_token": refresh, "token_type": "Bearer",
            "expires_in": self.token_ttl, "expires": now + self.token_ttl,
            "refresh_until": now + self.refresh_ttl, "scope": "ssh:authorize", "identity": "host",
        }

    def builtin(self, method, path, headers, body):
        ctype = headers.get("Content-Type", "")
        if path == AUTHORIZE and method == "POST":
            if not headers.get("Authorization", "").startswith("Bearer "):
                return Reply(401, {"error": "unauthorized"})
            hs = {"Cache-Control": self.cache_control} if self.cache_control is not None else {}
            return Reply(200, self.decision, hs)
        if path == PASSWORD and method == "POST":
            try:
                rq = json.loads(body)
            except ValueError:
                return Reply(400, {"error": "invalid_request"})
            if self.users.get(rq.get("username")) == rq.get("password") and rq.get("password"):
                return Reply(200, self.grant())
            return Reply(400, {"error": "invalid_grant"})
        if path == DEVICE and method == "POST":
            code = "dc-" + secrets.token_hex(6)
            return Reply(200, {
                "device_code": code, "user_code": "WDJB-MJHT", "interval": self.device_interval,
                "verification_uri": "https://127.0.0.1/device",
                "verification_uri_complete": "https://127.0.0.1/device?user_code=WDJB-MJHT",
                "expires_in": self.device_expires_in,
            })
        if path == TOKEN and method == "POST":
            if ctype.startswith("application/x-www-form-urlencoded"):
                if self.device_polls:
                    state = self.device_polls.pop(0)
                    return Reply(400, {"error": state, "error_description": state.replace("_", " ")})
                return Reply(200, self.grant())
            try:
                rq = json.loads(body)
            except ValueError:
                return Reply(400, {"error": "invalid_request"})
            if self.refresh_tokens.pop(rq.get("refresh_token"), None):
                return Reply(200, self.grant())
            return Reply(401, {"error": "invalid_grant"})
        if path == REVOKE and method == "GET":
            token = headers.get("Authorization", "")[len("Bearer "):]
            if self.issued.pop(token, None):
                return Reply(200, b"")
            return Reply(401, {"error": "invalid_token"})
        return Reply(404, {"error": "not_found"})

    def reply_for(self, method, path, headers, body):
        with self.lock:
            if self.queues.get(path):
                return self.queues[path].pop(0)
            if path in self.fixed:
                return self.fixed[path]
            return self.builtin(method, path, headers, body)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self, method):
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = urllib.parse.urlsplit(self.path).path
        with state.lock:
            state.requests.append(Recorded(method, path, list(self.headers.items()), body,
                                           self.client_address[1]))
        reply = state.reply_for(method, path, self.headers, body)
        if reply.hang:
            state.stop.wait(120)
            self.close_connection = True
            return
        if reply.delay:
            state.stop.wait(reply.delay)
        payload = reply.encoded()
        self.send_response_only(reply.status)
        headers = dict(reply.headers)
        if payload and "Content-Type" not in headers:
            headers["Content-Type"] = "application/json"
        if reply.gzip:
            payload = gzip.compress(payload)
            headers["Content-Encoding"] = "gzip"
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if reply.cut:
            self.wfile.write(payload[: len(payload) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(payload)

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # Refused handshakes and cut connections are what the tests provoke.
        pass


class RefServer:
    """The server on 127.0.0.1 with the given certificate chain, in a thread."""

    def __init__(self, certfile, keyfile, port=0):
        self.state = State()
        self.httpd = _Server(("127.0.0.1", port), Handler)
        self.httpd.state = self.state
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(certfile, keyfile)
        # The handshake happens in the connection's own thread, so a client that
        # never completes one does not stall the others.
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True, do_handshake_on_connect=False)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    @property
    def host(self):
        return f"127.0.0.1:{self.port}"

    @property
    def requests(self):
        with self.state.lock:
            return list(self.state.requests)

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def set(self, path, reply):
        """Answer every request for `path` with `reply` until reset."""
        with self.state.lock:
            self.state.fixed[path] = reply

    def queue(self, path, *replies):
        """Answer the next requests for `path` with `replies`, in order."""
        with self.state.lock:
            self.state.queues.setdefault(path, []).extend(replies)

    def start(self):
        self.thread.start()
        return self

    def close(self):
        self.state.stop.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--port", type=int, default=8443)
    p.add_argument("--user", action="append", default=[], help="NAME:PASSWORD accepted by the password grant")
    p.add_argument("--deny", action="store_true", help="deny every login")
    p.add_argument("--output", default="", help="authorized_keys text to answer with")
    p.add_argument("--cache-control", default="max-age=300")
    p.add_argument("--device-polls", type=int, default=1, help="pending answers before the device grant")
    a = p.parse_args(argv)
    srv = RefServer(a.cert, a.key, a.port)
    for u in a.user:
        name, _, password = u.partition(":")
        srv.state.users[name] = password
    srv.state.decision = {"Deny": a.deny, "Output": a.output}
    srv.state.cache_control = a.cache_control
    srv.state.device_polls = ["authorization_pending"] * a.device_polls
    print(f"listening on https://127.0.0.1:{srv.port}", flush=True)
    try:
        srv.httpd.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        srv.httpd.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
