// The antivirus view's rules over records the Defender stand-in cannot easily be brought to
// give (threats, other engines, ages): the page of a real daemon is shown, and its GET
// /antivirus alone is answered with each small record.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const f = require('./page_fixture.js');

const ACCOUNT = { email: 'av-view@example.com', password: 'av view pw' };
let control;
let service;
let browser;

before(async () => {
  if (f.SKIP) return;
  control = await f.startControl(ACCOUNT);
  service = await f.startService(control);
  await f.login(service, ACCOUNT, 'guarded');
  browser = await f.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.remove();
  if (control) await control.stop();
});

const ago = (ms) => new Date(Date.now() - ms).toISOString();
const HOUR = 3600000;

function record(report, extra = {}) {
  return {
    supported: true, engine: 'Microsoft Defender', primary: true, tamper: false, auto: true,
    report: {
      level: 'protected', reasons: [], engine: 'Microsoft Defender', real_time: true, active: 0,
      sig_updated: ago(HOUR), quick_scan: ago(24 * HOUR), checked: ago(1000), threats: [], ...report,
    },
    ...extra,
  };
}

const CASES = [
  {
    name: 'real-time protection off and two active threats',
    view: record({ level: 'risk', real_time: false, active: 2, reasons: ['Real-time protection is off.'],
      threats: [{ name: 'Test.A', severity: 'High', file: 'C:\\a.exe', time: ago(HOUR), status: 'Active', active: true },
        { name: 'Test.B', severity: 'Low', time: ago(HOUR), status: 'Quarantined', active: false }] }),
    primary: ['realtime', 'remove'],
    plain: ['quick', 'full', 'update'],
    texts: ['This PC is at risk', 'Real-time protection is off.', 'High severity · C:\\a.exe', 'Quarantined'],
    badge: 'Antivirus: this device is at risk',
  },
  {
    name: 'definitions 49 hours old and a quick scan 9 minutes ago',
    view: record({ sig_updated: ago(49 * HOUR) }, { last: { kind: 'quick', name: 'Quick scan', by: 'you', started: ago(10 * 60000), ended: ago(9 * 60000) } }),
    primary: ['quick'],
    plain: ['full', 'update'],
    texts: ['2 days ago', 'Quick scan finished 9 min ago. Anything found is listed under Threats below.'],
    amber: '2 days ago',
  },
  {
    name: 'definitions 20 hours old and a quick scan 11 minutes ago',
    view: record({ sig_updated: ago(20 * HOUR) }, { last: { kind: 'quick', name: 'Quick scan', by: 'you', started: ago(12 * 60000), ended: ago(11 * 60000) } }),
    primary: ['quick'],
    plain: ['full', 'update'],
    texts: ['20 h ago'],
    absent: ['finished'],
  },
  {
    name: 'another antivirus protects the PC',
    view: record({ level: 'other', engine: 'Other Shield' }),
    primary: [],
    plain: [],
    texts: ['Other Shield protects this PC', 'Microsoft Defender stands aside', 'About'],
    absent: ['Threats', 'Real-time protection', 'Look after Microsoft Defender automatically'],
  },
  {
    name: 'a full scan running, asked from the account',
    view: record({}, { running: { kind: 'full', name: 'Full scan', by: 'account', started: ago(65000) } }),
    primary: [],
    plain: [],
    disabled: ['quick', 'full', 'update'],
    texts: ['Full scan running · 00:0', ' · asked from your NEXLOR account', 'A full scan can take an hour or more.'],
    badge: 'Full scan running',
  },
];

test('the antivirus view draws each record by its rules', { skip: f.SKIP }, async () => {
  const page = await f.openPage(browser, service, { query: '?view=av' });
  let current = null;
  await page.route('**/antivirus', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(current) }));
  for (const c of CASES) {
    current = c.view;
    await page.evaluate(() => refresh()); // the view is open: every refresh reads the record
    const body = page.locator('#avBody');
    await page.waitForFunction((want) => document.getElementById('avBody').textContent.includes(want), c.texts[0], { timeout: 10000 })
      .catch(async (e) => { throw new Error(`${c.name}: ${await page.locator('#avBody').textContent()} ${page.errors}`); });
    const text = await body.textContent();
    for (const t of c.texts) assert.ok(text.includes(t), `${c.name}: "${t}" in ${text}`);
    for (const t of c.absent || []) assert.ok(!text.includes(t), `${c.name}: no "${t}"`);
    for (const a of c.primary) assert.equal(await page.getAttribute(`[data-action="${a}"]`, 'class'), 'btn primary', `${c.name}: ${a}`);
    for (const a of c.plain) assert.equal(await page.getAttribute(`[data-action="${a}"]`, 'class'), 'btn', `${c.name}: ${a}`);
    for (const a of c.disabled || []) assert.equal(await page.isDisabled(`[data-action="${a}"]`), true, `${c.name}: ${a}`);
    if (!c.primary.length && !c.plain.length && !c.disabled) assert.equal(await page.locator('[data-action]').count(), 0, c.name);
    if (c.amber) assert.equal(await body.locator('.val.warn').textContent(), c.amber);
    if (c.badge) assert.equal(await page.getAttribute('nav.rail button[data-view="av"]', 'title'), c.badge);
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
