#!/usr/bin/env python3
"""A local API that takes 3 s over every answer and then refuses, and a control server that
only counts the connections it gets: a service too busy to answer in time, and where a command
would go if it worked around it. Prints "API_PORT CONTROL_PORT" and serves until killed;
each connection to the control server adds a line to the file given as the argument."""
import http.server
import json
import socket
import sys
import threading
import time


class Busy(http.server.BaseHTTPRequestHandler):
    def answer(self):
        time.sleep(3)
        body = json.dumps({"error": "the service is busy"}).encode()
        self.send_response(503)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = answer

    def log_message(self, *args):
        pass


api = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Busy)
control = socket.socket()
control.bind(("127.0.0.1", 0))
control.listen(16)


def count_control():
    while True:
        conn, _ = control.accept()
        with open(sys.argv[1], "a") as f:
            f.write("connection\n")
        conn.close()


threading.Thread(target=count_control, daemon=True).start()
print(api.server_address[1], control.getsockname()[1], flush=True)
api.serve_forever()
