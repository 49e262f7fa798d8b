#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal of its own, presses Ctrl+C once the command shows its
prompt, and prints how it ended and the terminal's echo afterwards:
"signal=N status=N echo=on|off". Usage: pty_interrupt.py PROMPT COMMAND..."""
import os
import pty
import select
import sys
import termios
import time

prompt = sys.argv[1].encode()
pid, master = pty.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])

seen = b""
deadline = time.monotonic() + 60
while prompt not in seen:
    if time.monotonic() > deadline:
        sys.exit(f"no prompt {prompt!r} within 60 s; the command wrote {seen!r}")
    ready, _, _ = select.select([master], [], [], 1)
    if ready:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            sys.exit(f"the command ended before its prompt; it wrote {seen!r}")
        seen += chunk
# The prompt is written before echo goes off: wait until it is off, as a typing user would.
while termios.tcgetattr(master)[3] & termios.ECHO and time.monotonic() < deadline:
    time.sleep(0.05)
os.write(master, b"\x03")

ended = 0
while ended == 0:
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        sys.exit("the command did not end after Ctrl+C")
    ended, status = os.waitpid(pid, os.WNOHANG)
    if ended == 0:
        try:
            select.select([master], [], [], 0.2)
            os.read(master, 4096)
        except OSError:
            time.sleep(0.2)
echo = "on" if termios.tcgetattr(master)[3] & termios.ECHO else "off"
signal = os.WTERMSIG(status) if os.WIFSIGNALED(status) else 0
code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1
print(f"signal={signal} status={code} echo={echo}")
