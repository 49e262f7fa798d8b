#!/usr/bin/env python3
"""Opens N keep-alive connections to the local API, one GET /status on each (answered or
refused, the connection stays open), prints "open" and holds them for HOLD seconds.

    local_api_flood.py N HOLD
"""
import socket
import sys
import time

count, hold = int(sys.argv[1]), float(sys.argv[2])
request = b"GET /status HTTP/1.1\r\nHost: 127.0.0.1:41821\r\n\r\n"
held = []
for _ in range(count):
    conn = socket.create_connection(("127.0.0.1", 41821), timeout=10)
    conn.sendall(request)
    try:
        conn.recv(65536)
    except OSError:
        pass
    held.append(conn)
print("open", flush=True)
time.sleep(hold)
