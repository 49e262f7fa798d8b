#!/usr/bin/env python3
"""The signed-in user's screen agent for the end-to-end tests, as the tray runs it: a loopback
port whose every connection must open with the 16 token bytes, registered with the local API
every 20 s. Each admitted connection is served by the service program's own agent
("tarnex remote-agent") on the display of DISPLAY, with the connection as its input and
output.

  remote_tray.py LOCAL_API TARNEX NAME
"""
import json
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.request


def register(api, port, token):
    body = json.dumps({"port": port, "token": token.hex()}).encode()
    while True:
        req = urllib.request.Request(f"http://{api}/remote/agent", data=body, method="POST",
                                     headers={"Content-Type": "application/json"})
        try:
            urllib.request.urlopen(req, timeout=5).read()
        except OSError as e:
            print(f"remote_tray: register: {e}", file=sys.stderr, flush=True)
        time.sleep(20)


def serve(conn, token, tarnex, name):
    got = b""
    while len(got) < 16:
        chunk = conn.recv(16 - len(got))
        if not chunk:
            conn.close()
            return
        got += chunk
    if got != token:
        conn.close()
        return
    subprocess.run([tarnex, "remote-agent", "--name", name], stdin=conn, stdout=conn)
    conn.close()


def main():
    api, tarnex, name = sys.argv[1:4]
    token = os.urandom(16)
    ln = socket.socket()
    ln.bind(("127.0.0.1", 0))
    ln.listen()
    threading.Thread(target=register, args=(api, ln.getsockname()[1], token),
                     daemon=True).start()
    while True:
        conn, _ = ln.accept()
        threading.Thread(target=serve, args=(conn, token, tarnex, name), daemon=True).start()


if __name__ == "__main__":
    main()
