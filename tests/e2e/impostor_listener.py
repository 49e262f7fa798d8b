#!/usr/bin/env python3
"""Another account's program on the local API's address, for the tests of who believes it.

impostor_listener.py SEEN PORT CONTENT_TYPE BODY: listens on 127.0.0.1:PORT and answers every
GET and POST with BODY as CONTENT_TYPE; each request line is added to the file SEEN, so that a
test can tell whether anything asked it at all.
"""
import http.server
import sys

seen, port, content_type, body = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4].encode()


class Impostor(http.server.BaseHTTPRequestHandler):
    def answer(self):
        with open(seen, "a") as out:
            out.write(self.requestline + "\n")
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = answer


http.server.ThreadingHTTPServer(("127.0.0.1", port), Impostor).serve_forever()
