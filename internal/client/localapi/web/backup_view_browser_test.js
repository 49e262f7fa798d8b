// The backup view in Chromium against a real daemon and tarnex-control: backing a folder up
// into a folder store, the run's progress, browsing the versions, restoring files (the bytes
// checked on disk), the ransomware alert after many files were rewritten as random bytes under
// new extensions, and its acknowledgement; also keeping other devices' backups.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const f = require('./page_fixture.js');

const ACCOUNT = { email: 'backup-view@example.com', password: 'backup view pw' };

let control;
let service;
let browser;
let root; // src (backed up), copies (the store), restored

before(async () => {
  if (f.SKIP) return;
  control = await f.startControl(ACCOUNT);
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-backup-view-'));
  fs.mkdirSync(path.join(root, 'av'));
  service = await f.startService(control, { env: f.defenderEnv(path.join(root, 'av')) });
  await f.login(service, ACCOUNT, 'keeper');
  browser = await f.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.remove();
  if (control) await control.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const view = async () => (await service.call('GET', '/backup')).json;

// Collects alerts and confirms (all accepted).
function dialogs(page) {
  const seen = [];
  page.on('dialog', (d) => { seen.push(d.message()); d.accept(); });
  return seen;
}

// Waits for the element's text to match, refreshing the page's records meanwhile so that
// short states (a running backup) are not missed between the page's own refreshes.
async function text(page, selector, pattern, ms = 60000) {
  let last = '';
  return f.until(async () => {
    await page.evaluate(() => refresh());
    last = await page.locator(selector).textContent();
    return pattern.test(last) && last;
  }, `${selector} to match ${pattern}`, ms).catch((e) => { throw new Error(`${e.message} (it reads "${last}")`); });
}

test('a folder is backed up, browsed, restored, and a ransomware-like change raises the alert', { skip: f.SKIP }, async () => {
  const src = path.join(root, 'src');
  const docs = path.join(src, 'docs');
  const work = path.join(src, 'work');
  const copies = path.join(root, 'copies');
  fs.mkdirSync(docs, { recursive: true });
  fs.mkdirSync(work);
  const letter = 'Dear customer, the invoice is attached.\n'.repeat(60);
  fs.writeFileSync(path.join(docs, 'letter.txt'), letter);
  fs.writeFileSync(path.join(docs, 'notes.txt'), 'first notes\n');
  for (let i = 1; i <= 12; i++) fs.writeFileSync(path.join(work, `report${i}.txt`), `Report ${i}\n`.repeat(300));
  // A large sparse file keeps the first run busy long enough to be watched.
  fs.writeFileSync(path.join(src, 'disk.img'), '');
  fs.truncateSync(path.join(src, 'disk.img'), 512 << 20);

  const page = await f.openPage(browser, service, { query: '?view=backup' });
  const seen = dialogs(page);
  await page.locator('#bkStatus', { hasText: 'Off. Switch it on below and choose where to keep the copies.' }).waitFor();

  // Settings: on, into a folder of this PC, one folder (a second spelling is not added twice).
  await page.locator('#bkOn').check();
  assert.equal(await page.inputValue('#bkPlace'), 'local');
  await page.fill('#bkLocal', copies);
  await page.fill('#bkAdd', src);
  await page.locator('#bkAdd').press('Enter');
  await page.fill('#bkAdd', src.toUpperCase());
  await page.locator('#bkAdd').press('Enter');
  await page.selectOption('#bkEvery', '6h');
  // Unsaved edits survive the page's refreshes.
  for (let i = 0; i < 2; i++) await page.evaluate(() => refresh());
  assert.deepEqual(await page.locator('#bkFolders .code').allTextContents(), [src]);
  assert.equal(await page.locator('#bkOn').isChecked(), true);
  await page.locator('#bkSave').click();
  await page.locator('#bkSaveMsg', { hasText: 'Saved. The first backup starts now.' }).waitFor();
  const saved = await view();
  assert.deepEqual([saved.enabled, saved.local, saved.folders, saved.every], [true, copies, [src], '6h']);

  // The first run: its progress, then the result.
  await text(page, '#bkStatus', /^(Looking for files… \d+ so far|Copying \d+ files · .* read · .* sent|Finishing…)$/);
  assert.match(await page.getAttribute('nav.rail button[data-view="backup"]', 'title') || '', /Backup/);
  await text(page, '#bkStatus', /^Last backup just now · 15 files · /);
  assert.match(await page.locator('#bkStatus').getAttribute('class'), /ok/);
  assert.match(await page.locator('#bkProtect').textContent(), /Copies on this PC's own drive cannot be locked/);

  // Browse the version and restore: one file in place, one folder into another folder.
  fs.writeFileSync(path.join(docs, 'letter.txt'), 'overwritten by mistake');
  await page.locator('#bkBrowse').click();
  await page.locator('#bkSource .choice', { hasText: /^This PC · 1 version · latest / }).waitFor();
  assert.equal(await page.locator('#bkSource .choice input').isChecked(), true);
  await page.locator('#bkEntries .entry', { hasText: src }).locator('.ename').click();
  await page.locator('#bkEntries .entry', { hasText: 'docs' }).locator('.ename').click();
  await page.locator('#bkEntries .entry', { hasText: 'letter.txt' }).waitFor();
  assert.equal(await page.locator('#bkCount').textContent(), 'Nothing ticked: the whole folder "docs" will be restored');
  assert.deepEqual(await page.locator('.trail button').allTextContents(), ['All folders', src, 'docs']);
  await page.locator('#bkEntries .entry', { hasText: 'letter.txt' }).locator('input').check();
  assert.equal(await page.locator('#bkCount').textContent(), '1 selected');
  await page.locator('#bkRestore').click();
  await text(page, '#bkRestoreProg', /^Restored 1 files \(.*\) to their original places · checked by Microsoft Defender$/);
  assert.equal(seen.pop(), 'Restore 1 item to where they were, replacing the current files?');
  assert.equal(fs.readFileSync(path.join(docs, 'letter.txt'), 'utf8'), letter);

  const restored = path.join(root, 'restored');
  await page.locator('#bkEntries .entry', { hasText: 'letter.txt' }).locator('input').uncheck();
  await page.fill('#bkDest', restored);
  await page.locator('#bkScan').uncheck();
  assert.equal(await page.locator('#bkIntoDir').isChecked(), true);
  await page.locator('#bkRestore').click();
  await text(page, '#bkRestoreProg', new RegExp(`^Restored 2 files \\(.*\\) into ${restored.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
  assert.equal(seen.pop(), `Restore 1 item into ${restored}?`);
  const found = (name) => fs.readdirSync(restored, { recursive: true }).find((p) => path.basename(String(p)) === name);
  assert.equal(fs.readFileSync(path.join(restored, found('letter.txt')), 'utf8'), letter);
  assert.equal(fs.readFileSync(path.join(restored, found('notes.txt')), 'utf8'), 'first notes\n');

  // Ransomware at work: every report rewritten as random bytes under a new extension.
  for (let i = 1; i <= 12; i++) {
    fs.rmSync(path.join(work, `report${i}.txt`));
    fs.writeFileSync(path.join(work, `report${i}.txt.locked`), crypto.randomBytes(4096));
  }
  await page.locator('#bkRun').click();
  const alertCard = page.locator('#bkAlert .alertcard');
  await alertCard.waitFor({ timeout: 60000 });
  assert.match(await alertCard.textContent(), /shows changes that look like ransomware\. Tarn Backup checks every backup for them\./);
  assert.match(await alertCard.textContent(), /12 files were replaced by a scrambled copy with another extension\./);
  await f.until(async () => (await page.getAttribute('nav.rail button[data-view="backup"]', 'title')) === 'Backup: possible ransomware', 'the red badge');
  assert.match(await page.locator('#bkProtect').textContent(), /Marked as possible ransomware/);
  const open = (await view()).alert;
  assert.equal(open.level, 'ransomware');

  await f.screenshots(page, 'backup-alert');

  // The suspect version is marked and its note names the clean one before it.
  await page.locator('#bkBrowse').click();
  await page.locator('#bkSnap option', { hasText: '⚠ possible ransomware' }).waitFor({ state: 'attached' });
  assert.match(await page.locator('#bkSnap option').nth(1).textContent(), /· 15 files · /);
  assert.match(await page.locator('#bkBrowser .warn').textContent(), /^This version was made after changes that look like ransomware: its files may be scrambled\. The last clean version is .+\.$/);

  // "These changes are mine" closes it in the daemon.
  await alertCard.locator('#bkAck').click();
  await alertCard.waitFor({ state: 'detached' });
  assert.match(seen.pop(), /^Only choose this if you changed these files yourself/);
  const after = await view();
  assert.equal(after.alert, undefined);
  assert.ok(after.acked.includes(open.first));
  await f.until(async () => (await page.getAttribute('nav.rail button[data-view="backup"]', 'title')) !== 'Backup: possible ransomware', 'the badge cleared');

  await page.evaluate(() => window.scrollTo(0, 0));
  await f.screenshots(page, 'backup-view');
  assert.deepEqual(page.errors, []);
  assert.deepEqual(page.outside, []);
  await page.context().close();
});

test('the settings card refuses what the service refuses, and the store card keeps other devices\' backups', { skip: f.SKIP }, async () => {
  const page = await f.openPage(browser, service, { query: '?view=backup' });
  await page.locator('#bkSave').waitFor();
  // An empty copies folder is refused in the page; a missing folder to back up by the service.
  await page.fill('#bkLocal', '');
  await page.locator('#bkSave').click();
  assert.equal(await page.locator('#bkSaveMsg').textContent(), 'Choose the folder or drive that keeps the copies.');
  await page.fill('#bkLocal', path.join(root, 'copies'));
  const missing = path.join(root, 'no such folder');
  await page.fill('#bkAdd', missing);
  await page.locator('#bkAdd').press('Enter');
  await page.locator('#bkSave').click();
  await page.locator('#bkSaveMsg.bad', { hasText: `folder not found: ${missing}` }).waitFor();
  assert.ok(!(await view()).folders.includes(missing));

  // The store: the switch keeps the user's position across refreshes until Save.
  const store = path.join(root, 'kept');
  await page.locator('#bkStoreOn').check();
  await page.fill('#bkStorePath', store);
  await page.selectOption('#bkLock', '30');
  for (let i = 0; i < 2; i++) await page.evaluate(() => refresh());
  assert.equal(await page.locator('#bkStoreOn').isChecked(), true);
  await page.locator('#bkStoreSave').click();
  await f.until(async () => (await view()).store.enabled, 'the store on');
  const st = (await view()).store;
  assert.deepEqual([st.path, st.lock_days], [store, 30]);
  await text(page, '#bkStoreMsg', /^(Ready: other devices can back up to .*|Waiting for the network to connect) · 0 devices backed up here · each backup locked for 30 days$/);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// The lines of text that an element's text takes on the page.
const lines = (locator) => locator.evaluate((el) => {
  const range = document.createRange();
  range.selectNodeContents(el);
  return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
});

test('on a phone the restore browser shows whole names', { skip: f.SKIP }, async () => {
  const long = 'Minutes of the quarterly meeting of the board with every appendix and the budget for next year.docx';
  const mail = 'ana.lopez@example.com.txt';
  const device = 'Reception desk computer in the front office (ground floor)';
  const page = await f.openPage(browser, service, { width: 390, height: 844, query: '?view=backup' });
  // The versions of two devices as the service lists them; the page draws what it gets.
  const json = (body) => (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(body) });
  const latest = new Date().toISOString();
  await page.route('**/backup/sources', json({ sources: [
    { id: 0, name: 'keeper', this: true, snapshots: 3, latest, has_key: true },
    { id: 7, name: device, snapshots: 12, latest, has_key: true }] }));
  await page.route('**/backup/snapshots?*', json({ snapshots: [{ name: 'v1', time: latest, files: 2, bytes: 4096 }] }));
  await page.route('**/backup/browse?*', json({ entries: [
    { name: long, path: '/docs/' + long, size: 123456789, mod_time: latest },
    { name: mail, path: '/docs/' + mail, size: 12, mod_time: latest }] }));
  await page.locator('#bkBrowse').click();
  const entry = (name) => page.locator('#bkEntries .entry', { hasText: name });
  await entry(mail).waitFor();

  // The long name keeps the width of its row, and its size and date go under it.
  const [name, text, meta] = await Promise.all(['.ename', '.etext', '.emeta'].map((s) => entry(long).locator(s).boundingBox()));
  assert.ok(name.width > 0.9 * text.width, `the name takes ${name.width} of ${text.width} px`);
  assert.ok(meta.y >= name.y + name.height - 1, 'the size and date are beside the name');
  assert.ok(await lines(entry(long).locator('.ename')) <= 6, 'the name takes a line per word');
  // A name that fits one line is not broken inside it, nor is the e-mail in the header.
  assert.equal(await lines(entry(mail).locator('.ename')), 1);
  assert.equal(await lines(page.locator('#subtitle .part', { hasText: '@' })), 1);
  // Every device of the list shows its whole text.
  const choice = page.locator('#bkSource .choice', { hasText: device }).locator('span');
  assert.deepEqual(await choice.evaluate((el) => [el.scrollWidth <= el.clientWidth, el.getBoundingClientRect().right <= document.documentElement.clientWidth]), [true, true]);
  await f.screenshots(page, 'backup-restore-phone');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the backup card tells what reading the copies back found', { skip: f.SKIP }, async () => {
  // The service's own view, with a finished run whose store check the page is to show.
  const real = await view();
  const hours = (n) => new Date(Date.now() - n * 3600e3).toISOString();
  let current = { ...real, enabled: true, running: false, run: null, alert: null,
    last: { ...(real.last || {}), ok: true, error: '', alert: null, time: hours(1), files: 3, bytes: 4096,
      store_checked: hours(2), store_damage: [] } };
  const page = await f.openPage(browser, service, { query: '?view=backup' });
  await page.route('**/backup', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(current) }));
  await text(page, '#bkProtect', /Copies read back 2 h ago: all whole/);
  current = { ...current, last: { ...current.last, store_damage: [
    'chunk 3fa1: cannot decrypt: wrong key or damaged data', 'snapshot 17-ab12: a chunk is missing'] } };
  await text(page, '#bkProtect', /Reading the copies back on .+ found 2 problems: chunk 3fa1: cannot decrypt: wrong key or damaged data$/);
  assert.equal(await page.locator('#bkProtect .bad').count(), 1);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
