"""A price web service stand-in for the event generator's price client (http.server based).

    price_server.py --mode MODE --body BODY [--status CODE] [--tls CERT KEY] [--requests FILE]

Listens on 127.0.0.1 at a free port, prints "PORT <n>" and serves until killed. Each request
is appended to the requests file (the raw request head, then a line "----"). Modes:
  normal    the status line, a Content-Type header and the body; a TLS connection is closed
            with a close notification
  split     the same, the body in three parts with pauses between them
  reset     the whole reply, then the connection is reset (RST)
  truncate  the whole reply over TLS, then the connection closes without a close notification
  silent    the request is read and never answered
"""
import argparse
import http.server
import socket
import ssl
import struct
import sys
import threading
import time

ARGS = None
LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if ARGS.requests:
            with LOCK, open(ARGS.requests, "a", encoding="latin-1") as out:
                out.write(self.requestline + "\r\n" + str(self.headers) + "----\n")
        body = ARGS.body.encode()
        if ARGS.mode == "silent":
            self.connection.settimeout(120)
            try:
                self.connection.recv(1)
            except OSError:
                pass
            self.close_connection = True
            return
        head = ("HTTP/1.0 %d %s\r\nContent-Type: application/json\r\nServer: stub\r\n\r\n"
                % (ARGS.status, "OK" if ARGS.status == 200 else "Not Found")).encode()
        if ARGS.mode == "split":
            self.wfile.write(head + body[:3])
            self.wfile.flush()
            for part in (body[3:8], body[8:]):
                time.sleep(0.2)
                self.wfile.write(part)
                self.wfile.flush()
        else:
            self.wfile.write(head + body)
            self.wfile.flush()
        self.close_connection = True

    def finish(self):
        super().finish()
        raw = self.connection
        if ARGS.mode == "reset":
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif isinstance(raw, ssl.SSLSocket) and ARGS.mode != "truncate":
            try:
                raw.unwrap()
            except (OSError, ssl.SSLError):
                pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def shutdown_request(self, request):
        # No half-close: "truncate" ends without a close notification, "reset" with a reset.
        try:
            request.close()
        except OSError:
            pass


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", default="normal")
    parser.add_argument("--body", default='{"data":[{"price":12.5}]}')
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--tls", nargs=2)
    parser.add_argument("--requests")
    ARGS = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    if ARGS.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(ARGS.tls[0], ARGS.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
