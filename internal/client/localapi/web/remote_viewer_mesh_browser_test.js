// The viewer against two real daemons of one network in namespaces (tests/e2e's scene, run
// by remote_viewer_scene.sh): B's page opens A's screen, asks for A's PIN, shows the bitmap
// drawn on A's X display pixel for pixel, sends a click and typed text that A's test X client
// sees, and closing the page ends the session on both PCs. Needs root for the namespaces.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn, execFileSync } = require('node:child_process');
const f = require('./page_fixture.js');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const BUILD = process.env.TARN_BUILD_DIR || (process.env.TARNEX ? path.resolve(process.env.TARNEX, '../../..') : '');
const SCENE = path.join(__dirname, '../../../../tests/e2e/remote_viewer_scene.sh');
const SKIP = (fs.existsSync(CHROMIUM) ? false : `no Chromium at ${CHROMIUM}`)
  || (BUILD ? false : 'TARNEX is not set (scripts/test-web BUILD_DIR sets it)')
  || (process.getuid() === 0 ? false : 'needs root for network namespaces')
  || (fs.existsSync('/usr/bin/Xvfb') ? false : 'needs Xvfb');

// A's background: an 800 × 600 bitmap (tiled by X over a larger screen) that no shift or
// mirror of itself matches, in two colours whose channels all differ.
const PW = 800;
const PH = 600;
const FG = [255, 128, 0];
const BG = [32, 64, 192];
const hex = (c) => '#' + c.map((v) => v.toString(16).padStart(2, '0')).join('');
const isFG = (x, y) => (((x >> 4) * 7 + (y >> 4) * 3 + ((x * y) >> 13)) % 5) < 2;

function writeXBM(file) {
  const row = Math.ceil(PW / 8);
  const bytes = [];
  for (let y = 0; y < PH; y++) {
    for (let b = 0; b < row; b++) {
      let v = 0;
      for (let i = 0; i < 8; i++) if (b * 8 + i < PW && isFG(b * 8 + i, y)) v |= 1 << i;
      bytes.push('0x' + v.toString(16).padStart(2, '0'));
    }
  }
  fs.writeFileSync(file, `#define p_width ${PW}\n#define p_height ${PH}\nstatic unsigned char p_bits[] = {\n${bytes.join(',')}\n};\n`);
}

let scene;
let env;
let browser;
let dir;

before(async () => {
  if (SKIP) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-viewer-'));
  const xbm = path.join(dir, 'pattern.xbm');
  writeXBM(xbm);
  scene = spawn('bash', [SCENE, xbm, hex(FG), hex(BG)], {
    env: { ...process.env, TARN_BUILD_DIR: BUILD }, stdio: ['pipe', 'pipe', 'pipe'],
  });
  let log = '';
  scene.stderr.on('data', (d) => { log += d; });
  env = await new Promise((resolve, reject) => {
    const vars = {};
    const lines = readline.createInterface({ input: scene.stdout });
    lines.on('line', (line) => {
      if (line === 'ready') resolve(vars);
      const at = line.indexOf('=');
      if (at > 0) vars[line.slice(0, at)] = line.slice(at + 1);
    });
    scene.on('exit', (code) => reject(new Error(`the scene ended (${code}): ${log}`)));
  });
  scene.log = () => log;
  browser = await f.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (scene && scene.exitCode === null) {
    const gone = new Promise((r) => scene.on('exit', r));
    scene.stdin.end();
    await gone;
  }
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// The pixels of the picture that differ from the pattern, sampled every 7 pixels away from
// the banner that A shows at the top of its screen while it is viewed; -1 without a picture.
async function mismatches(page) {
  const samples = await page.evaluate(() => {
    const canvas = document.getElementById('rdCanvas');
    if (!canvas.width) return null;
    const d = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    const out = [];
    for (let y = 60; y < canvas.height; y += 7) {
      for (let x = 0; x < canvas.width; x += 7) {
        const o = (y * canvas.width + x) * 4;
        out.push([x, y, d[o], d[o + 1], d[o + 2]]);
      }
    }
    return out;
  });
  if (!samples) return -1;
  return samples.filter(([x, y, ...rgb]) => String(rgb) !== String(isFG(x % PW, y % PH) ? FG : BG)).length;
}

const xev = () => fs.readFileSync(env.XEV_LOG, 'utf8');
const aStatus = async () => (await f.request(env.A_API, 'GET', '/status')).json;
const viewsOnB = () => execFileSync('ip', ['netns', 'exec', env.B_NS, 'ss', '-Htn', 'state', 'established',
  'dst', `${env.A_IP}:41823`]).toString().trim();

test('the viewer shows the other PC, sends it input and ends the session when closed', { skip: SKIP, timeout: 240000 }, async () => {
  const pin = (await aStatus()).remote.pin;
  assert.match(pin, /^[0-9]{6}$/);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // Opened as a user does: Connect on A's row of the Remote Desktop view.
  await page.goto(`http://${env.B_API}/?view=remote`);
  const connect = page.locator(`#rdList [data-peer="${env.A_ID}"] button`, { hasText: 'Connect' });
  await page.waitForFunction((id) => document.querySelector(`#rdList [data-peer="${id}"] button:enabled`), env.A_ID, { timeout: 60000 });
  await connect.click();

  // A asks for its PIN; typed here, it admits the page.
  const field = page.locator('#rdMsg input');
  await field.waitFor({ timeout: 60000 });
  await field.fill(pin.slice(0, 3) + ' ' + pin.slice(3));
  await field.press('Enter');
  await page.waitForFunction(() => document.getElementById('rdStatus').textContent === 'Connected', null, { timeout: 60000 });

  // A's screen, pixel for pixel.
  await f.until(async () => (await mismatches(page)) === 0, 'the picture to show the pattern', 60000)
    .catch(async (e) => { throw new Error(`${e.message}; ${await mismatches(page)} pixels differ`); });
  const size = await page.evaluate(() => [RD.w, RD.h]);
  assert.ok(size[0] >= 800 && size[1] >= 600, `screen ${size}`);
  // The bar comes down when the pointer touches the top edge; it counts the data received.
  await page.mouse.move(640, 1);
  await page.waitForFunction(() => {
    const bar = document.getElementById('rdBar');
    return bar.classList.contains('show') && ['none', 'matrix(1, 0, 0, 1, 0, 0)'].includes(getComputedStyle(bar).transform);
  });
  await page.waitForFunction(() => document.getElementById('rdData').textContent.startsWith('↓ '));
  await f.screenshots(page, 'remote-viewer-live');

  // A click at (200, 150) of A's screen (give or take the pixel that scaling rounds to) and
  // typed text arrive at A's display.
  const box = await page.locator('#rdCanvas').boundingBox();
  await page.mouse.click(box.x + (200 / size[0]) * box.width, box.y + (150 / size[1]) * box.height);
  await page.keyboard.type('hi');
  await f.until(() => /ButtonPress event.*\n.*root:\((199|200|201),(149|150|151)\)/.test(xev()), 'the click at A', 30000);
  await f.until(() => /ButtonRelease event.*\n.*root:\((199|200|201),(149|150|151)\)/.test(xev()), 'the button to go up at A', 30000);
  await f.until(() => /KeyPress event[^]*?keysym 0x68, h\)[^]*?KeyPress event[^]*?keysym 0x69, i\)/.test(xev()), 'the typed text at A', 30000);
  assert.equal((await aStatus()).remote.active, 1);
  assert.notEqual(viewsOnB(), '', 'B holds no connection to A');
  assert.deepEqual(errors, []);

  // Closing the page ends the session: A has no viewer left, B no connection to A.
  await context.close();
  await f.until(async () => (await aStatus()).remote.active === 0, 'A to see the viewer go', 30000);
  await f.until(() => viewsOnB() === '', 'B to close its connection to A', 30000);
  await f.until(() => /stopped viewing this PC/.test(fs.readFileSync(path.join(env.LOGS, 'node-a.log'), 'utf8')), 'A to log the end', 30000);
});
