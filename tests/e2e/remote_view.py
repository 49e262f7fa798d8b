#!/usr/bin/env python3
"""A remote-desktop viewer for the end-to-end tests: opens GET /remote/view on a local API as a
WebSocket (as the web page does), speaks the framed protocol over it and follows a small
script given on the command line.

  remote_view.py ADDR QUERY STEP...
  remote_view.py --tcp ADDR STEP...    (straight to a listener, as another PC's service)

Steps, run in order:
  pin:DIGITS        wait for a PIN prompt and answer it
  type:DIGITS       answer the prompt already seen
  noprompt          the next message must not be a PIN prompt
  hello             wait for MsgHello
  frame             wait for a MsgFrame
  mouse:X,Y         send the pointer to X,Y
  key:CODE          press and release the key (a keyboard-event code)
  bye:TEXT          wait for MsgBye with exactly this text
  anybye            wait for MsgBye with a reason, whatever it says
  prompt:TEXT       wait for a PIN prompt with exactly this text
  ping              send MsgPing and wait for MsgPong
  hold:SECONDS      keep reading (answering nothing, pinging as the page does) for that long
  holduntil:PATH    keep reading like hold until the file PATH exists
  touch:PATH        make the file PATH (tells the test how far the view has come)
  quit              send MsgBye and close
Every message read is logged to standard error; any mismatch ends with exit status 1.
"""
import base64
import os
import socket
import struct
import sys
import time

MSG = {1: "Hello", 2: "Frame", 3: "Cursor", 4: "Bye", 5: "Ping", 6: "Pong", 8: "AskPIN",
       9: "Notice", 19: "PIN"}


class WebSocket:
    def __init__(self, addr, path):
        host, port = addr.rsplit(":", 1)
        self.s = socket.create_connection((host, int(port)), timeout=60)
        key = base64.b64encode(os.urandom(16)).decode()
        req = (f"GET {path} HTTP/1.1\r\nHost: {addr}\r\nOrigin: http://{addr}\r\n"
               f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n")
        self.s.sendall(req.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.s.recv(1)
            if not chunk:
                raise SystemExit("remote_view: the handshake was cut")
            head += chunk
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise SystemExit("remote_view: no WebSocket: " + head.decode(errors="replace"))
        self.buf = b""

    def _exact(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv_bytes(self):
        while True:
            b0, b1 = self._exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._exact(8))[0]
            data = self._exact(n)
            op = b0 & 0x0F
            if op == 8:
                raise EOFError
            if op in (0, 1, 2):
                return data

    def send_bytes(self, data):
        mask = os.urandom(4)
        n = len(data)
        head = bytes([0x82])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.s.sendall(head + mask + masked)


class RawStream:
    def __init__(self, addr):
        host, port = addr.rsplit(":", 1)
        self.s = socket.create_connection((host, int(port)), timeout=60)

    def recv_bytes(self):
        data = self.s.recv(65536)
        if not data:
            raise EOFError
        return data

    def send_bytes(self, data):
        self.s.sendall(data)


class Viewer:
    def __init__(self, ws):
        self.ws = ws
        self.pending = b""

    def read(self):
        while len(self.pending) < 5:
            self.pending += self.ws.recv_bytes()
        typ, n = struct.unpack("<BI", self.pending[:5])
        while len(self.pending) < 5 + n:
            self.pending += self.ws.recv_bytes()
        payload, self.pending = self.pending[5:5 + n], self.pending[5 + n:]
        text = ""
        if typ in (4, 8, 9) and len(payload) >= 2:
            ln = struct.unpack("<H", payload[:2])[0]
            text = payload[2:2 + ln].decode()
        print(f"remote_view: got {MSG.get(typ, typ)} {text!r}", file=sys.stderr, flush=True)
        return typ, payload, text

    def send(self, typ, payload=b""):
        self.ws.send_bytes(struct.pack("<BI", typ, len(payload)) + payload)

    def send_text(self, typ, text):
        raw = text.encode()
        self.send(typ, struct.pack("<H", len(raw)) + raw)

    def wait(self, want, what):
        while True:
            typ, payload, text = self.read()
            if typ == 4 and want != 4:
                raise SystemExit(f"remote_view: ended with {text!r} while waiting for {what}")
            if typ == want:
                return payload, text


PING_EVERY = 15  # seconds, as the web page pings: a viewer silent for a minute is let go


def hold(v, over):
    """Reads (answering nothing, but pinging as the page does) until over() is true; a goodbye
    meanwhile fails."""
    v.ws.s.settimeout(0.5)
    next_ping = time.time() + PING_EVERY
    while not over():
        if time.time() >= next_ping:
            v.send(5)
            next_ping += PING_EVERY
        try:
            typ, _, text = v.read()
        except (socket.timeout, TimeoutError):
            continue
        if typ == 4:
            raise SystemExit(f"remote_view: ended with {text!r} while holding")
    v.ws.s.settimeout(60)


def main():
    if sys.argv[1] == "--tcp":
        v = Viewer(RawStream(sys.argv[2]))
    else:
        v = Viewer(WebSocket(sys.argv[1], "/remote/view?" + sys.argv[2]))
    steps = sys.argv[3:]
    for step in steps:
        name, _, arg = step.partition(":")
        if name == "pin":
            v.wait(8, "a PIN prompt")
            v.send_text(19, arg)
        elif name == "type":
            v.send_text(19, arg)
        elif name == "prompt":
            _, text = v.wait(8, "a PIN prompt")
            if text != arg:
                raise SystemExit(f"remote_view: prompt {text!r}, not {arg!r}")
        elif name == "noprompt":
            typ, _, text = v.read()
            if typ == 8:
                raise SystemExit("remote_view: asked for a PIN")
            if typ == 4:
                raise SystemExit(f"remote_view: ended with {text!r}")
        elif name == "hello":
            v.wait(1, "MsgHello")
        elif name == "frame":
            v.send(18)  # a refresh, so a still screen sends a frame too
            v.wait(2, "a frame")
        elif name == "mouse":
            x, y = (int(p) for p in arg.split(","))
            v.send(16, struct.pack("<iiBhh", x, y, 0, 0, 0))
        elif name == "key":
            for down in (1, 0):
                raw = arg.encode()
                v.send(17, struct.pack("<H", len(raw)) + raw + bytes([down]))
        elif name == "bye":
            try:
                _, text = v.wait(4, "MsgBye")
            except EOFError:
                raise SystemExit(f"remote_view: closed without MsgBye {arg!r}")
            if text != arg:
                raise SystemExit(f"remote_view: bye {text!r}, not {arg!r}")
        elif name == "anybye":
            try:
                _, text = v.wait(4, "MsgBye")
            except EOFError:
                raise SystemExit("remote_view: closed without MsgBye")
            if not text:
                raise SystemExit("remote_view: a goodbye without a reason")
        elif name == "ping":
            v.send(5)
            v.wait(6, "MsgPong")
        elif name == "hold":
            end = time.time() + float(arg)
            hold(v, lambda: time.time() >= end)
        elif name == "holduntil":
            hold(v, lambda: os.path.exists(arg))
        elif name == "touch":
            open(arg, "a").close()
        elif name == "quit":
            v.send_text(4, "")
            return
        else:
            raise SystemExit(f"remote_view: unknown step {step!r}")


if __name__ == "__main__":
    try:
        main()
    except EOFError:
        raise SystemExit("remote_view: the view closed")
