#!/usr/bin/env python3
"""TCP helper of the shared-program tests.

serve HOST PORT: answers each connection, once its input has ended, with that input in upper
  case, then closes it (so a forwarder must pass the half-close through).
send HOST PORT SIZE [GATE]: connects, then (with GATE) writes GATE.open and waits until the
  file GATE exists; sends SIZE random lower-case bytes, ends its side and checks the answer.
  Exit status 3 when the connection is refused, 1 for any other failure.
"""
import os
import random
import socket
import string
import sys
import threading
import time


def serve(host, port):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((host, port))
    srv.listen(64)

    def answer(conn):
        with conn:
            data = bytearray()
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            conn.sendall(bytes(data).upper())

    while True:
        conn, _ = srv.accept()
        threading.Thread(target=answer, args=(conn,), daemon=True).start()


def send(host, port, size, gate):
    try:
        conn = socket.create_connection((host, port), timeout=20)
    except ConnectionRefusedError:
        sys.exit(3)
    with conn:
        if gate:
            open(gate + ".open", "w").close()
            while not os.path.exists(gate):
                time.sleep(0.05)
        data = "".join(random.choice(string.ascii_lowercase) for _ in range(size)).encode()
        conn.sendall(data)
        conn.shutdown(socket.SHUT_WR)
        got = bytearray()
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            got += chunk
    if bytes(got) != data.upper():
        print(f"answer of {len(got)} bytes does not match the {size} sent", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "serve":
        serve(host, port)
    else:
        send(host, port, int(sys.argv[4]), sys.argv[5] if len(sys.argv) > 5 else "")
