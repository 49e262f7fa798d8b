#!/usr/bin/env python3
"""Floods and oversized requests against our HTTP servers, for the end-to-end tests.

    server_flood.py hold HOST:PORT N MODE [--from ADDR[,ADDR...]] [--no-reopen]
        Opens N connections (from the given addresses in turn) and sends each the start of
        MODE's request; then, once a second,
        one more byte of it on every connection (a trickle), never reading an answer. A
        connection the server ends is opened anew (unless --no-reopen) at most once a second.
        Prints "open" once all N were opened the first time, "all cut after S s" when the
        server has ended every one (with --no-reopen), and runs until it is killed.
    server_flood.py field HOST:PORT KIND SIZE PATH [--from ADDR]
        One request with a header (KIND header) or a chunked trailer (KIND trailer) value of
        SIZE bytes; prints the answer's status code, or 000 when none came.
    server_flood.py register HOST:PORT
        Registers an anonymous PC with tarnex-control and prints its node token.

MODE: pipelined (20 pipelined GET / that are never read), slow-headers, slow-body-403 (a body
after a request that the local API's guard refuses), register (an anonymous registration of
16 KiB), snapshot (a store snapshot that announces 1 GiB; --from must be the device 18).
"""
import base64
import json
import os
import resource
import socket
import sys
import time


def split(addr):
    host, port = addr.rsplit(":", 1)
    return host.strip("[]"), int(port)


def head(mode, host):
    if mode == "pipelined":
        return ("GET / HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode() * 20
    if mode == "slow-headers":
        return ("GET /status HTTP/1.1\r\nHost: %s\r\n" % host).encode()
    if mode == "slow-body-403":
        return ("POST /up HTTP/1.1\r\nHost: %s\r\nOrigin: http://evil.example\r\n"
                "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n" % host).encode()
    if mode == "register":
        return ("POST /api/v1/register HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                "Content-Length: 16384\r\n\r\n" % host).encode()
    if mode == "snapshot":
        return ("PUT /b/18/snapshots/1700000000-0001 HTTP/1.1\r\nHost: %s\r\n"
                "X-TNX-Meta: c3VtbWFyeQ==\r\nContent-Length: 1073741824\r\n\r\n" % host).encode()
    sys.exit("unknown mode " + mode)


def connect(addr, source):
    host, _ = split(addr)
    conn = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    if source:
        conn.bind((source, 0))
    conn.settimeout(10)
    conn.connect(split(addr))
    conn.setblocking(False)
    return conn


def ended(conn):
    """Whether the server has ended the connection; what it sent is dropped."""
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True


def hold(addr, count, mode, source, reopen):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 256
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(want, soft), max(want, hard)))
    start_bytes = head(mode, addr)
    sources = source.split(",") if source else [None]
    conns = []
    for i in range(count):
        conn = connect(addr, sources[i % len(sources)])
        send_some(conn, start_bytes)
        conns.append(conn)
    print("open", flush=True)
    started = time.monotonic()
    cut = 0
    while True:
        time.sleep(1)
        for i, conn in enumerate(conns):
            if conn is None:
                continue
            # Reading would take the answers that a pipelined flood leaves for the server
            # to hold; its connections are only written to.
            if mode != "pipelined" and ended(conn) or not trickle(conn, mode):
                conn.close()
                cut += 1
                conns[i] = None
                if reopen:
                    try:
                        conns[i] = connect(addr, sources[i % len(sources)])
                        send_some(conns[i], start_bytes)
                    except OSError:
                        conns[i] = None
        if not reopen and all(c is None for c in conns):
            print("all cut after %d s" % (time.monotonic() - started), flush=True)
            while True:
                time.sleep(60)


def send_some(conn, data):
    try:
        conn.send(data)
    except BlockingIOError:
        pass


def trickle(conn, mode):
    """Sends one more byte; False when the connection has gone."""
    if mode == "pipelined":
        return True
    try:
        conn.send(b"x" if mode != "slow-headers" else b"X")
        return True
    except BlockingIOError:
        return True
    except OSError:
        return False


def field(addr, kind, size, path, source):
    host, port = split(addr)
    if kind == "header":
        request = ("GET %s HTTP/1.1\r\nHost: %s\r\nX-Big: %s\r\n\r\n" % (path, addr, "h" * size))
    else:
        request = ("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Sum: %s\r\n\r\n"
                   % (path, addr, "t" * size))
    conn = socket.create_connection((host, port), timeout=10,
                                    source_address=(source, 0) if source else None)
    try:
        conn.sendall(request.encode())
    except OSError:
        pass  # refused before all of it was taken: the answer may still be there
    try:
        line = conn.recv(64).decode(errors="replace")
        print(line[9:12] if line.startswith("HTTP/1.1 ") else "000")
    except OSError:
        print("000")


def register(addr):
    host, port = split(addr)
    body = json.dumps({"anonymous": True, "device_name": "poller", "os": "linux",
                       "version": "1.0.0",
                       "public_key": base64.b64encode(os.urandom(32)).decode()}).encode()
    conn = socket.create_connection((host, port), timeout=10)
    conn.sendall(b"POST /api/v1/register HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json"
                 b"\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                 % (addr.encode(), len(body), body))
    answer = b""
    while True:
        data = conn.recv(65536)
        if not data:
            break
        answer += data
    print(json.loads(answer.split(b"\r\n\r\n", 1)[1])["node_token"])


def main(args):
    source = args[args.index("--from") + 1] if "--from" in args else None
    if args[0] == "hold":
        hold(args[1], int(args[2]), args[3], source, "--no-reopen" not in args)
    elif args[0] == "field":
        field(args[1], args[2], int(args[3]), args[4], source)
    elif args[0] == "register":
        register(args[1])


main(sys.argv[1:])
