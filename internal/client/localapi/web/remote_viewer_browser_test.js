// The page's remote-desktop viewer in Chromium against a test server that plays the other
// side of GET /remote/view: the stream decoded however it is split, pictures and the cursor
// drawn, input sent back as the protocol lays it out, the PIN prompt, notices, the endings,
// and damaged streams that must end the session with a message and nothing drawn.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const zlib = require('node:zlib');
const f = require('./page_fixture.js');
const rv = require('./remote_viewer_fixture.js');

const { Msg } = rv;
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const SKIP = fs.existsSync(CHROMIUM) ? false : `no Chromium at ${CHROMIUM}`;

let server;
let browser;
const views = [];
let viewWaiter = null;

before(async () => {
  if (SKIP) return;
  server = await rv.startServer((peer) => {
    views.push(peer);
    if (viewWaiter) viewWaiter();
  });
  browser = await f.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
});

async function newPage({ init } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.goto(`http://${server.origin}/`);
  return page;
}

// Opens the viewer in the page and gives the server's side of its socket.
async function open(page, how = { id: 7, name: 'pc-a' }) {
  const seen = views.length;
  const arrived = new Promise((r) => { viewWaiter = r; });
  if (how.session) await page.evaluate((p) => window.openRemoteSession(p), how);
  else await page.evaluate((p) => window.openRemote(p), how);
  if (views.length === seen) await arrived;
  return views[seen];
}

const pixel = (page, x, y) => page.evaluate(([px, py]) =>
  [...document.getElementById('rdCanvas').getContext('2d').getImageData(px, py, 1, 1).data], [x, y]);
const textOf = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const waitText = (page, id, want) => page.waitForFunction(([i, w]) =>
  document.getElementById(i).textContent.includes(w), [id, want], { timeout: 15000 });

// The keys the page sent, as "Code+" (down) and "Code-" (up), with the other types by name.
function keyLog(peer, from = 0) {
  return peer.messages.slice(from).map((m) => {
    if (m.type === Msg.key) {
      const n = m.payload.readUInt16LE(0);
      return m.payload.subarray(2, 2 + n).toString() + (m.payload[2 + n] === 1 ? '+' : '-');
    }
    return m.type === Msg.sas ? 'SAS' : `type${m.type}`;
  });
}

function mouseOf(m) {
  const p = m.payload;
  return { x: p.readUInt32LE(0), y: p.readUInt32LE(4), b: p[8], wheel: p.readInt16LE(9), hwheel: p.readInt16LE(11) };
}

test('the stream is decoded however it is split, and pictures and the cursor are drawn', { skip: SKIP }, async () => {
  const page = await newPage();
  const peer = await open(page);
  assert.equal(peer.url.search, '?id=7');
  assert.equal(await textOf(page, 'rdMsg'), 'Connecting to pc-a…The other PC shows a bar at the top of its screen while you are viewing it.');
  assert.equal(await textOf(page, 'rdStatus'), 'Connecting…');

  // The hello a byte at a time; then two frames and the cursor in one socket message; then a
  // frame cut across three socket messages inside its pixel data.
  const hello = rv.hello(64, 48, 'pc-a');
  for (const b of hello) peer.send(Buffer.from([b]));
  peer.send(Buffer.concat([
    rv.frame([{ x: 0, y: 0, w: 64, h: 48, rgba: [200, 10, 20] }]),
    rv.cursor(30, 20, true),
    rv.frame([{ x: 10, y: 5, w: 8, h: 4, rgba: [10, 220, 30] }, { x: 60, y: 40, w: 4, h: 8, rgba: [5, 6, 250] }]),
  ]));
  const last = rv.frame([{ x: 40, y: 30, w: 16, h: 16, rgba: [240, 240, 0] }]);
  peer.send(last.subarray(0, 3));
  peer.send(last.subarray(3, 40));
  peer.send(last.subarray(40));

  await waitText(page, 'rdStatus', 'Connected');
  assert.equal(await textOf(page, 'rdSize'), '64 × 48');
  await page.waitForFunction(() => document.getElementById('rdCanvas').getContext('2d')
    .getImageData(41, 31, 1, 1).data[0] === 240, null, { timeout: 15000 });
  assert.deepEqual(await pixel(page, 0, 0), [200, 10, 20, 255]);
  assert.deepEqual(await pixel(page, 17, 8), [10, 220, 30, 255]);
  assert.deepEqual(await pixel(page, 18, 8), [200, 10, 20, 255]);
  assert.deepEqual(await pixel(page, 63, 47), [5, 6, 250, 255]);
  assert.equal(await page.evaluate(() => document.getElementById('rdMsg').hidden), true);
  assert.equal(await page.evaluate(() => document.getElementById('rdCursor').hidden), false);

  // The first hello is answered with the screen in device pixels.
  const size = await peer.next(Msg.viewSize);
  const screen = await page.evaluate(() => [Math.round(screen.width * (devicePixelRatio || 1)), Math.round(screen.height * (devicePixelRatio || 1))]);
  assert.deepEqual([size.payload.readUInt32LE(0), size.payload.readUInt32LE(4)], screen);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('without workers, or with workers that fail, the page inflates the frames itself', { skip: SKIP }, async () => {
  const setups = [
    () => { window.Worker = undefined; },
    () => {
      const Real = window.Worker;
      window.Worker = class extends Real {
        constructor() { super(URL.createObjectURL(new Blob(['throw new Error("this worker fails")']))); }
      };
    },
  ];
  for (const init of setups) {
    const page = await newPage({ init });
    const peer = await open(page);
    peer.send(Buffer.concat([rv.hello(32, 32), rv.frame([{ x: 0, y: 0, w: 32, h: 32, rgba: [77, 88, 99] }])]));
    await page.waitForFunction(() => document.getElementById('rdCanvas').getContext('2d').getImageData(31, 31, 1, 1).data[0] === 77);
    assert.equal(await textOf(page, 'rdStatus'), 'Connected');
    await page.context().close();
  }
});

test('a session opened by its id asks for it', { skip: SKIP }, async () => {
  const page = await newPage();
  const peer = await open(page, { session: 42, name: 'outside' });
  assert.equal(peer.url.search, '?session=42');
  await page.context().close();
});

test('pointer, wheel and keys reach the other side as the protocol lays them out', { skip: SKIP }, async () => {
  const page = await newPage();
  const peer = await open(page);
  peer.send(Buffer.concat([rv.hello(640, 480), rv.frame([{ x: 0, y: 0, w: 640, h: 480, rgba: [30, 30, 30] }])]));
  await waitText(page, 'rdStatus', 'Connected');
  const box = await page.locator('#rdCanvas').boundingBox();

  // A click at the middle of the picture: down with the left button, then up with none.
  let from = peer.messages.length;
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  const clicks = () => peer.messages.slice(from).filter((m) => m.type === Msg.mouse).map(mouseOf);
  await peer.until(() => clicks().findIndex((m) => m.b === 1) >= 0 && clicks().at(-1).b === 0, 'the button up');
  assert.deepEqual(clicks().slice(-2), [{ x: 320, y: 240, b: 1, wheel: 0, hwheel: 0 }, { x: 320, y: 240, b: 0, wheel: 0, hwheel: 0 }]);

  // The wheel in pixels, lines and pages; far too much is clipped.
  const wheels = [
    { deltaY: 100, deltaMode: 0, wheel: -120, hwheel: 0 },
    { deltaY: 3, deltaMode: 1, wheel: -120, hwheel: 0 },
    { deltaY: 1, deltaMode: 2, wheel: -120, hwheel: 0 },
    { deltaY: 2000, deltaMode: 0, wheel: -1200, hwheel: 0 },
    { deltaX: -1, deltaMode: 1, wheel: 0, hwheel: -40 },
  ];
  for (const w of wheels) {
    from = peer.messages.length;
    await page.evaluate(([e, x, y]) => document.getElementById('rdCanvas').dispatchEvent(new WheelEvent('wheel',
      { deltaX: e.deltaX || 0, deltaY: e.deltaY || 0, deltaMode: e.deltaMode, clientX: x, clientY: y, cancelable: true, bubbles: true })),
    [w, box.x + 10, box.y + 10]);
    const m = mouseOf(await peer.next(Msg.mouse, from, 'the wheel'));
    assert.deepEqual([m.wheel, m.hwheel], [w.wheel, w.hwheel], JSON.stringify(w));
  }

  // Keys by their physical code; Ctrl+Alt+End lets Ctrl and Alt go before Ctrl+Alt+Del and
  // never sends End; a key held when the picture loses focus is let go.
  from = peer.messages.length;
  await page.keyboard.press('KeyQ');
  await page.keyboard.down('Control');
  await page.keyboard.down('Alt');
  await page.keyboard.press('End');
  await page.keyboard.up('Alt');
  await page.keyboard.up('Control');
  await page.keyboard.down('Shift');
  await page.evaluate(() => document.getElementById('rdStage').blur());
  await peer.until(() => keyLog(peer, from).includes('ShiftLeft-'), 'Shift to be let go');
  assert.deepEqual(keyLog(peer, from), ['KeyQ+', 'KeyQ-', 'ControlLeft+', 'AltLeft+', 'ControlLeft-', 'AltLeft-',
    'SAS', 'AltLeft-', 'ControlLeft-', 'ShiftLeft+', 'ShiftLeft-']);
  assert.equal(await textOf(page, 'rdToast'), 'Ctrl+Alt+Del pressed on pc-a.');
  await page.keyboard.up('Shift');

  // The bar's Start menu and Refresh.
  from = peer.messages.length;
  await page.evaluate(() => { document.getElementById('rdStart').click(); document.getElementById('rdRefresh').click(); });
  await peer.next(Msg.refresh, from);
  assert.deepEqual(keyLog(peer, from), ['MetaLeft+', 'MetaLeft-', 'type18']);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the PIN prompt, notices and the screen-size choice', { skip: SKIP }, async () => {
  const page = await newPage({ init: () => localStorage.setItem('rdMatch', 'off') });
  const peer = await open(page);
  peer.send(rv.message(Msg.askPIN, rv.text('')));
  await waitText(page, 'rdMsg', 'Type the PIN of pc-a');
  assert.match(await textOf(page, 'rdMsg'), /Ask the person at pc-a for the PIN shown in NEXLOR Tarn under Remote Desktop on that PC\./);
  assert.equal(await textOf(page, 'rdStatus'), 'Waiting for the PIN');
  const field = page.locator('#rdMsg input');
  await field.fill('12345');
  await page.locator('#rdMsg button', { hasText: 'Connect' }).click();
  await waitText(page, 'rdMsg', 'The PIN is six digits.');
  await field.fill('123 456');
  await field.press('Enter');
  const pin = await peer.next(Msg.pin);
  assert.equal(pin.payload.subarray(2).toString(), '123456');
  assert.equal(peer.messages.filter((m) => m.type === Msg.pin).length, 1);
  assert.equal(peer.messages.filter((m) => m.type === Msg.key).length, 0, 'keys typed into the PIN field reached the other PC');
  assert.equal(await textOf(page, 'rdStatus'), 'Checking the PIN…');
  await f.screenshots(page, 'remote-viewer-pin');

  peer.send(rv.message(Msg.askPIN, rv.text('That PIN is not right. 2 more tries.')));
  await page.waitForFunction(() => document.querySelector('#rdMsg p.bad')?.textContent === 'That PIN is not right. 2 more tries.');

  // Notices: one that ends with "…" is brief and plain, any other stays longer in red.
  peer.send(rv.message(Msg.notice, rv.text('Switching to the sign-in screen…')));
  await waitText(page, 'rdToast', 'Switching to the sign-in screen…');
  assert.equal(await page.evaluate(() => document.getElementById('rdToast').className), 'rdtoast');
  peer.send(rv.message(Msg.notice, rv.text('The screen cannot be read now')));
  await waitText(page, 'rdToast', 'The screen cannot be read now');
  assert.equal(await page.evaluate(() => document.getElementById('rdToast').className), 'rdtoast bad');

  // With "rdMatch" off the first hello asks for the PC's own size; the button switches on.
  peer.send(rv.hello(320, 200));
  const first = await peer.next(Msg.viewSize);
  assert.deepEqual([first.payload.readUInt32LE(0), first.payload.readUInt32LE(4)], [0, 0]);
  assert.equal(await textOf(page, 'rdMatch'), 'Fill my screen');
  const from = peer.messages.length;
  await page.evaluate(() => document.getElementById('rdMatch').click());
  const second = await peer.next(Msg.viewSize, from);
  assert.ok(second.payload.readUInt32LE(0) > 0);
  assert.equal(await textOf(page, 'rdMatch'), "PC's own size");
  assert.equal(await page.evaluate(() => localStorage.getItem('rdMatch')), 'on');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('full screen through the window program, also by Ctrl+Alt+Pause, left when the viewer closes', { skip: SKIP }, async () => {
  const page = await newPage({ init: () => { window.fullScreenCalls = []; window.setFullScreen = (on) => window.fullScreenCalls.push(on); } });
  const peer = await open(page);
  peer.send(rv.hello(64, 48));
  await waitText(page, 'rdStatus', 'Connected');
  assert.equal(await textOf(page, 'rdFull'), 'Exit full screen');
  const from = peer.messages.length;
  await page.keyboard.down('Control');
  await page.keyboard.down('Alt');
  await page.keyboard.press('Pause');
  await page.keyboard.up('Alt');
  await page.keyboard.up('Control');
  assert.equal(await textOf(page, 'rdFull'), 'Full screen');
  await page.evaluate(() => document.getElementById('rdFull').click());
  await page.evaluate(() => document.getElementById('rdDisconnect').click());
  assert.deepEqual(await page.evaluate(() => window.fullScreenCalls), [true, false, true, false]);
  await peer.until(() => peer.closed, 'the socket to close');
  assert.ok(!keyLog(peer, from).some((k) => k.startsWith('Pause')), 'Pause reached the other PC');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the endings: the other side\'s reason, a lost connection, no answer, and Disconnect', { skip: SKIP }, async () => {
  const page = await newPage();
  const cases = [
    { hello: true, bye: 'remote control was turned off on this PC', title: 'Session ended', why: 'Remote control was turned off on this PC.' },
    { hello: true, bye: 'the PIN is "wrong"', title: 'Session ended', why: 'The PIN is "wrong"' },
    { hello: true, title: 'Session ended', why: 'The connection to pc-a was lost.' },
    { hello: false, title: 'Could not connect', why: 'Could not reach pc-a. Check that it is online and connected.' },
    { hello: false, bye: 'that device is not on your network', title: 'Could not connect', why: 'That device is not on your network.' },
  ];
  for (const c of cases) {
    const peer = await open(page);
    if (c.hello) peer.send(rv.hello(64, 48));
    if (c.bye !== undefined) peer.send(rv.message(Msg.bye, rv.text(c.bye)));
    if (c.hello) await waitText(page, 'rdStatus', 'Connected');
    peer.close();
    await waitText(page, 'rdStatus', 'Disconnected');
    assert.equal(await page.evaluate(() => document.querySelector('#rdMsg h2').textContent), c.title);
    assert.equal(await page.evaluate(() => document.querySelector('#rdMsg p').textContent), c.why);
    if (c === cases[0]) await f.screenshots(page, 'remote-viewer-ended');
    await page.locator('#rdMsg button', { hasText: 'Close' }).click();
    assert.equal(await page.evaluate(() => document.getElementById('remoteViewer').hidden), true);
  }

  // Disconnect sends an empty goodbye and closes the socket; the overlay goes.
  const peer = await open(page);
  peer.send(rv.hello(64, 48));
  await waitText(page, 'rdStatus', 'Connected');
  await page.evaluate(() => document.getElementById('rdDisconnect').click());
  const bye = await peer.next(Msg.bye);
  assert.equal(bye.payload.readUInt16LE(0), 0);
  await peer.until(() => peer.closed, 'the socket to close');
  assert.equal(await page.evaluate(() => document.getElementById('remoteViewer').hidden), true);
  assert.equal(await page.evaluate(() => document.getElementById('rdClock').textContent), '');

  // Opening a viewer while one is open ends the old one first, with its goodbye.
  const older = await open(page);
  older.send(rv.hello(64, 48));
  await waitText(page, 'rdStatus', 'Connected');
  const newer = await open(page, { id: 8, name: 'pc-b' });
  await older.next(Msg.bye);
  await older.until(() => older.closed, 'the old socket to close');
  assert.equal(await textOf(page, 'rdName'), 'pc-b');
  assert.equal(await textOf(page, 'rdStatus'), 'Connecting…');
  newer.close();
  await waitText(page, 'rdStatus', 'Disconnected');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// Damaged streams: each ends the session with its message, before anything of it is drawn
// or inflated past its announced size; nothing escapes as a page error.
test('a damaged stream ends the session with a message and draws nothing of it', { skip: SKIP }, async () => {
  const page = await newPage();
  const damaged = 'The picture from pc-a is damaged: ';
  const pixels = rv.fill(64, [255, 255, 255]);
  const good = zlib.deflateRawSync(pixels);
  const bomb = zlib.deflateRawSync(Buffer.alloc(64 << 20), { level: 9 });
  const longHead = Buffer.from([Msg.notice, 0xff, 0xff, 0xff, 0xff]);
  const cases = [
    { name: 'a rectangle past the right edge', bytes: rv.frame([{ x: 60, y: 0, w: 8, h: 8, rgba: [255, 255, 255] }]), why: damaged + 'a part of it lies outside the screen.' },
    { name: 'a rectangle whose edge wraps 32 bits', bytes: rv.frame([{ x: 0xfffffff8, y: 0, w: 16, h: 1 }], { data: good }), why: damaged + 'a part of it lies outside the screen.' },
    { name: 'an announced size short of the rectangles', bytes: rv.frame([{ x: 0, y: 0, w: 8, h: 8 }], { raw: 252, data: good }), why: damaged + 'its size does not match its parts.' },
    { name: 'more rectangles than the payload holds', bytes: rv.message(Msg.frame, Buffer.from([0xe8, 0x03, 0, 0, 0, 0])), why: damaged + 'it is cut short.' },
    { name: 'a truncated stream', bytes: rv.frame([{ x: 0, y: 0, w: 8, h: 8 }], { data: good.subarray(0, good.length - 3) }), why: damaged + 'it could not be unpacked.' },
    { name: 'a stream that inflates to more than announced', bytes: rv.frame([{ x: 0, y: 0, w: 8, h: 8 }], { data: bomb }), why: damaged + 'its size does not match its parts.' },
    { name: 'a stream that inflates to less', bytes: rv.frame([{ x: 0, y: 0, w: 8, h: 16 }], { data: good }), why: damaged + 'its size does not match its parts.' },
    { name: 'a header announcing 4 GiB', bytes: longHead, why: 'pc-a sent a message of 4294967295 bytes, more than this page accepts.', flood: true },
    { name: 'a screen larger than a canvas', bytes: rv.hello(100000, 10), why: 'pc-a has a screen of 100000 × 10 pixels, larger than this page can show.' },
  ];
  for (const c of cases) {
    const peer = await open(page);
    peer.send(Buffer.concat([rv.hello(64, 48), rv.frame([{ x: 0, y: 0, w: 64, h: 48, rgba: [1, 2, 3] }])]));
    await page.waitForFunction(() => document.getElementById('rdCanvas').getContext('2d').getImageData(0, 0, 1, 1).data[2] === 3);
    peer.send(c.bytes);
    // A good frame behind the damaged one is not drawn either.
    peer.send(rv.frame([{ x: 0, y: 0, w: 8, h: 8, rgba: [9, 9, 9] }]));
    if (c.flood) {
      // The page stops at the header: what follows is not kept.
      for (let i = 0; i < 64 && !peer.closed; i++) { peer.send(Buffer.alloc(1 << 20)); await peer.drained(); }
    }
    await waitText(page, 'rdStatus', 'Disconnected');
    assert.equal(await page.evaluate(() => document.querySelector('#rdMsg h2').textContent), 'Session ended', c.name);
    assert.equal(await page.evaluate(() => document.querySelector('#rdMsg p').textContent), c.why, c.name);
    await peer.until(() => peer.closed, `${c.name}: the socket to close`);
    if (!c.bytes.equals(rv.hello(100000, 10))) assert.deepEqual(await pixel(page, 0, 0), [1, 2, 3, 255], c.name);
    assert.equal(await page.evaluate(() => RD.qlen), 0, c.name);
    assert.deepEqual(page.errors, [], c.name);
    await page.evaluate(() => document.getElementById('rdDisconnect').click());
  }
  await page.context().close();
});
