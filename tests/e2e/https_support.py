"""Helpers for the HTTPS end-to-end tests: a test CA and certificates made
with the openssl command line, a small CONNECT proxy, and a runner for the
HTTP test driver that is built next to the program."""

import json
import os
import pathlib
import select
import socket
import socketserver
import subprocess
import threading

REPO = pathlib.Path(__file__).resolve().parents[2]
BINARY = pathlib.Path(os.environ.get("KORVID_BIN") or REPO / "build" / "dev" / "korvidhelper")
DRIVER = pathlib.Path(os.environ.get("KORVID_HTTP_DRIVER") or BINARY.parent / "korvid_http_driver")
COMPANION = DRIVER.parent / "korvidhelper-https"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_ca(directory, name):
    """A self-signed CA: returns (cert path, key path)."""
    d = pathlib.Path(directory)
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "2", "-subj", f"/CN={name}",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
             cwd=d)
    return d / f"{name}.pem", d / f"{name}.key"


def make_leaf(directory, name, ca, san):
    """A server certificate for `san` (e.g. "IP:127.0.0.1") signed by `ca`."""
    d = pathlib.Path(directory)
    ca_cert, ca_key = ca
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}", cwd=d)
    (d / f"{name}.ext").write_text(f"subjectAltName={san}\nextendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", str(ca_cert), "-CAkey", str(ca_key),
             "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext", cwd=d)
    return d / f"{name}.pem", d / f"{name}.key"


class ConnectProxy:
    """An HTTP proxy that only tunnels (CONNECT) and records the targets."""

    def __init__(self):
        self.targets = []
        proxy = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = self.request.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                line = data.split(b"\r\n", 1)[0].decode()
                method, target, _ = line.split(" ", 2)
                proxy.targets.append((method, target))
                if method != "CONNECT":
                    self.request.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                    return
                host, port = target.rsplit(":", 1)
                upstream = socket.create_connection((host, int(port)))
                self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                socks = [self.request, upstream]
                try:
                    while True:
                        ready, _, _ = select.select(socks, [], [], 30)
                        if not ready:
                            return
                        for s in ready:
                            chunk = s.recv(65536)
                            if not chunk:
                                return
                            (upstream if s is self.request else self.request).sendall(chunk)
                finally:
                    upstream.close()

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def run_driver(*args, secret="", env=None, driver=None, timeout=60, text_input=None):
    """Runs the driver; returns (list of JSON results, stderr, exit status)."""
    proc = subprocess.run([str(driver or DRIVER), *[str(a) for a in args]],
                          input=(text_input if text_input is not None else secret + "\n").encode(),
                          capture_output=True, timeout=timeout, env=env if env is not None else {})
    results = [json.loads(line) for line in proc.stdout.decode().splitlines() if line.strip()]
    return results, proc.stderr.decode(errors="replace"), proc.returncode
