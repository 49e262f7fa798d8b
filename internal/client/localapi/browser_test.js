// The local API in Chromium: the service has no login of its own, so what keeps other web
// sites out is its guard. A page of another origin, or one reached through a name that points
// at 127.0.0.1 (DNS rebinding), cannot read anything from the service or change anything in
// it; a page on the service's own loopback origin can.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { SKIP, startControl, startService, launchBrowser } = require('./web/page_fixture.js');

let control;
let service;
let site;
let browser;
let api; // "127.0.0.1:PORT"

// A plain request from node, as the service's own programs make them.
function request(method, target, { body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const [host, port] = api.split(':');
    const req = http.request({ host, port, method, path: target, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

async function status() {
  const r = await request('GET', '/status');
  assert.equal(r.status, 200, r.text);
  return JSON.parse(r.text);
}

// The other web site: a blank page on foreign.test, which Chromium resolves to 127.0.0.1.
function serveSite() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>elsewhere</title><body>elsewhere</body>');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

before(async () => {
  if (SKIP) return;
  control = await startControl({ email: 'guard@example.com', password: 'guard pw' });
  service = await startService(control);
  api = service.api;
  site = await serveSite();
  browser = await launchBrowser(['--host-resolver-rules=MAP foreign.test 127.0.0.1, MAP rebind.test 127.0.0.1']);
});

after(async () => {
  if (browser) await browser.close();
  if (site) site.close();
  if (service) await service.remove();
  if (control) await control.stop();
});

async function foreignPage() {
  const page = await browser.newPage();
  await page.goto(`http://foreign.test:${site.address().port}/`);
  return page;
}

test('a page of another origin cannot read the service', { skip: SKIP }, async () => {
  const page = await foreignPage();
  const seen = await page.evaluate(async (base) => {
    const out = {};
    for (const route of ['/status', '/backup', '/update', '/vault/vault.js', '/']) {
      try {
        const r = await fetch(base + route);
        out[route] = `read ${r.status}: ${await r.text()}`;
      } catch (e) {
        out[route] = 'refused';
      }
      // Without CORS the browser hands out an opaque answer: no status, no body.
      const opaque = await fetch(base + route, { mode: 'no-cors' });
      if (opaque.type !== 'opaque' || (await opaque.text()) !== '') out[`${route} no-cors`] = 'readable';
    }
    return out;
  }, `http://${api}`);
  assert.deepEqual(seen, {
    '/status': 'refused', '/backup': 'refused', '/update': 'refused',
    '/vault/vault.js': 'refused', '/': 'refused',
  });
  await page.close();
});

test('a page of another origin cannot change anything in the service', { skip: SKIP }, async () => {
  const page = await foreignPage();
  const results = await page.evaluate(async (base) => {
    const out = [];
    const attempts = [
      // JSON needs the browser's preflight, which the service refuses.
      ['/stop', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }],
      ['/login', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email: 'guard@example.com', password: 'guard pw' }) }],
      // Requests a browser sends without asking first reach the service and are refused.
      ['/stop', { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: '{}' }],
      ['/logout', { method: 'POST', mode: 'no-cors', body: 'x' }],
      ['/login', { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' },
        body: JSON.stringify({ email: 'guard@example.com', password: 'guard pw' }) }],
      ['/down', { method: 'POST', mode: 'no-cors' }],
    ];
    for (const [route, init] of attempts) {
      try {
        const r = await fetch(base + route, init);
        out.push(r.type === 'opaque' ? 'opaque' : `read ${r.status}`);
      } catch (e) {
        out.push('refused');
      }
    }
    // A form posted across origins, as a hostile page would, into a frame of its own.
    const frame = document.createElement('iframe');
    frame.name = 'sink';
    frame.src = 'about:blank';
    await new Promise((resolve) => {
      frame.onload = resolve;
      document.body.appendChild(frame);
    });
    await new Promise((resolve) => {
      frame.onload = resolve;
      const form = document.createElement('form');
      form.method = 'POST';
      form.action = `${base}/stop`;
      form.enctype = 'text/plain';
      form.target = 'sink';
      const field = document.createElement('input');
      field.name = '{"a":"';
      field.value = '"}';
      form.appendChild(field);
      document.body.appendChild(form);
      form.submit();
    });
    // And the remote view's WebSocket.
    out.push(await new Promise((resolve) => {
      const ws = new WebSocket(`${base.replace('http', 'ws')}/remote/view?id=1`);
      ws.onopen = () => resolve('opened');
      ws.onerror = () => resolve('refused');
    }));
    return out;
  }, `http://${api}`);
  assert.deepEqual(results, ['refused', 'refused', 'refused', 'opaque', 'opaque', 'opaque', 'refused']);
  await page.close();

  // The service still runs, nobody logged in, and the control server heard of nobody.
  const s = await status();
  assert.equal(s.state, 'needs_login');
  assert.equal(s.logged_in, false);
});

test('a name that points at the service (DNS rebinding) gets nothing but "forbidden"', { skip: SKIP }, async () => {
  const page = await browser.newPage();
  const port = api.split(':')[1];
  const response = await page.goto(`http://rebind.test:${port}/`);
  assert.equal(response.status(), 403);
  assert.equal(await response.text(), 'forbidden\n');
  const seen = await page.evaluate(async () => {
    const out = [];
    for (const [route, init] of [['/status', {}],
      ['/stop', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }]]) {
      const r = await fetch(route, init); // same origin: the browser lets the page read it
      out.push(`${r.status} ${await r.text()}`);
    }
    return out;
  });
  assert.deepEqual(seen, ['403 forbidden\n', '403 forbidden\n']);
  await page.close();
  assert.equal((await status()).state, 'needs_login');
});

test('the service\'s own loopback origin reads and acts', { skip: SKIP }, async () => {
  const page = await browser.newPage();
  await page.goto(`http://${api}/vault/vault.js`);
  const seen = await page.evaluate(async () => {
    const s = await (await fetch('/status')).json();
    const up = await fetch('/up', { method: 'POST', headers: { 'Content-Type': 'application/json' } });
    return { state: s.state, up: up.status, error: (await up.json()).error };
  });
  assert.equal(seen.state, 'needs_login');
  assert.equal(seen.up, 409);
  assert.match(seen.error, /^not logged in/);
  await page.close();
});
