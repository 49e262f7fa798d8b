// The password manager in the local web page, in Chromium: the page of a real daemon mounts
// the screens, which talk to tarnex-control's vault routes directly. The whole flow (set up,
// add, search, edit, one-time code, lock, unlock, export, import) runs through the screens,
// and what they saved is read back in node with the same keys.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const f = require('./page_fixture.js');
const NxVault = require('../../../vaultjs/vault.js');

const ACCOUNT = { email: 'vault-page@example.com', password: 'vault page account' };
const MASTER = 'Seven green kites over Lisbon';

let control;
let service;
let browser;
let recoveryCode = ''; // from the set-up, for the recovery at the end

before(async () => {
  if (f.SKIP) return;
  control = await f.startControl(ACCOUNT);
  service = await f.startService(control);
  await f.login(service, ACCOUNT, 'vaulted');
  browser = await f.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.remove();
  if (control) await control.stop();
});

const pw = (page) => page.locator('#pwMount');

async function fill(page, values) {
  for (const [name, value] of Object.entries(values)) await pw(page).locator(`[name="${name}"]`).fill(value);
}

async function error(page) {
  const box = pw(page).locator('.nxv-error');
  await box.waitFor();
  return box.textContent();
}

async function toast(page, text) {
  await pw(page).locator('.nxv-toast', { hasText: text }).first().waitFor();
}

test('the password manager runs its whole flow in the page against the vault service', { skip: f.SKIP }, async () => {
  const page = await f.openPage(browser, service, { query: '?view=pw' });
  await pw(page).locator('h2', { hasText: 'Your passwords, encrypted' }).waitFor();
  await f.screenshots(page, 'password-welcome');
  await pw(page).locator('button', { hasText: 'Set up my vault' }).click();
  // The account's e-mail comes from the service and cannot be changed here.
  assert.equal(await pw(page).locator('.nxv-fixed').textContent(), ACCOUNT.email);
  assert.equal(await pw(page).locator('[name="email"]').count(), 0);

  // Each rule refuses before anything reaches the vault service, and keeps what was typed.
  const vaultCalls = [];
  page.on('request', (r) => { if (r.url().startsWith(control.url)) vaultCalls.push(r.url()); });
  const refusals = [
    [{ account: '', master: MASTER, again: MASTER }, 'Enter your email and your NEXLOR Tarn account password.'],
    [{ account: ACCOUNT.password, master: 'short one', again: 'short one' }, 'The master password needs at least 12 characters.'],
    [{ account: ACCOUNT.password, master: 'password1234', again: 'password1234' }, 'That master password is too easy to guess. Try a short sentence of four or five words.'],
    [{ account: ACCOUNT.password, master: MASTER, again: MASTER + '!' }, 'The two master passwords are not the same.'],
    [{ account: ACCOUNT.password, master: ACCOUNT.password, again: ACCOUNT.password }, 'Use a master password that is different from your NEXLOR Tarn account password.'],
  ];
  for (const [values, message] of refusals) {
    await fill(page, values);
    await pw(page).locator('button[type=submit]').click();
    await pw(page).locator('.nxv-error', { hasText: message }).waitFor();
    assert.equal(await pw(page).locator('[name="again"]').inputValue(), values.again);
  }
  assert.deepEqual(vaultCalls, []);

  await fill(page, { account: ACCOUNT.password, master: MASTER, again: MASTER });
  await pw(page).locator('button[type=submit]').click();
  const codeBox = pw(page).locator('.nxv-code');
  await codeBox.waitFor({ timeout: 30000 });
  const code = await codeBox.getAttribute('data-code');
  assert.match(code, /^[A-Z2-7]{4}(-[A-Z2-7]{4}){5}$/);
  recoveryCode = code;
  const [saved] = await Promise.all([page.waitForEvent('download'), pw(page).locator('button', { hasText: 'Save as a file' }).click()]);
  assert.equal(saved.suggestedFilename(), 'NEXLOR Tarn recovery code.txt');
  const file = fs.readFileSync(await saved.path(), 'utf8');
  assert.ok(file.startsWith(`NEXLOR Tarn recovery code for ${ACCOUNT.email}\r\n\r\n${code}\r\n\r\n`), file);
  const open = pw(page).locator('button', { hasText: 'Open my vault' });
  assert.equal(await open.isDisabled(), true);
  await pw(page).locator('#nxv-saved').check();
  await open.click();

  // A login: the editor's checks first, then the saved entry with its one-time code.
  await pw(page).locator('button', { hasText: 'Add a login' }).click();
  const editorRefusals = [
    [{ name: '', url: '', username: '' }, 'Give the login a name or a website.'],
    [{ name: 'Shop', url: 'not an address', username: '' }, 'The website must be an address like example.com or https://example.com.'],
    [{ url: 'shop.example', totp: '!!!' }, 'That is not a valid authenticator key. Paste the setup key or the otpauth:// link the website showed.'],
  ];
  for (const [values, message] of editorRefusals) {
    await fill(page, values);
    await pw(page).locator('button[type=submit]').click();
    await pw(page).locator('.nxv-error', { hasText: message }).waitFor();
  }
  await fill(page, { name: 'Shop', url: 'shop.example', username: 'ann', password: 'pä55 wörd shop', totp: 'JBSWY3DPEHPK3PXP' });
  await pw(page).locator('button[type=submit]').click();
  await toast(page, 'Saved.');
  await pw(page).locator('.nxv-entry h2', { hasText: 'Shop' }).waitFor();
  await page.waitForFunction(async () => {
    const shown = document.querySelector('.nxv-totp')?.textContent;
    const now = await NxVault.totp('JBSWY3DPEHPK3PXP', Date.now());
    return shown === now.code.slice(0, 3) + ' ' + now.code.slice(3);
  });
  // A plain browser copies without the note about clearing the clipboard.
  await pw(page).locator('.nxv-line', { hasText: 'Password' }).locator('button', { hasText: 'Copy' }).click();
  await toast(page, /^Password copied\.$/);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'pä55 wörd shop');

  // A secure note beside it; the search finds each by its own words.
  await pw(page).locator('button', { hasText: 'New' }).click();
  await pw(page).locator('.nxv-menu button', { hasText: 'Secure note' }).click();
  await pw(page).locator('button[type=submit]').click();
  await pw(page).locator('.nxv-error', { hasText: 'Give the note a name.' }).waitFor();
  await fill(page, { name: 'Alarm code', notes: '4711' });
  await pw(page).locator('button[type=submit]').click();
  await toast(page, 'Saved.');
  const rows = () => pw(page).locator('.nxv-item .nxv-name').allTextContents();
  await f.until(async () => (await rows()).length === 2, 'two rows');
  const searches = [['shop', ['Shop']], ['NOTE', ['Alarm code']], ['ann', ['Shop']], ['zzz', []]];
  for (const [text, names] of searches) {
    await pw(page).locator('[name="search"]').fill(text);
    assert.deepEqual(await rows(), names, text);
  }
  await pw(page).locator('.nxv-empty', { hasText: 'Nothing matches “zzz”.' }).waitFor();
  await pw(page).locator('[name="search"]').fill('');

  // Edit the login; the service holds the change.
  await pw(page).locator('.nxv-item', { hasText: 'Shop' }).click();
  await pw(page).locator('.nxv-entry button', { hasText: 'Edit' }).click();
  await fill(page, { username: 'bob' });
  await pw(page).locator('button[type=submit]').click();
  await toast(page, 'Saved.');
  await pw(page).locator('.nxv-line', { hasText: 'bob' }).waitFor();
  await f.screenshots(page, 'password-entry');
  const inNode = await NxVault.unlock(NxVault.Client(control.url), ACCOUNT.email, MASTER);
  assert.deepEqual(inNode.items.map((i) => [i.kind, i.entry.name, i.entry.username || '']).sort(),
    [['login', 'Shop', 'bob'], ['note', 'Alarm code', '']]);
  inNode.lock();

  // Lock, a wrong master password, then the right one.
  await pw(page).locator('.nxv-toolbar button', { hasText: 'Lock' }).click();
  await pw(page).locator('.nxv-note', { hasText: 'Your vault is locked.' }).waitFor();
  await fill(page, { master: 'Not the master password at all' });
  await pw(page).locator('button[type=submit]').click();
  assert.ok((await error(page)).length > 0);
  await fill(page, { master: MASTER });
  await pw(page).locator('button[type=submit]').click();
  await f.until(async () => (await rows()).length === 2, 'the vault open again', 30000);

  // Export with the master password checked first.
  await pw(page).locator('.nxv-toolbar button', { hasText: 'Settings' }).click();
  const exportSection = pw(page).locator('[data-section="export"]');
  await exportSection.locator('[name="exportMaster"]').fill('wrong master password');
  await exportSection.locator('button[type=submit]').click();
  await exportSection.locator('.nxv-error', { hasText: 'That master password is not right.' }).waitFor({ timeout: 30000 });
  await exportSection.locator('[name="exportMaster"]').fill(MASTER);
  const [exported] = await Promise.all([page.waitForEvent('download', { timeout: 30000 }), exportSection.locator('button[type=submit]').click()]);
  assert.match(exported.suggestedFilename(), /^NEXLOR Tarn passwords \d{4}-\d{2}-\d{2}\.csv$/);
  const csv = fs.readFileSync(await exported.path(), 'utf8');
  assert.match(csv, /Shop,shop\.example,bob,pä55 wörd shop,JBSWY3DPEHPK3PXP/);
  await f.screenshots(page, 'password-settings');

  // Import: rows without a password, user name or notes are counted as skipped.
  await pw(page).locator('[data-section="import"] input[type=file]').setInputFiles({
    name: 'export.csv', mimeType: 'text/csv',
    buffer: Buffer.from('name,url,username,password\nBank,bank.example,ann,s3cret bank\nEmpty,empty.example,,\nBlank,,,\n'),
  });
  await pw(page).locator('[data-section="import"] p', { hasText: /^Found 1 entry in a .+ export \(2 empty rows skipped\)\.$/ }).waitFor();
  await pw(page).locator('button', { hasText: 'Import 1 entry' }).click();
  await toast(page, 'Imported 1 entry. Now delete the CSV file: it is not encrypted.');
  await f.until(async () => (await rows()).length === 3, 'three rows');

  assert.deepEqual(page.errors, []);
  assert.deepEqual(page.outside, []);
  await page.context().close();
});

test('a host that reports nothing copied gets the fallback text', { skip: f.SKIP }, async () => {
  const page = await f.openPage(browser, service, {
    query: '?view=pw',
    init: () => { window.copySecret = async () => false; },
  });
  // A new browser knows of no vault for the account yet.
  await pw(page).locator('button', { hasText: 'I already have a vault' }).click();
  await fill(page, { master: MASTER });
  await pw(page).locator('button[type=submit]').click();
  await pw(page).locator('.nxv-item', { hasText: 'Bank' }).click({ timeout: 30000 });
  await pw(page).locator('.nxv-line', { hasText: 'Password' }).locator('button', { hasText: 'Copy' }).click();
  await toast(page, 'Could not copy. Select it and press Ctrl+C.');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('an open vault locks itself after 15 minutes without use, also when the stored limit is 0', { skip: f.SKIP }, async () => {
  const page = await f.openPage(browser, service, {
    query: '?view=pw',
    init: () => { localStorage.setItem('nxv.autolock', '0'); },
  });
  await page.clock.install();
  await page.reload();
  await pw(page).locator('button', { hasText: 'I already have a vault' }).click();
  await fill(page, { master: MASTER });
  await pw(page).locator('button[type=submit]').click();
  await pw(page).locator('.nxv-item', { hasText: 'Bank' }).waitFor({ timeout: 30000 });
  await page.clock.fastForward('14:00');
  assert.equal(await pw(page).locator('.nxv-item').count(), 3);
  await page.clock.fastForward('01:11');
  await pw(page).locator('.nxv-note', { hasText: 'Locked after 15 minutes without use.' }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the recovery code sets a new master password and opens the vault', { skip: f.SKIP }, async () => {
  assert.ok(recoveryCode, 'the set-up ran first');
  const page = await f.openPage(browser, service, { query: '?view=pw' });
  await pw(page).locator('button', { hasText: 'I already have a vault' }).click();
  await pw(page).locator('button', { hasText: 'Forgot your master password?' }).click();
  await pw(page).locator('button[type=submit]').click();
  await pw(page).locator('.nxv-error', { hasText: 'Enter your email, recovery code and account password.' }).waitFor();
  const next = 'Four quiet owls at the harbour';
  await fill(page, { code: recoveryCode.toLowerCase(), account: ACCOUNT.password, master: next, again: next });
  await pw(page).locator('button[type=submit]').click();
  await pw(page).locator('.nxv-note', { hasText: 'Your master password is changed and your old recovery code no longer works. Here is your new one.' })
    .waitFor({ timeout: 30000 });
  assert.notEqual(await pw(page).locator('.nxv-code').getAttribute('data-code'), recoveryCode);
  await pw(page).locator('#nxv-saved').check();
  await pw(page).locator('button', { hasText: 'Open my vault' }).click();
  await f.until(async () => (await pw(page).locator('.nxv-item').count()) === 3, 'the recovered vault');
  const inNode = await NxVault.unlock(NxVault.Client(control.url), ACCOUNT.email, next);
  assert.equal(inNode.items.length, 3);
  inNode.lock();
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
