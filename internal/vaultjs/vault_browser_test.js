// vault.js in Chromium, as the local web page runs it: loaded as a plain script on a loopback
// origin, calling tarnex-control on another origin. What the browser seals, node opens, and a
// page on a foreign origin gets no answer from the vault service.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const NxVault = require('./vault.js');
const { SKIP: NO_CONTROL, startControl } = require('./control_fixture.js');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const SKIP = NO_CONTROL || (fs.existsSync(CHROMIUM) ? false : `no Chromium at ${CHROMIUM}`);
const ACCOUNT = { email: 'page@example.com', password: 'page account pw' };
const MASTER = 'Crème brûlée at midnight, 42 times';

let control;
let site;
let browser;

// Serves a blank page that loads vault.js, the way the local web page does.
function servePage() {
  const script = fs.readFileSync(path.join(__dirname, 'vault.js'));
  const server = http.createServer((req, res) => {
    if (req.url === '/vault/vault.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript; charset=utf-8' });
      return res.end(script);
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>vault</title><script src="/vault/vault.js"></script>');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

before(async () => {
  if (SKIP) return;
  const { chromium } = require('playwright-core');
  control = await startControl(ACCOUNT);
  site = await servePage();
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    // No sandbox as root; no background traffic, which this machine's closed network refuses.
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
      '--host-resolver-rules=MAP foreign.test 127.0.0.1'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (site) site.close();
  if (control) await control.stop();
});

test('the page sets up and unlocks a vault across origins, and node opens it', { skip: SKIP }, async () => {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${site.address().port}/`);
  const result = await page.evaluate(async ({ api, email, password, master }) => {
    const client = NxVault.Client(api, 'app');
    const { vault, code } = await NxVault.setup(client, email, password, master);
    await vault.add('login', { name: 'Shop', url: 'shop.example', username: 'ann', password: 'pä55' });
    vault.lock();
    const again = await NxVault.unlock(NxVault.Client(api, 'app'), email, master.normalize('NFD'));
    const totp = await NxVault.totp('JBSWY3DPEHPK3PXP', 59000);
    return { code, entries: again.items.map((i) => i.entry), totp: totp.code };
  }, { api: control.url, email: ACCOUNT.email, password: ACCOUNT.password, master: MASTER });

  assert.match(result.code, /^[A-Z2-7]{4}(-[A-Z2-7]{4}){5}$/);
  assert.equal(result.entries.length, 1);
  assert.equal(result.entries[0].password, 'pä55');
  assert.equal(result.totp, (await NxVault.totp('JBSWY3DPEHPK3PXP', 59000)).code);

  const inNode = await NxVault.unlock(NxVault.Client(control.url), ACCOUNT.email, MASTER);
  assert.deepEqual(inNode.items.map((i) => i.entry), result.entries);
  await page.close();
});

test('a page on a foreign origin gets no answer from the vault service', { skip: SKIP }, async () => {
  const page = await browser.newPage();
  await page.goto(`http://foreign.test:${site.address().port}/`);
  const failure = await page.evaluate(async (api) => {
    try {
      await NxVault.Client(api).req('POST', '/prelogin', { email: 'page@example.com' });
      return null;
    } catch (err) {
      return { message: err.message, status: err.status };
    }
  }, control.url);
  assert.deepEqual(failure, {
    message: 'Could not reach NEXLOR Tarn. Check the internet connection and try again.',
    status: 0,
  });
  await page.close();
});
