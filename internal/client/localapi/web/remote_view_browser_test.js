// The remote-desktop view in Chromium against real daemons and tarnex-control: the switch, the
// PIN and unattended access change the daemon (read back through its local API), the device
// list follows the peers, the connect-by-ID form shows the service's and the control server's
// refusals, and an anonymous PC's log-in screen offers its Tarn ID and PIN for help.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const f = require('./page_fixture.js');

const ACCOUNT = { email: 'remote-view@example.com', password: 'remote view pw' };

let control;
let alpha; // the PC whose page is shown
let beta; // its peer
let browser;

before(async () => {
  if (f.SKIP) return;
  control = await f.startControl(ACCOUNT);
  [alpha, beta] = await Promise.all([f.startService(control), f.startService(control)]);
  await f.login(alpha, ACCOUNT, 'alpha');
  await f.login(beta, ACCOUNT, 'beta');
  await f.until(async () => (await alpha.status()).peers?.some((p) => p.name === 'beta'), 'alpha to list beta', 30000);
  browser = await f.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  for (const s of [alpha, beta]) if (s) await s.remove();
  if (control) await control.stop();
});

async function done(page) {
  assert.deepEqual(page.errors, []);
  assert.deepEqual(page.outside, []);
  await page.context().close();
}

const remote = async (service) => (await service.status()).remote;
const spaced = (pin) => `${pin.slice(0, 3)} ${pin.slice(3)}`;

test('the switch, the PIN and unattended access reach the daemon', { skip: f.SKIP }, async () => {
  const page = await f.openPage(browser, alpha, { query: '?view=remote' });
  const body = page.locator('#remoteBody');
  await page.locator('#rdList .item', { hasText: 'beta' }).waitFor();
  // beta has remote control off: its Connect is disabled and the row says why.
  const row = page.locator('#rdList .item', { hasText: 'beta' });
  assert.equal(await row.locator('button').isDisabled(), true);
  assert.match(await row.textContent(), /Remote control is off on that PC/);
  assert.equal(await page.locator('#rdState').textContent(), 'Off. Other devices cannot view or control this PC.');
  assert.equal(await page.locator('#rdPinBox').isHidden(), true);
  const tarnId = (await alpha.status()).node.tarn_id;
  assert.match(tarnId, /^\d{3} \d{3} \d{3}$/);
  assert.equal(await page.locator('#rdMyId').textContent(), tarnId);

  // On: the daemon holds a PIN, shown in two groups and copied without the space.
  await page.locator('input[aria-label="Let other devices control this PC"]').click();
  const on = await f.until(async () => { const r = await remote(alpha); return r.enabled && r; }, 'remote control on');
  await page.locator('#rdMyPin', { hasText: spaced(on.pin) }).waitFor();
  assert.match(await page.locator('#rdState').textContent(), /^On, but the screen can be shared only while someone is signed in/);
  await page.locator('#rdPinBox button', { hasText: 'Copy' }).click();
  await page.locator('#rdPinBox button', { hasText: 'Copied' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), on.pin);

  // New PIN: the daemon makes another and the page shows it.
  await page.locator('#rdNewPin').click();
  const renewed = await f.until(async () => { const r = await remote(alpha); return r.pin !== on.pin && r; }, 'a new PIN');
  await page.locator('#rdMyPin', { hasText: spaced(renewed.pin) }).waitFor();

  // Unattended access for beta: granted with beta's key, listed, then taken away.
  const betaKey = (await beta.status()).node.public_key
    || (await alpha.status()).peers.find((p) => p.name === 'beta').public_key;
  const grant = page.locator('#rdUA .item', { hasText: 'beta' }).locator('input');
  assert.equal(await grant.isChecked(), false);
  await grant.click();
  await f.until(async () => (await remote(alpha)).unattended?.some((g) => g.key === betaKey), 'the grant for beta');
  await f.until(async () => grant.isChecked(), 'the grant switch on');
  await grant.click();
  await f.until(async () => !(await remote(alpha)).unattended?.length, 'the grant removed');
  await f.until(async () => !(await grant.isChecked()), 'the grant switch off');

  await f.screenshots(page, 'remote-view');

  // Off again: the PIN box goes and the daemon has no PIN.
  await page.locator('input[aria-label="Let other devices control this PC"]').click();
  await f.until(async () => !(await remote(alpha)).enabled, 'remote control off');
  await page.locator('#rdPinBox').waitFor({ state: 'hidden' });
  assert.match(await body.textContent(), /Off\. Other devices cannot view or control this PC\./);
  await done(page);
});

test('a grant of a device that left the network can still be taken away', { skip: f.SKIP }, async () => {
  // The grant's key belongs to no peer: the daemon keeps such grants until they are removed.
  const page = await f.openPage(browser, alpha, { query: '?view=remote' });
  const status = await alpha.status();
  const gone = { key: 'A'.repeat(43) + '=', name: 'old laptop' };
  let sent = null;
  await page.route('**/status', async (route) => {
    const s = await (await route.fetch()).json();
    s.remote = { ...s.remote, enabled: true, pin: '123456', unattended: [gone] };
    route.fulfill({ contentType: 'application/json', body: JSON.stringify(s) });
  });
  await page.route('**/remote/unattended', (route) => {
    sent = route.request().postDataJSON();
    route.fulfill({ contentType: 'application/json', body: JSON.stringify(status) });
  });
  const row = page.locator('#rdUA .item', { hasText: 'old laptop' });
  await row.waitFor();
  assert.match(await row.textContent(), /No longer on your network/);
  assert.equal(await row.locator('input').isChecked(), true);
  assert.equal(await row.locator('.switch').getAttribute('title'), 'Take unattended access away');
  assert.equal(await page.locator('#rdMyPin').textContent(), '123 456');
  await row.locator('input').click();
  await f.until(async () => sent, 'the request');
  assert.deepEqual(sent, { device: gone.key, enabled: false });
  await done(page);
});

test('the device list ranks, filters and explains the peers', { skip: f.SKIP }, async () => {
  // Peers in every state the list tells apart, added to the real daemon's status.
  const ago = (ms) => new Date(Date.now() - ms).toISOString();
  const peer = (id, name, extra) => ({ id, name, ip: `100.64.9.${id}`, os: 'windows', online: true, connected: false,
    last_seen: ago(1000), public_key: `k${id}`, remote: true, ...extra });
  const PEERS = [
    peer(11, 'zeta', { connected: true }),
    peer(12, 'Alpha-off', { online: false, last_seen: ago(3 * 3600000) }),
    peer(13, 'beta-locked', { remote: false }),
    peer(14, 'gamma'),
    peer(15, 'delta'),
    peer(16, 'epsilon', { online: false, remote: false }),
  ];
  let extra = PEERS.slice(0, 6);
  let running = true;
  const page = await f.openPage(browser, alpha, { query: '?view=remote' });
  await page.route('**/status', async (route) => {
    const s = await (await route.fetch()).json();
    route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ...s, running, peers: extra }) });
  });
  const names = async () => page.locator('#rdList .item .name').allTextContents();
  const redraw = async (want) => f.until(async () => {
    await page.evaluate(() => refresh());
    return JSON.stringify(await names()) === JSON.stringify(want);
  }, `the list ${want}`);
  // Ready first, then reachable, then offline; by name within each rank. Six peers: no search.
  await redraw(['delta', 'gamma', 'zeta', 'beta-locked', 'Alpha-off', 'epsilon']);
  assert.equal(await page.locator('#rdSearch').isHidden(), true);
  const row = (name) => page.locator('#rdList .item', { hasText: name });
  assert.equal(await row('zeta').locator('button').isEnabled(), true);
  assert.match(await row('zeta').textContent(), /100\.64\.9\.11 · windows · online.*Asks for its PIN, unless it gave this PC unattended access/);
  assert.match(await row('beta-locked').textContent(), /Remote control is off on that PC/);
  assert.equal(await row('beta-locked').locator('button').isDisabled(), true);
  assert.match(await row('Alpha-off').textContent(), /100\.64\.9\.12 · windows · offline, last seen 3 h ago/);
  assert.equal(await row('Alpha-off').locator('.reason').count(), 0);
  assert.equal(await row('Alpha-off').locator('button').isDisabled(), true);

  // Seven peers: the search field filters by name or address at every keystroke.
  extra = [...PEERS, peer(17, 'theta')];
  await redraw(['delta', 'gamma', 'theta', 'zeta', 'beta-locked', 'Alpha-off', 'epsilon']);
  await page.fill('#rdSearch', 'ALPHA');
  await f.until(async () => JSON.stringify(await names()) === '["Alpha-off"]', 'the name filter');
  await page.fill('#rdSearch', '9.14');
  await f.until(async () => JSON.stringify(await names()) === '["gamma"]', 'the address filter');
  await page.fill('#rdSearch', 'nobody');
  await page.locator('#rdList', { hasText: 'No device matches.' }).waitFor();
  await page.fill('#rdSearch', '');

  // The network off: every Connect disabled and the note shown.
  running = false;
  await f.until(async () => { await page.evaluate(() => refresh()); return page.locator('#rdOff').isVisible(); }, 'the switched-off note');
  for (const b of await page.locator('#rdList .item button').all()) assert.equal(await b.isDisabled(), true);
  await done(page);
});

test('the connect-by-ID form shows the refusals of the service and of the control server', { skip: f.SKIP }, async () => {
  const page = await f.openPage(browser, alpha, { query: '?view=remote' });
  await page.locator('#rdTarnId').waitFor();
  const betaId = (await beta.status()).node.tarn_id;
  const ownId = (await alpha.status()).node.tarn_id;
  const CASES = [
    { id: '12', pin: '123456', want: 'A Tarn ID has nine digits, like 123 456 789.' },
    { id: ownId, pin: '123456', want: "That is this PC's own Tarn ID." },
    { id: betaId.replaceAll(' ', '-'), pin: '12', want: 'The PIN is six digits.' },
    // beta has remote control off: the control server answers as for a wrong PIN, so that
    // its answers do not tell which Tarn IDs exist.
    { id: betaId, pin: '123 456', want: 'That Tarn ID or PIN is not right.' },
  ];
  for (const c of CASES) {
    await page.fill('#rdTarnId', c.id);
    await page.fill('#rdPin', c.pin);
    await page.locator('#rdPin').press('Enter');
    await page.locator('#rdGoMsg.bad', { hasText: c.want }).waitFor()
      .catch(async () => { throw new Error(`${c.id}: ${await page.locator('#rdGoMsg').textContent()}`); });
    assert.equal(await page.locator('#rdGoMsg').textContent(), c.want);
    assert.equal(await page.inputValue('#rdPin'), c.pin, 'a refused PIN stays');
    assert.equal(await page.locator('#rdGo').isDisabled(), false);
  }
  await done(page);
});

test('an anonymous PC offers its Tarn ID and PIN on the log-in screen', { skip: f.SKIP }, async () => {
  const anon = await f.startService(control, { args: ['--tarn-id=true'] });
  try {
    await f.until(async () => (await anon.status()).node?.tarn_id, 'an anonymous Tarn ID', 30000);
    const page = await f.openPage(browser, anon);
    const help = page.locator('#helpPanel');
    await help.locator('h2', { hasText: 'Getting help on this PC?' }).waitFor();
    assert.equal(await page.locator('#loginPanel').isVisible(), true);
    assert.match(await help.textContent(), new RegExp((await anon.status()).node.tarn_id));
    await help.locator('input[aria-label="Let them see and control this PC"]').click();
    await f.until(async () => (await remote(anon)).enabled, 'remote control on');
    // The panel follows the service's status: wait until it shows the PIN the service has now.
    const on = await f.until(async () => {
      const r = await remote(anon);
      const shown = await help.locator('.big').allTextContents();
      return r.pin && shown.some((t) => t.includes(spaced(r.pin))) && r;
    }, 'the help panel to show the current PIN', 30000);
    assert.match(await help.textContent(), /Waiting for the NEXLOR Tarn tray: sign in to Windows on this PC\./);
    await help.locator('button', { hasText: 'New PIN' }).click();
    await f.until(async () => (await remote(anon)).pin !== on.pin, 'a new PIN');
    await f.screenshots(page, 'login-help');
    await done(page);
  } finally {
    await anon.remove();
  }
});
