// What the viewer's page tests share: a small HTTP server that serves the page and its
// scripts from the source tree and plays the other side of GET /remote/view over a real
// WebSocket, speaking the framed remote-desktop protocol; and builders of its messages.
'use strict';
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const zlib = require('node:zlib');

const WEB = __dirname;
const VAULT = path.join(__dirname, '../../../vaultjs');
const FILES = {
  '/': [path.join(WEB, 'index.html'), 'text/html; charset=utf-8'],
  '/logo-white.png': [path.join(WEB, 'logo-white.png'), 'image/png'],
  '/vault/vault.css': [path.join(VAULT, 'vault.css'), 'text/css'],
  '/vault/vault.js': [path.join(VAULT, 'vault.js'), 'text/javascript'],
  '/vault/vault-ui.js': [path.join(VAULT, 'vault-ui.js'), 'text/javascript'],
};

const Msg = {
  hello: 1, frame: 2, cursor: 3, bye: 4, ping: 5, pong: 6, askPIN: 8, notice: 9,
  mouse: 16, key: 17, refresh: 18, pin: 19, sas: 20, viewSize: 21,
};

function message(type, payload = Buffer.alloc(0)) {
  const head = Buffer.alloc(5);
  head[0] = type;
  head.writeUInt32LE(payload.length, 1);
  return Buffer.concat([head, payload]);
}

function text(s) {
  const utf8 = Buffer.from(s, 'utf8');
  const n = Buffer.alloc(2);
  n.writeUInt16LE(utf8.length);
  return Buffer.concat([n, utf8]);
}

function hello(w, h, name = 'host') {
  const p = Buffer.alloc(8);
  p.writeUInt32LE(w, 0);
  p.writeUInt32LE(h, 4);
  return message(Msg.hello, Buffer.concat([p, text(name)]));
}

function cursor(x, y, visible) {
  const p = Buffer.alloc(9);
  p.writeInt32LE(x, 0);
  p.writeInt32LE(y, 4);
  p[8] = visible ? 1 : 0;
  return message(Msg.cursor, p);
}

// A frame of rectangles {x, y, w, h, rgba: [r, g, b]} filled with one colour each, or with
// `pixels` (a Buffer) when given. `raw` and `data` override the announced size and the stream.
function frame(rects, { raw, data, pixels } = {}) {
  const head = Buffer.alloc(2 + 16 * rects.length + 4);
  head.writeUInt16LE(rects.length, 0);
  let sum = 0;
  const parts = [];
  rects.forEach((r, i) => {
    const o = 2 + 16 * i;
    head.writeUInt32LE(r.x, o);
    head.writeUInt32LE(r.y, o + 4);
    head.writeUInt32LE(r.w, o + 8);
    head.writeUInt32LE(r.h, o + 12);
    sum += r.w * r.h * 4;
    if (!pixels && r.rgba) parts.push(fill(r.w * r.h, r.rgba));
  });
  head.writeUInt32LE(raw === undefined ? sum : raw, head.length - 4);
  const stream = data || zlib.deflateRawSync(pixels || Buffer.concat(parts), { level: 1 });
  return message(Msg.frame, Buffer.concat([head, stream]));
}

function fill(count, [r, g, b]) {
  const out = Buffer.alloc(count * 4);
  for (let i = 0; i < out.length; i += 4) { out[i] = r; out[i + 1] = g; out[i + 2] = b; out[i + 3] = 255; }
  return out;
}

// Splits the framed messages of a byte stream (what the page sends).
class MessageReader {
  constructor() { this.buf = Buffer.alloc(0); this.messages = []; }
  push(chunk) {
    this.buf = Buffer.concat([this.buf, chunk]);
    while (this.buf.length >= 5) {
      const n = this.buf.readUInt32LE(1);
      if (this.buf.length < 5 + n) break;
      this.messages.push({ type: this.buf[0], payload: this.buf.subarray(5, 5 + n) });
      this.buf = this.buf.subarray(5 + n);
    }
  }
}

// One WebSocket connection as the server sees it: send() binary messages, the page's
// framed messages in `messages`, `closed` once the page or the server ended it.
class Peer {
  constructor(socket, url) {
    this.socket = socket;
    this.url = url;
    this.reader = new MessageReader();
    this.messages = this.reader.messages;
    this.closed = false;
    this.pending = Buffer.alloc(0);
    this.waiters = [];
    socket.on('data', (d) => this.onData(d));
    socket.on('close', () => { this.closed = true; this.wake(); });
    socket.on('error', () => {});
  }

  // Sends the bytes as one binary WebSocket message.
  send(bytes) {
    if (this.closed) return;
    const n = bytes.length;
    let head;
    if (n < 126) head = Buffer.from([0x82, n]);
    else if (n < 65536) { head = Buffer.alloc(4); head[0] = 0x82; head[1] = 126; head.writeUInt16BE(n, 2); }
    else { head = Buffer.alloc(10); head[0] = 0x82; head[1] = 127; head.writeBigUInt64BE(BigInt(n), 2); }
    this.socket.write(Buffer.concat([head, bytes]));
  }

  // Resolves once the socket can take more (so a large stream does not pile up in node).
  drained() {
    return this.socket.writableNeedDrain && !this.closed
      ? new Promise((r) => { this.socket.once('drain', r); this.socket.once('close', r); })
      : Promise.resolve();
  }

  close() {
    if (this.closed) return;
    this.socket.end(Buffer.from([0x88, 0]));
  }

  onData(d) {
    this.pending = Buffer.concat([this.pending, d]);
    for (;;) {
      const b = this.pending;
      if (b.length < 2) break;
      let n = b[1] & 0x7f;
      let at = 2;
      if (n === 126) { if (b.length < 4) break; n = b.readUInt16BE(2); at = 4; }
      else if (n === 127) { if (b.length < 10) break; n = Number(b.readBigUInt64BE(2)); at = 10; }
      const masked = b[1] & 0x80;
      const mask = masked ? b.subarray(at, at + 4) : null;
      if (masked) at += 4;
      if (b.length < at + n) break;
      const data = Buffer.from(b.subarray(at, at + n));
      if (mask) for (let i = 0; i < data.length; i++) data[i] ^= mask[i % 4];
      this.pending = b.subarray(at + n);
      const op = b[0] & 0x0f;
      if (op === 8) {
        this.socket.end(Buffer.from([0x88, 0]));
        this.closed = true;
      } else if (op === 0 || op === 2) {
        this.reader.push(data);
      }
    }
    this.wake();
  }

  wake() {
    const w = this.waiters;
    this.waiters = [];
    for (const f of w) f();
  }

  // Waits until fn() is truthy (checked after each arrival); fails after the deadline.
  async until(fn, what, ms = 15000) {
    const end = Date.now() + ms;
    for (;;) {
      const v = fn();
      if (v) return v;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => { this.waiters.push(r); setTimeout(r, 200); });
    }
  }

  // The first message of that type that the page sent after index `from`.
  next(type, from = 0, what = `message ${type}`) {
    return this.until(() => this.messages.slice(from).find((m) => m.type === type), what);
  }
}

// Serves the page; every GET /remote/view WebSocket is handed to onView(peer).
function startServer(onView) {
  const server = http.createServer((req, res) => {
    const file = FILES[new URL(req.url, 'http://x').pathname];
    if (!file) {
      res.writeHead(503, { 'Content-Type': 'text/plain' });
      return res.end('not here');
    }
    res.writeHead(200, { 'Content-Type': file[1], 'Cache-Control': 'no-store' });
    res.end(fs.readFileSync(file[0]));
  });
  server.on('upgrade', (req, socket) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname !== '/remote/view') return socket.destroy();
    const accept = crypto.createHash('sha1')
      .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
    socket.setNoDelay(true);
    onView(new Peer(socket, url));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      server.origin = `127.0.0.1:${server.address().port}`;
      resolve(server);
    });
  });
}

module.exports = { Msg, message, text, hello, cursor, frame, fill, startServer, MessageReader };
