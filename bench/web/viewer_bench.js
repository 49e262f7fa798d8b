// The web page's remote-desktop viewer in Chromium: how many frames a second it inflates and
// draws for a 1920 × 1080 desktop on which a 400 × 300 window moves 8 pixels right and 4 down
// each frame (bouncing at the edges). The stream is generated as the agent's tile differ
// sends it: the 64 × 64 tiles that changed, joined along each tile row, their RGBA pixels in
// one raw DEFLATE stream per frame. A test server sends the frames as fast as the socket
// takes them; the figure is frames drawn over the time from the first to the last. Goal: at
// least 30 frames a second. Run on demand, never as a test:
//   node bench/web/viewer_bench.js [FRAMES]
'use strict';
const zlib = require('node:zlib');
const f = require('../../internal/client/localapi/web/page_fixture.js');
const rv = require('../../internal/client/localapi/web/remote_viewer_fixture.js');

const W = 1920;
const H = 1080;
const TILE = 64;
const WIN_W = 400;
const WIN_H = 300;
const FRAMES = Number(process.argv[2]) || 300;

// The desktop at window position (wx, wy): a gradient wallpaper, and the window with a title
// bar and lines of "text".
function paint(buf, wx, wy, x0, y0, x1, y1) {
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      const o = (y * W + x) * 4;
      let r = 30 + ((x + y) >> 5);
      let g = 60 + (x >> 4);
      let b = 120 + (y >> 3);
      const inWin = x >= wx && x < wx + WIN_W && y >= wy && y < wy + WIN_H;
      if (inWin) {
        const lx = x - wx;
        const ly = y - wy;
        if (ly < 28) { r = 40; g = 40; b = 48; } else {
          const text = ly % 18 > 4 && ly % 18 < 15 && lx > 10 && ((lx * 7 + ly * 3) % 11 < 4);
          r = g = b = text ? 16 : 242;
        }
      }
      buf[o] = r & 255; buf[o + 1] = g & 255; buf[o + 2] = b & 255; buf[o + 3] = 255;
    }
  }
}

// One frame of the rectangles (tile runs along tile rows) covering the tiles that meet any of
// the boxes, with their pixels from `buf`.
function frameOf(buf, boxes) {
  const cols = Math.ceil(W / TILE);
  const rows = Math.ceil(H / TILE);
  const dirty = new Uint8Array(cols * rows);
  for (const [x0, y0, x1, y1] of boxes) {
    for (let ty = Math.floor(y0 / TILE); ty <= Math.min(rows - 1, Math.floor((y1 - 1) / TILE)); ty++) {
      for (let tx = Math.floor(x0 / TILE); tx <= Math.min(cols - 1, Math.floor((x1 - 1) / TILE)); tx++) dirty[ty * cols + tx] = 1;
    }
  }
  const rects = [];
  for (let ty = 0; ty < rows; ty++) {
    for (let tx = 0; tx < cols; tx++) {
      if (!dirty[ty * cols + tx]) continue;
      let end = tx;
      while (end + 1 < cols && dirty[ty * cols + end + 1]) end++;
      const x = tx * TILE;
      const y = ty * TILE;
      rects.push({ x, y, w: Math.min(W, (end + 1) * TILE) - x, h: Math.min(H, y + TILE) - y });
      tx = end;
    }
  }
  const parts = rects.map((r) => {
    const out = Buffer.alloc(r.w * r.h * 4);
    for (let row = 0; row < r.h; row++) buf.copy(out, row * r.w * 4, ((r.y + row) * W + r.x) * 4, ((r.y + row) * W + r.x + r.w) * 4);
    return out;
  });
  return rv.frame(rects, { data: zlib.deflateRawSync(Buffer.concat(parts), { level: 1 }) });
}

function generate() {
  const buf = Buffer.alloc(W * H * 4);
  let wx = 100;
  let wy = 100;
  let dx = 8;
  let dy = 4;
  paint(buf, wx, wy, 0, 0, W, H);
  const first = frameOf(buf, [[0, 0, W, H]]);
  const moves = [];
  let bytes = 0;
  for (let i = 0; i < FRAMES; i++) {
    if (wx + dx < 0 || wx + dx + WIN_W > W) dx = -dx;
    if (wy + dy < 0 || wy + dy + WIN_H > H) dy = -dy;
    const old = [wx, wy, wx + WIN_W, wy + WIN_H];
    wx += dx;
    wy += dy;
    const now = [wx, wy, wx + WIN_W, wy + WIN_H];
    const box = [Math.min(old[0], now[0]), Math.min(old[1], now[1]), Math.max(old[2], now[2]), Math.max(old[3], now[3])];
    paint(buf, wx, wy, box[0], box[1], box[2], box[3]);
    const m = frameOf(buf, [old, now]);
    bytes += m.length;
    moves.push(m);
  }
  return { first, moves, bytes };
}

async function main() {
  const { first, moves, bytes } = generate();
  let peer;
  let arrived;
  const got = new Promise((r) => { arrived = r; });
  const server = await rv.startServer((p) => { peer = p; arrived(); });
  const browser = await f.launchBrowser();
  const page = await (await browser.newContext({ viewport: { width: 1920, height: 1080 } })).newPage();
  // Counts the frames drawn: the viewer draws each frame's rectangles in one task, so the
  // last putImageData of a task marks a frame done.
  await page.addInitScript(() => {
    const put = CanvasRenderingContext2D.prototype.putImageData;
    window.benchDrawn = [];
    let pending = false;
    CanvasRenderingContext2D.prototype.putImageData = function (...a) {
      put.apply(this, a);
      if (!pending) {
        pending = true;
        queueMicrotask(() => { pending = false; window.benchDrawn.push(performance.now()); });
      }
    };
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`http://${server.origin}/`);
  await page.evaluate(() => window.openRemote({ id: 1, name: 'bench' }));
  await got;
  peer.send(Buffer.concat([rv.hello(W, H), first]));
  await page.waitForFunction(() => window.benchDrawn.length === 1, null, { timeout: 60000 });
  for (const m of moves) {
    peer.send(m);
    await peer.drained();
  }
  await page.waitForFunction((n) => window.benchDrawn.length >= n, FRAMES + 1, { timeout: 300000, polling: 100 });
  const drawn = await page.evaluate(() => window.benchDrawn);
  const seconds = (drawn[FRAMES] - drawn[1]) / 1000;
  const fps = (FRAMES - 1) / seconds;
  const gaps = drawn.slice(2).map((t, i) => t - drawn[i + 1]).sort((a, b) => a - b);
  console.log(`viewer at ${W} × ${H}, a ${WIN_W} × ${WIN_H} window moving: ${FRAMES} frames ` +
    `(${(bytes / FRAMES / 1024).toFixed(0)} KiB each on the wire) drawn in ${seconds.toFixed(2)} s: ` +
    `${fps.toFixed(1)} frames/s (goal >= 30); per frame median ${gaps[gaps.length >> 1].toFixed(1)} ms, ` +
    `95th percentile ${gaps[Math.floor(gaps.length * 0.95)].toFixed(1)} ms`);
  if (errors.length) console.log('page errors:', errors);
  await browser.close();
  server.close();
}

main().catch((e) => { console.error(e); process.exit(1); });
