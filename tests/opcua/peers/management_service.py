"""A stand-in of the operator's management service: an HTTPS server (python's http.server with
ssl) that answers each request with the next status code of its list and records what it got.

Usage: management_service.py --port N --cert FILE --key FILE --log FILE [--ca FILE]
                             [--answers 409,201]
With --ca a client certificate signed by that CA is required. Every request is appended to the
log as one JSON line: {"requestline", "headers": [[name, value], ...], "body", "client"} where
client is the common name of the client's certificate (null without one). The last answer of the
list repeats. "READY" is printed once serving.
"""
import argparse
import http.server
import json
import ssl
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--ca")
    parser.add_argument("--answers", default="201")
    args = parser.parse_args()
    answers = [int(a) for a in args.answers.split(",")]
    served = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def answer(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
            peer = self.connection.getpeercert()
            client = None
            if peer:
                for entry in peer.get("subject", ()):
                    for name, value in entry:
                        if name == "commonName":
                            client = value
            with open(args.log, "a", encoding="utf-8") as log:
                log.write(json.dumps({"requestline": self.requestline, "headers": list(self.headers.items()),
                                      "body": body, "client": client}) + "\n")
            code = answers[min(served[0], len(answers) - 1)]
            served[0] += 1
            reply = json.dumps({"code": code}).encode()
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        do_POST = answer
        do_PUT = answer

        def log_message(self, *unused):
            pass

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.ca:
        context.load_verify_locations(args.ca)
        context.verify_mode = ssl.CERT_REQUIRED
    server = http.server.HTTPServer(("127.0.0.1", args.port), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("READY", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
