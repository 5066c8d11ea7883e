"""A small HTTPS server for the updater's tests.

Usage: https_server.py ROOT CERT KEY LOG
Serves the files below ROOT on 127.0.0.1 (port chosen by the system, printed on the first line
of standard output) and appends each request's Host header and path to LOG. Paths below a few
prefixes behave otherwise:
  /hang/..., ....hang       accepts the request and never answers
  /redirect/HOST:PORT/PATH  answers 302 to https://HOST:PORT/PATH
  /endless/...              streams zeros without end and without a length
  /short/PATH               promises 50000 bytes more than the file PATH holds, sends the file
                            and closes the connection
"""
import http.server
import os
import ssl
import sys
import threading
import time

ROOT, CERT, KEY, LOG = sys.argv[1:5]
LOG_LOCK = threading.Lock()
ZEROS = bytes(1 << 20)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with LOG_LOCK, open(LOG, "a", encoding="utf-8") as log:
            log.write("%s %s %s\n" % (self.headers.get("Host", ""), self.path,
                                       self.headers.get("User-Agent", "")))
        try:
            self.answer()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def answer(self):
        if self.path.startswith("/hang/") or self.path.endswith(".hang"):
            time.sleep(60)
            return
        if self.path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", "https://" + self.path[len("/redirect/"):])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path.startswith("/endless/"):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            while True:
                self.wfile.write(ZEROS)
        missing = 0
        served_path = self.path
        if served_path.startswith("/short/"):
            missing = 50000
            served_path = served_path[len("/short"):]
        path = os.path.join(ROOT, served_path.lstrip("/"))
        if not os.path.realpath(path).startswith(os.path.realpath(ROOT) + os.sep) or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as served:
            body = served.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body) + missing))
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
