#!/usr/bin/env python3
"""A small HTTP proxy for the tests, as a user's network has one.

It tunnels CONNECT requests (HTTPS: the proxy sees only the target and the
encrypted bytes, so the certificate is checked end to end by the client),
forwards absolute-form GET requests of plain http, and serves a proxy
auto-configuration script at /proxy.pac that names itself. Every request is
logged, one line each, written when it arrives, and every tunnel once more
when it closes, with the bytes it carried to the client:

    CONNECT update-en-1.localhost:9443
    CLOSED update-en-1.localhost:9443 312345
    GET http://127.0.0.1:9911/address
    PAC /proxy.pac

--tunnel-to HOST:PORT sends every tunnel elsewhere than it asked for, as a
proxy that intercepts traffic would: the client must then refuse the
certificate it meets there. Loopback only; it ends with its parent's test.

    connect_proxy.py --port N --log FILE [--ready-file FILE] [--tunnel-to HOST:PORT]
"""
import argparse
import select
import socket
import socketserver
import sys
import threading

LOG_LOCK = threading.Lock()
HEAD_LIMIT = 65536


def log(options, line):
    with LOG_LOCK:
        with open(options.log, "a") as out:
            out.write(line + "\n")


def read_head(connection):
    head = b""
    while b"\r\n\r\n" not in head:
        piece = connection.recv(4096)
        if not piece or len(head) > HEAD_LIMIT:
            return None, b""
        head += piece
    end = head.index(b"\r\n\r\n") + 4
    return head[:end], head[end:]


def pipe(client, upstream):
    """Copies bytes both ways until either side closes; returns the bytes
    that went to the client."""
    to_client = 0
    sockets = [client, upstream]
    while True:
        readable, _, _ = select.select(sockets, [], [], 60)
        if not readable:
            return to_client
        for source in readable:
            try:
                data = source.recv(65536)
            except OSError:
                return to_client
            if not data:
                return to_client
            if source is upstream:
                to_client += len(data)
            (upstream if source is client else client).sendall(data)


def split_host_port(text, default_port):
    host, _, port = text.rpartition(":")
    if not host:
        host, port = text, default_port
    host = host.strip("[]")
    # Names under localhost are loopback (RFC 6761), as libcurl takes them;
    # the system's resolver may not know them.
    if host == "localhost" or host.endswith(".localhost"):
        host = "127.0.0.1"
    return host, int(port)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        options = self.server.options
        head, rest = read_head(self.request)
        if head is None:
            return
        request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
        parts = request_line.split(" ")
        if len(parts) != 3:
            return
        method, target, _ = parts
        if method == "CONNECT":
            self.tunnel(options, target, rest)
        elif method == "GET" and target.startswith("http://"):
            self.forward(options, target, head, rest)
        elif method == "GET" and target == "/proxy.pac":
            log(options, "PAC " + target)
            script = ('function FindProxyForURL(url, host) { return "PROXY 127.0.0.1:%d"; }\n'
                      % self.server.server_address[1]).encode()
            self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                                 b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(script) + script)
        else:
            self.request.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")

    def connect_upstream(self, host_port, default_port):
        """The connection to HOST[:PORT], or None once the client is told 502."""
        try:
            return socket.create_connection(split_host_port(host_port, default_port), timeout=10)
        except OSError:
            self.request.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return None

    def tunnel(self, options, target, rest):
        log(options, "CONNECT " + target)
        upstream = self.connect_upstream(options.tunnel_to or target, 443)
        if upstream is None:
            return
        with upstream:
            upstream.settimeout(None)
            self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            carried = pipe(self.request, upstream)
        log(options, "CLOSED %s %d" % (target, carried))

    def forward(self, options, target, head, rest):
        log(options, "GET " + target)
        authority, _, path = target[len("http://"):].partition("/")
        lines = head.decode("latin-1").split("\r\n")
        lines[0] = "GET /%s HTTP/1.1" % path
        kept = [line for line in lines[1:] if line and not line.lower().startswith(("proxy-", "connection:"))]
        new_head = "\r\n".join([lines[0]] + kept + ["Connection: close", "", ""]).encode("latin-1")
        upstream = self.connect_upstream(authority, 80)
        if upstream is None:
            return
        with upstream:
            upstream.settimeout(None)
            upstream.sendall(new_head + rest)
            pipe(self.request, upstream)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description="HTTP proxy for tests")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready-file")
    parser.add_argument("--tunnel-to")
    options = parser.parse_args()
    open(options.log, "w").close()
    server = Server(("127.0.0.1", options.port), Handler)
    server.options = options
    if options.ready_file:
        with open(options.ready_file, "w") as ready:
            ready.write("%d\n" % server.server_address[1])
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
