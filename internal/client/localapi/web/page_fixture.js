// What the page tests share: tarnex-control with one account, tarnex daemons on their own
// state folders and free loopback ports (userspace network, so no privileges), Chromium through
// playwright-core, and screenshots saved as artifacts for a person to look at.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { SKIP: NO_CONTROL, startControl } = require('../../../vaultjs/control_fixture.js');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const TARNEX = process.env.TARNEX || '';
const SKIP = NO_CONTROL
  || (TARNEX ? false : 'TARNEX is not set (scripts/test-web BUILD_DIR sets it)')
  || (fs.existsSync(CHROMIUM) ? false : `no Chromium at ${CHROMIUM}`);
// Screenshots go to the folder TARN_SCREENSHOTS names (scripts/test-web names one in the build
// folder); without it none are kept.
const SHOTS = process.env.TARN_SCREENSHOTS || '';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// One local API request from node with JSON both ways.
function request(api, method, target, body) {
  return new Promise((resolve, reject) => {
    const [host, port] = api.split(':');
    const headers = { 'Content-Type': 'application/json' };
    const req = http.request({ host, port, method, path: target, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        let json = null;
        try { json = JSON.parse(text); } catch { /* plain text */ }
        resolve({ status: res.statusCode, text, json, headers: res.headers });
      });
    });
    req.on('error', reject);
    if (body !== undefined) req.write(JSON.stringify(body));
    req.end();
  });
}

// Polls fn until it returns a truthy value; fails after a generous deadline.
async function until(fn, what, ms = 20000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) { last = e; }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}: ${last}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A tarnex daemon in the foreground with control as its default server, on its own state
// folder and a free loopback port (`args` go after the fixture's own options); restart()
// starts it again on both after stop().
async function startService(control, { env = {}, args = [] } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-page-'));
  const service = { dir, child: null, api: '', log: '' };
  const launch = async (api) => {
    const child = spawn(TARNEX, ['daemon', '--state-dir', dir, '--local-api', api, '--userspace',
      '--tarn-id=false', ...args], { env: { ...process.env, TARNEX_SERVER: control.url, ...env },
      stdio: ['ignore', 'ignore', 'pipe'] });
    child.stderr.on('data', (d) => { service.log += d; });
    service.child = child;
    for (let i = 0; i < 400 && child.exitCode === null; i++) {
      try {
        if ((await request(api, 'GET', '/status')).status === 200) return true;
      } catch { /* not listening yet */ }
      await new Promise((r) => setTimeout(r, 50));
    }
    child.kill('SIGTERM');
    return false;
  };
  service.stop = () => new Promise((resolve) => {
    const child = service.child;
    if (!child || child.exitCode !== null || child.signalCode !== null) return resolve();
    child.on('exit', () => resolve());
    child.kill('SIGTERM');
  });
  service.restart = async () => {
    if (!(await launch(service.api))) throw new Error(`tarnex daemon did not start again: ${service.log}`);
  };
  service.status = async () => (await request(service.api, 'GET', '/status')).json;
  service.call = (method, target, body) => request(service.api, method, target, body);
  service.remove = async () => {
    await service.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  for (let attempt = 0; attempt < 5; attempt++) {
    service.api = `127.0.0.1:${await freePort()}`;
    if (await launch(service.api)) return service;
    if (!service.log.includes('local API disabled')) break;
  }
  throw new Error(`tarnex daemon did not answer: ${service.log}`);
}

async function login(service, account, name) {
  const r = await service.call('POST', '/login',
    { server_url: '', email: account.email, password: account.password, device_name: name });
  assert.equal(r.status, 200, r.text);
  return r.json;
}

// The environment of a daemon whose antivirus is the PowerShell stand-in's Defender, kept in
// `dir`: healthy, with nothing to care for, and scanning what it is asked to.
function defenderEnv(dir) {
  const file = path.join(dir, 'defender.json');
  const hours = (n) => new Date(Date.now() - n * 3600000).toISOString();
  fs.writeFileSync(file, JSON.stringify({
    trace: path.join(dir, 'trace'),
    computer_status: {
      RealTimeProtectionEnabled: true, IsTamperProtected: false, AMRunningMode: 'Normal',
      AntivirusSignatureLastUpdated: hours(1), QuickScanEndTime: hours(24),
    },
    products: [], threat_catalogue: [], detections: [],
    scan_roots: { quick: [dir], full: [] }, faults: {},
  }));
  return { SystemRoot: path.resolve(TARNEX, '../../../windows'), TARN_POWERSHELL_STATE: file };
}

async function launchBrowser(extraArgs = []) {
  const { chromium } = require('playwright-core');
  return chromium.launch({
    executablePath: CHROMIUM,
    // No sandbox as root; no background traffic, which this machine's closed network refuses.
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', ...extraArgs],
  });
}

// A page of the service at a desktop size, its timers on a clock of the test's with `clock`.
// Every request that leaves the loopback is
// recorded in page.outside, so a test can show the page needs nothing from elsewhere; every
// script error lands in page.errors, and what the console reports as an error (such as a
// file of the page that could not be loaded) in page.console.
async function openPage(browser, service, { width = 1280, height = 800, query = '', init, clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, acceptDownloads: true });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: `http://${service.api}` });
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  // The page's timers on a clock the test may stop and move on (it runs until then).
  if (clock) await page.clock.install();
  page.outside = [];
  page.errors = [];
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (u.hostname !== '127.0.0.1' && u.protocol !== 'data:' && u.protocol !== 'blob:') page.outside.push(req.url());
  });
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.console = [];
  page.on('console', (m) => { if (m.type() === 'error') page.console.push(`${m.text()} (${m.location().url})`); });
  await page.goto(`http://${service.api}/${query}`);
  return page;
}

// Saves the page at the desktop and the phone size as artifacts (looked at, not compared).
async function screenshots(page, name) {
  const save = async (size, options) => {
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, `${name}-${size}.png`), ...options });
  };
  if (SHOTS) fs.mkdirSync(SHOTS, { recursive: true });
  const size = page.viewportSize();
  await save('1280x800');
  await page.setViewportSize({ width: 390, height: 844 });
  await save('390x844', { fullPage: true });
  // Nothing may stick out sideways at the phone width; the message names what does.
  const wide = await page.evaluate(() => [...document.querySelectorAll('body *')]
    .filter((e) => e.getBoundingClientRect().right > document.documentElement.clientWidth + 0.5)
    .map((e) => `${e.tagName.toLowerCase()}.${e.className}`).slice(0, 5));
  await page.setViewportSize(size);
  await settled(page);
  assert.deepEqual(wide, [], `${name}: wider than the 390px screen`);
}

// Waits until the page has drawn itself at its present size: the resize handlers and size
// observers run with the first frame after a change, so what a test measures afterwards (a
// picture to click on) has its new place.
function settled(page) {
  return page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

module.exports = {
  SKIP, startControl, startService, defenderEnv, login, request, until, launchBrowser, openPage, screenshots,
};
