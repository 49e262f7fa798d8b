// The local web page in Chromium against real daemons and tarnex-control: the frame (log-in,
// main and not-running panels), the network, settings and antivirus views, each showing the
// daemon's real state and changing it through the local API. Screenshots of every view at a
// desktop and a phone size are saved for a person to look at.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const f = require('./page_fixture.js');

const ACCOUNT = { email: 'page@example.com', password: 'page account pw' };

let control;
let alpha; // logged in as "alpha", the PC whose page is shown
let beta; // logged in as "beta", its peer
let browser;
let avDir;

before(async () => {
  if (f.SKIP) return;
  control = await f.startControl(ACCOUNT);
  avDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-page-av-'));
  const env = f.defenderEnv(avDir);
  [alpha, beta] = await Promise.all([f.startService(control, { env }), f.startService(control)]);
  await f.login(alpha, ACCOUNT, 'alpha');
  await f.login(beta, ACCOUNT, 'beta');
  await f.until(async () => (await alpha.status()).peers?.some((p) => p.connected), 'alpha to reach beta', 30000);
  browser = await f.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  for (const s of [alpha, beta]) if (s) await s.remove();
  if (avDir) fs.rmSync(avDir, { recursive: true, force: true });
  if (control) await control.stop();
});

// The page's requests and script errors must stay clean in every test.
async function done(page) {
  assert.deepEqual(page.errors, []);
  assert.deepEqual(page.outside, []);
  await page.context().close();
}

// Collects the page's alerts and confirms; confirms are answered with `answer`.
function dialogs(page, answer = true) {
  const seen = [];
  page.on('dialog', (d) => {
    seen.push(`${d.type()}: ${d.message()}`);
    if (d.type() === 'confirm' && !answer) d.dismiss(); else d.accept();
  });
  return seen;
}

test('the frame shows the daemon, switches views and follows the service down and up', { skip: f.SKIP }, async () => {
  const page = await f.openPage(browser, alpha, { query: '?view=settings' });
  await page.locator('#v-settings h1', { hasText: 'Settings' }).waitFor();
  // A load asks for nothing that is not there, the page's icon included.
  await page.waitForLoadState('networkidle');
  assert.deepEqual(page.console, []);
  const icon = await page.evaluate(async () => {
    const r = await fetch(document.querySelector('link[rel="icon"]').href);
    return [r.status, r.headers.get('content-type')];
  });
  assert.deepEqual(icon, [200, 'image/x-icon']);
  assert.equal(await page.locator('#v-vpn').isHidden(), true);
  assert.equal(await page.locator('#stateText').textContent(), 'Connected');
  assert.equal(await page.locator('#subtitle').textContent(), `alpha · ${(await alpha.status()).node.ip} · ${ACCOUNT.email}`);
  assert.equal(await page.locator('#account').textContent(), `Signed in as ${ACCOUNT.email}`);
  assert.match(await page.locator('#version').textContent(), /^v\d+\.\d+\.\d+/);
  const rail = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--rail-open'));
  assert.match(rail, /^\d+px$/);

  // The connect switch turns the network off and on through the daemon.
  await page.click('#connect');
  await f.until(async () => (await alpha.status()).running === false, 'the network to stop');
  await page.locator('#stateText', { hasText: 'Disconnected' }).waitFor();
  await page.click('#connect');
  await f.until(async () => (await alpha.status()).running === true, 'the network to start');
  await page.locator('#stateText', { hasText: /^Connect(ing…|ed)$/ }).waitFor();

  // A view that does not exist opens the network view.
  await page.goto(`http://${alpha.api}/?view=nothing`);
  await page.locator('#v-vpn').waitFor();
  assert.equal(await page.locator('#v-settings').isHidden(), true);
  await page.click('nav.rail button[data-view="av"]');
  await page.locator('#v-av h1', { hasText: 'Antivirus' }).waitFor();

  // Features of their own show what their routes answer, and nothing more.
  const backup = await alpha.call('GET', '/backup');
  await page.click('nav.rail button[data-view="backup"]');
  if (backup.status !== 200) await page.locator('#backupBody', { hasText: backup.json.error }).waitFor();
  await f.screenshots(page, 'backup');
  await page.click('nav.rail button[data-view="remote"]');
  await page.locator('#remoteBody', { hasText: 'Remote control' }).waitFor();
  await f.screenshots(page, 'remote');
  await done(page);
});

test('the not-running panel follows the service, and the log-in panel logs in', { skip: f.SKIP }, async () => {
  const gamma = await f.startService(control);
  try {
    const page = await f.openPage(browser, gamma);
    await page.locator('#loginPanel h2', { hasText: 'Log in to NEXLOR Tarn' }).waitFor();
    assert.equal(await page.locator('#stateText').textContent(), 'Not logged in');
    assert.equal(await page.locator('#connect').isDisabled(), true);
    assert.equal(await page.inputValue('#loginName'), (await gamma.status()).hostname);

    // A refused log-in shows the service's text without the control server's prefix.
    await page.fill('#loginEmail', ACCOUNT.email);
    await page.fill('#loginPassword', 'wrong password');
    await page.fill('#loginName', 'gamma');
    await page.press('#loginPassword', 'Enter');
    await page.locator('#loginError:not([hidden])').waitFor();
    const refusal = await page.locator('#loginError').textContent();
    assert.ok(refusal.length > 0 && !refusal.includes('control: unauthorized'), refusal);
    assert.equal(await page.locator('#loginButton').textContent(), 'Log in');
    assert.equal((await gamma.status()).logged_in, false);

    await page.fill('#loginPassword', ACCOUNT.password);
    await page.click('#loginButton');
    await page.locator('#body:not([hidden])').waitFor();
    assert.equal(await page.inputValue('#loginPassword'), '');
    const s = await gamma.status();
    assert.equal(s.logged_in, true);
    assert.equal(s.node.name, 'gamma');

    // The service goes away: the page says so, and comes back by itself with the service.
    await gamma.stop();
    await page.locator('#notRunning:not([hidden])').waitFor({ timeout: 10000 });
    assert.equal(await page.locator('#stateText').textContent(), 'Service not running');
    assert.equal(await page.locator('#body').isHidden(), true);
    // It says what starts the service on this system, and offers no log-out it cannot do.
    assert.match(await page.locator('#notRunning').textContent(), /sudo tarnex service start/);
    assert.doesNotMatch(await page.locator('#notRunning').textContent(), /Windows/);
    assert.equal(await page.locator('#logout').isHidden(), true);
    await f.screenshots(page, 'not-running');
    await gamma.restart();
    await page.locator('#body:not([hidden])').waitFor({ timeout: 15000 });

    // Log out asks first, then removes the PC.
    const seen = dialogs(page);
    await page.click('#logout');
    await page.locator('#loginPanel:not([hidden])').waitFor();
    assert.deepEqual(seen, ['confirm: Log out? This PC will be removed from the network.']);
    assert.equal((await gamma.status()).logged_in, false);
    await f.screenshots(page, 'login');
    await done(page);
  } finally {
    await gamma.remove();
  }
});

// An anonymous PC runs its mesh for help by Tarn ID: its switch shows off, as it does while
// the service is not running; a page left open then asks for the status alone, after pauses
// that grow, and finds the service again by itself.
test('the switch shows the user\'s network only, and a page waits longer while the service is down', { skip: f.SKIP }, async () => {
  const anon = await f.startService(control, { args: ['--tarn-id=true'] });
  try {
    await f.until(async () => (await anon.status()).running, 'the anonymous mesh to run', 30000);
    const page = await f.openPage(browser, anon, { clock: true });
    await page.locator('#loginPanel:not([hidden])').waitFor();
    assert.equal(await page.locator('#stateText').textContent(), 'Not logged in');
    assert.deepEqual([await page.locator('#connect').isChecked(), await page.locator('#connect').isDisabled()], [false, true]);

    const asked = [];
    const open = new Set();
    page.on('request', (r) => { asked.push(new URL(r.url()).pathname); open.add(r); });
    for (const end of ['requestfailed', 'requestfinished']) page.on(end, (r) => open.delete(r));
    await anon.stop();
    await page.locator('#notRunning:not([hidden])').waitFor({ timeout: 10000 });
    assert.equal(await page.locator('#connect').isChecked(), false);
    // Twenty seconds of the page's time: a refused request now and then, for the status only.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    asked.length = 0;
    for (let i = 0; i < 20; i++) {
      await page.clock.runFor(1000);
      await f.until(() => open.size === 0, 'the requests of that second to end');
    }
    assert.ok(asked.length >= 2 && asked.length <= 4, `asked ${asked.length} times: ${asked}`);
    assert.deepEqual([...new Set(asked)], ['/status']);
    await page.clock.resume();
    await anon.restart();
    await page.locator('#loginPanel:not([hidden])').waitFor({ timeout: 15000 });
    await done(page);
  } finally {
    await anon.remove();
  }
});

test('the network view lists the peer and its path, and asks the daemon to use it', { skip: f.SKIP }, async () => {
  const page = await f.openPage(browser, alpha);
  const s = await alpha.status();
  const peer = s.peers.find((p) => p.name === 'beta');
  const row = page.locator(`[data-peer="${peer.id}"]`);
  await row.waitFor();
  assert.match(await row.textContent(), new RegExp(`beta${peer.ip.replaceAll('.', '\\.')}`));
  assert.match(await page.locator('#vpnHero h2').textContent(), /^Your own connection$/);
  await f.screenshots(page, 'network');

  // This PC's card, then the peer's.
  const self = page.locator('#vpnDetail .card').first();
  assert.match(await self.textContent(), new RegExp(`Tarn address${s.node.ip.replaceAll('.', '\\.')}`));
  assert.match(await self.textContent(), /Public endpoint/);
  await row.click();
  const card = page.locator('#vpnDetail .card').first();
  await card.locator('h2', { hasText: 'beta' }).waitFor();
  const direct = (await alpha.status()).peers.find((p) => p.id === peer.id).path;
  assert.match(direct, /^direct /);
  assert.match(await card.textContent(), /ConnectionDirect \(\S+\)/);
  assert.match(await card.textContent(), /Total traffic↓ \d+(\.\d)? [KMGT]?B · ↑ \d/);
  assert.equal(await card.locator('button', { hasText: 'Remote Desktop' }).isDisabled(), true);
  await f.screenshots(page, 'network-peer');

  // Refreshes leave an unchanged panel's elements alone while its counters still follow. The
  // panel may change meanwhile (a handshake's age passes a minute): then it is tried again.
  const drawn = () => page.locator('#vpnDetail').evaluate((panel) => {
    const copy = panel.cloneNode(true);
    for (const slot of copy.querySelectorAll('[data-v]')) slot.textContent = '';
    return copy.innerHTML;
  });
  for (let attempt = 1; ; attempt++) {
    const button = await card.locator('button', { hasText: 'Copy address' }).elementHandle();
    await card.locator('button', { hasText: 'Copy address' }).hover();
    const before = await drawn();
    for (let i = 0; i < 2; i++) await page.waitForResponse((r) => r.url().endsWith('/status'));
    if (before !== (await drawn()) && attempt < 5) continue;
    assert.equal(await button.evaluate((b) => b.isConnected), true);
    break;
  }

  // The search narrows the list; nothing found leaves the empty-devices line out.
  await page.fill('#search', 'zzz');
  await page.locator(`[data-peer="${peer.id}"]`).waitFor({ state: 'detached' });
  await page.fill('#search', 'BET');
  await row.waitFor();

  // Using beta's network: the daemon takes it, or answers with its own reason in an alert.
  const seen = dialogs(page);
  if (peer.share_net) {
    await row.locator('button', { hasText: 'Connect' }).click();
    const chosen = async () => ((await alpha.status()).via || {}).device?.id === peer.id;
    await f.until(async () => seen.length === 1 || (await chosen()), 'the alert or the choice');
    if (seen.length === 1) {
      const refusal = (await alpha.call('POST', '/via', { id: peer.id })).json;
      if (refusal && refusal.error) assert.deepEqual(seen, [`alert: ${refusal.error}`]);
    }
    assert.equal((await alpha.call('POST', '/via', { id: 0 })).status, 200);
  }

  // The public servers' tab shows the daemon's answer.
  await page.click('[data-tab="public"]');
  const exits = await alpha.call('GET', '/exits');
  const expected = exits.status === 200 ? null : exits.json.error;
  if (expected) await page.locator('#vpnList p', { hasText: expected }).waitFor();
  await f.screenshots(page, 'network-public');
  await done(page);
});

test('the rail widens on hover and on keyboard focus, and not for a button that was clicked', { skip: f.SKIP }, async () => {
  const page = await f.openPage(browser, alpha);
  await page.locator('#body:not([hidden])').waitFor();
  const open = parseInt(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--rail-open')), 10);
  const widens = (want, what) => page.waitForFunction((w) => Math.round(document.getElementById('rail').getBoundingClientRect().width) === w, want)
    .catch(async () => { throw new Error(`${what}: the rail is ${await page.evaluate(() => document.getElementById('rail').getBoundingClientRect().width)}px wide, not ${want}px`); });

  await page.hover('nav.rail button[data-view="av"]');
  await widens(open, 'on hover');
  await page.click('nav.rail button[data-view="av"]');
  await page.mouse.move(900, 500);
  await widens(60, 'after a click, with the pointer away');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.view), 'av', 'the clicked button keeps its focus');
  await page.keyboard.press('Tab');
  await widens(open, 'with keyboard focus');
  await page.keyboard.press('Enter');
  await page.locator('#v-pw').waitFor();
  await page.mouse.click(900, 500);
  await widens(60, 'once the focus left it');
  await done(page);
});

test('a peer sharing a program with a long name keeps its name and its button, and the phone page does not scroll sideways', { skip: f.SKIP }, async () => {
  const name = 'Customer accounts web portal'; // 28 of the 40 characters a name may have
  const peer = (await alpha.status()).peers.find((p) => p.name === 'beta');
  const added = await beta.call('POST', '/services/add', { name, port: 8088, scheme: 'http', host: '', target_port: 0 });
  assert.equal(added.status, 200, added.text);
  try {
    await f.until(async () => (await alpha.status()).peers.find((p) => p.id === peer.id)?.services?.[0]?.name === name,
      "alpha to learn of beta's program", 30000);
    const page = await f.openPage(browser, alpha);
    const row = page.locator(`[data-peer="${peer.id}"]`);
    await row.locator('.tag', { hasText: name.slice(0, 8) }).waitFor();
    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: 844 });
      const box = await row.evaluate((r) => {
        const rect = (e) => e.getBoundingClientRect().toJSON();
        const label = r.querySelector('.name');
        const tag = [...r.querySelectorAll('.tag')].find((t) => t.title === 'Programs you can open on this device');
        return { row: rect(r), name: rect(label), nameFits: label.scrollWidth <= label.clientWidth, tag: rect(tag),
          last: rect(r.lastElementChild), page: document.documentElement.scrollWidth - document.documentElement.clientWidth };
      });
      assert.ok(box.nameFits && box.name.width > 0, `${width}px: the name shows in full (${JSON.stringify(box.name)})`);
      assert.ok(box.name.right <= box.tag.left, `${width}px: the program's tag covers the name`);
      assert.ok(box.last.left >= box.tag.right && box.last.right <= box.row.right + 0.5,
        `${width}px: the row's button is cut off (${JSON.stringify(box.last)} in ${JSON.stringify(box.row)})`);
      assert.ok(box.page <= 0, `${width}px: the page scrolls sideways by ${box.page}px`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await f.screenshots(page, 'network-long-program');
    await done(page);
  } finally {
    await beta.call('POST', '/services/remove', { port: 8088 });
  }
});

test('settings rename the device, and bad input gets its message before anything is sent', { skip: f.SKIP }, async () => {
  const page = await f.openPage(browser, alpha, { query: '?view=settings' });
  const posted = [];
  page.on('request', (r) => { if (r.method() === 'POST') posted.push(`${new URL(r.url()).pathname} ${r.postData()}`); });
  await page.waitForFunction(() => document.getElementById('setName')?.value === 'alpha');
  assert.equal(await page.locator('#setName').getAttribute('maxlength'), '64');

  await page.fill('#setName', 'alpha two');
  await page.press('#setName', 'Enter');
  await page.locator('#settingsBody .ok', { hasText: 'Saved.' }).waitFor();
  assert.equal((await alpha.status()).node.name, 'alpha two');
  await page.locator('#subtitle', { hasText: 'alpha two' }).waitFor();

  // An empty name: the daemon's refusal in red in the card, and the name stays.
  await page.fill('#setName', '');
  await page.click('#settingsBody button:text-is("Save")');
  const refusal = page.locator('#settingsBody .bad').first();
  await refusal.waitFor();
  assert.ok((await refusal.textContent()).length > 0);
  assert.equal((await alpha.status()).node.name, 'alpha two');

  // A device of the office network needs its address: nothing is sent without it.
  posted.length = 0;
  await page.fill('#svcName', 'Office printer');
  await page.selectOption('#svcKind', 'printer');
  assert.equal(await page.inputValue('#svcPlace'), 'lan');
  assert.equal(await page.getAttribute('#svcTarget', 'placeholder'), 'Its port (9100)');
  await page.click('#svcShare');
  await page.locator('#settingsBody .bad', { hasText: "Enter the office device's address, e.g. 192.168.1.50." }).waitFor();
  assert.deepEqual(posted, []);

  // With the address the request carries the printer's port on both sides.
  await page.fill('#svcHost', '192.168.1.50');
  await page.click('#svcShare');
  await f.until(() => posted.length === 1, 'the share request');
  assert.deepEqual(JSON.parse(posted[0].split(' ').slice(1).join(' ')),
    { name: 'Office printer', port: 9100, scheme: 'printer', host: '192.168.1.50', target_port: 9100 });
  const answer = (await alpha.call('POST', '/services/add', { name: 'x', port: 9100, scheme: 'printer', host: '192.168.1.50', target_port: 9100 })).json;
  if (answer.error) await page.locator('#settingsBody .bad', { hasText: answer.error }).waitFor();

  // A switch the daemon refuses says why in an alert and follows the daemon again.
  const seen = dialogs(page);
  const sharing = (await alpha.status()).share.enabled;
  // The page's own request has its answer before the test asks for the daemon's, which the
  // switch then shows.
  await Promise.all([page.waitForResponse((r) => new URL(r.url()).pathname === '/share'),
    page.click('#settingsBody input[aria-label="Let other devices use this PC\'s network"]')]);
  const share = await alpha.call('POST', '/share', { enabled: sharing });
  if (share.status !== 200) {
    await f.until(() => seen.length === 1, 'the alert');
    assert.deepEqual(seen, [`alert: ${share.json.error}`]);
  }
  await page.waitForFunction((on) => document.querySelector('#settingsBody input[aria-label^="Let other devices use"]').checked === on, sharing);

  // The update check shows the daemon's answer in the status line.
  await page.click('#updCheck');
  await page.locator('#updCheck', { hasText: 'Check for updates' }).waitFor();
  const check = await alpha.call('POST', '/update/check');
  if (check.status !== 200) await page.locator('#settingsBody .bad', { hasText: `The last check failed: ${check.json.error}` }).waitFor();
  await f.screenshots(page, 'settings');

  await page.fill('#setName', 'alpha');
  await page.press('#setName', 'Enter');
  await f.until(async () => (await alpha.status()).node.name === 'alpha', 'the name back');
  await done(page);
});

test('the antivirus view shows Defender, runs a scan and switches automatic care', { skip: f.SKIP }, async () => {
  const page = await f.openPage(browser, alpha, { query: '?view=av' });
  await page.locator('#avBody h2', { hasText: 'This PC is protected' }).waitFor({ timeout: 20000 });
  const text = await page.locator('#avBody').textContent();
  assert.match(text, /Real-time protectionOn/);
  assert.match(text, /Virus definitions1 h ago/);
  assert.match(text, /No threats found on this PC\./);
  // A plain browser has neither the folder picker nor Windows Security.
  assert.equal(await page.locator('[data-action="folder"]').count(), 0);
  assert.equal(await page.locator('#avBody button', { hasText: 'Open Windows Security' }).count(), 0);
  assert.equal(await page.locator('[data-action="quick"]').getAttribute('class'), 'btn primary');

  const care = page.locator('#avBody input[aria-label="Look after Microsoft Defender automatically"]');
  assert.equal(await care.isChecked(), true);
  await care.click();
  await f.until(async () => (await alpha.call('GET', '/antivirus')).json.auto === false, 'automatic care off');
  await page.waitForFunction(() => !document.querySelector('#avBody input[aria-label^="Look after"]').checked);

  await page.click('[data-action="quick"]');
  await page.locator('#avBody .ok', { hasText: /^Quick scan finished just now\. Anything found is listed under Threats below\.$/ })
    .waitFor({ timeout: 30000 });
  const view = (await alpha.call('GET', '/antivirus')).json;
  assert.equal(view.last.kind, 'quick');
  await f.screenshots(page, 'antivirus');

  await care.click();
  await f.until(async () => (await alpha.call('GET', '/antivirus')).json.auto === true, 'automatic care on');
  await done(page);
});

test('the care switch follows the record: a change made elsewhere and a refused click', { skip: f.SKIP }, async () => {
  const page = await f.openPage(browser, alpha, { query: '?view=av' });
  const label = 'Look after Microsoft Defender automatically';
  const care = page.locator(`#avBody input[aria-label="${label}"]`);
  await care.waitFor({ timeout: 20000 });
  const shows = (on) => page.waitForFunction(([l, want]) => document.querySelector(`#avBody input[aria-label="${l}"]`).checked === want, [label, on]);
  const was = (await alpha.call('GET', '/antivirus')).json.auto;
  try {
    // Switched by the command line, say: only `auto` changes in the record.
    assert.equal((await alpha.call('POST', '/antivirus/auto', { auto: !was })).status, 200);
    await shows(!was);
    // A click the service refuses leaves the switch where the record has it.
    await page.route('**/antivirus/auto', (route) => route.fulfill({ status: 500, contentType: 'application/json',
      body: JSON.stringify({ error: 'the antivirus settings could not be saved' }) }));
    await care.click();
    await page.locator('#avBody .bad', { hasText: 'the antivirus settings could not be saved' }).waitFor();
    assert.equal(await care.isChecked(), !was);
    await page.evaluate(() => refresh());
    assert.equal(await care.isChecked(), !was);
  } finally {
    await alpha.call('POST', '/antivirus/auto', { auto: was });
  }
  await done(page);
});

test('with the window program\'s host functions the antivirus view scans a chosen folder', { skip: f.SKIP }, async () => {
  const folder = fs.mkdtempSync(path.join(avDir, 'scan-'));
  const page = await f.openPage(browser, alpha, {
    query: '?view=av',
    // The host functions as the window program binds them, before the page's scripts run.
    init: `window.asked = [];
      window.pickFolder = async (title) => { window.asked.push(title); return ${JSON.stringify(folder)}; };
      window.openWindowsSecurity = () => window.asked.push('security');`,
  });
  await page.locator('#avBody button', { hasText: 'Open Windows Security' }).click();
  await page.click('[data-action="folder"]');
  await f.until(async () => (await alpha.call('GET', '/antivirus')).json.last?.path === folder, 'the folder scan');
  assert.deepEqual(await page.evaluate(() => window.asked), ['security', 'Choose a folder to scan']);
  await done(page);
});
