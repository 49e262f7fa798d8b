#!/usr/bin/env python3
"""Nodes of tarnex-control's relay, for the relay's end-to-end test.

relay_nodes.py CONTROL_URL: registers nodes with the control server (two of ann's account, one
of bob's, one anonymous PC), each on a UDP socket of its own that says hello to the relay the
registration names, and a replayer that sends one node's hello again from its own socket. Then
each case below sends one data frame through the relay; one line per case says whether the
frame reached the socket it was addressed to: "CASE reached" or "CASE dropped", and a frame
that reached any other socket is "CASE astray". Ends with status 1 when a hello went
unanswered.
"""
import base64
import json
import os
import select
import socket
import time
import struct
import sys
import urllib.request

WAIT = 2.0  # how long a frame may take through the relay on a loaded machine


def register(url, email=None):
    req = {"device_name": "relay-node", "public_key": base64.b64encode(os.urandom(32)).decode(),
           "os": "linux", "version": "1.0.0"}
    if email:
        req.update(email=email, password="pw")
    else:
        req["anonymous"] = True
    http = urllib.request.Request(url + "/api/v1/register", data=json.dumps(req).encode(),
                                  headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(http, timeout=10) as reply:
        got = json.load(reply)
    host, port = got["relay"]["addr"].rsplit(":", 1)
    return got["node"]["id"], bytes.fromhex(got["relay"]["token"]), (host, int(port))


class Node:
    def __init__(self, node_id, token, relay):
        self.id, self.token, self.relay = node_id, token, relay
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(WAIT)

    def hello(self, as_node=None):
        who = as_node or self
        self.sock.sendto(b"\x01" + struct.pack(">I", who.id) + who.token, self.relay)
        ack = self.sock.recv(64)
        if ack[:1] != b"\x02":
            sys.exit(f"node {who.id}: no acknowledgement")

    def send(self, to, payload):
        self.sock.sendto(b"\x03" + struct.pack(">I", to.id) + payload, self.relay)



def receiver(nodes, payload):
    """The name of the node whose socket the frame reached within WAIT; none when nobody's."""
    by_sock = {node.sock: name for name, node in nodes.items()}
    end = time.monotonic() + WAIT
    while (left := end - time.monotonic()) > 0:
        ready, _, _ = select.select(list(by_sock), [], [], left)
        for sock in ready:
            frame = sock.recv(65536)
            if frame[:1] == b"\x04" and frame[5:] == payload:
                return by_sock[sock]
    return None


def main():
    url = sys.argv[1]
    nodes = {"ann1": register(url, "ann@example.com"), "ann2": register(url, "ann@example.com"),
             "bob": register(url, "bob@example.com"), "anon": register(url)}
    nodes = {name: Node(*reg) for name, reg in nodes.items()}
    for node in nodes.values():
        node.hello()
    replayer = Node(0, b"", nodes["ann2"].relay)
    replayer.hello(as_node=nodes["ann2"])  # answered like every good hello
    everyone = dict(nodes, replayer=replayer)
    cases = [
        ("ann1-to-ann2", "ann1", "ann2", "ann2"),
        ("ann2-to-ann1", "ann2", "ann1", "ann1"),
        ("ann1-to-bob", "ann1", "bob", "bob"),
        ("bob-to-ann1", "bob", "ann1", "ann1"),
        ("anon-to-ann1", "anon", "ann1", "ann1"),
        ("ann1-to-anon", "ann1", "anon", "anon"),
        # After the replayed hello: ann2's frames still go to ann2, and the replayer is not ann2.
        ("ann1-to-ann2-after-replay", "ann1", "ann2", "ann2"),
        ("replayer-as-ann2-to-ann1", "replayer", "ann1", "ann1"),
    ]
    for i, (case, sender, to, at) in enumerate(cases):
        payload = b"frame %d" % i
        everyone[sender].send(nodes[to], payload)
        got = receiver(everyone, payload)
        print(case, "dropped" if got is None else "reached" if got == at else "astray")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
