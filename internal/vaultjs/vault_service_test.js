// The whole life of a vault against tarnex-control: set-up, entries, a second device, locking,
// conflicts, master-password changes, recovery, a large import and starting over.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const NxVault = require('./vault.js');
const { SKIP, startControl } = require('./control_fixture.js');

const ACCOUNT = { email: 'ann@example.com', password: 'account password 1' };
const MASTER = 'Crème brûlée at midnight, 42 times';
const NEXT_MASTER = 'a quiet lighthouse keeps seven cats';
const RECOVERED_MASTER = 'purple trains whistle under bridges';

let control;
let url;

before(async () => {
  if (SKIP) return;
  control = await startControl(ACCOUNT);
  url = control.url;
});
after(() => control && control.stop());

// The entries of a vault by name, without the sealing time.
function byName(vault) {
  const out = {};
  for (const item of vault.items) {
    const { changed, ...entry } = item.entry;
    assert.match(changed || '', /^\d{4}-\d\d-\d\dT/, 'changed is an ISO time');
    out[entry.name] = { kind: item.kind, ...entry };
  }
  return out;
}

// Records the vault-service calls made while fn runs.
async function recordCalls(fn) {
  const calls = [];
  const realFetch = globalThis.fetch;
  globalThis.fetch = (address, init) => {
    const body = init.body ? JSON.parse(init.body) : undefined;
    calls.push({ method: init.method, path: new URL(address).pathname.replace('/api/v1/vault', ''), body });
    return realFetch(address, init);
  };
  try {
    await fn();
  } finally {
    globalThis.fetch = realFetch;
  }
  return calls;
}

async function eventually(check) {
  for (let i = 0; i < 50; i++) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.fail('the condition did not come true');
}

test('a vault from set-up to starting over', { skip: SKIP }, async (t) => {
  const email = ACCOUNT.email;
  const laptop = NxVault.Client(url + '/', 'app');
  let vault;
  let code;
  let login;

  await t.test('set up', async () => {
    await assert.rejects(NxVault.setup(NxVault.Client(url), email, 'wrong', MASTER), {
      status: 401,
    });
    ({ vault, code } = await NxVault.setup(laptop, email, ACCOUNT.password, MASTER));
    assert.match(code, /^[A-Z2-7]{4}(-[A-Z2-7]{4}){5}$/);
    assert.equal(vault.locked(), false);
    assert.equal(vault.email, email);
    assert.equal(vault.keys.iterations, NxVault.ITERATIONS);
    assert.deepEqual(vault.items, []);
    assert.ok(laptop.token);
    await assert.rejects(NxVault.setup(NxVault.Client(url), email, ACCOUNT.password, MASTER), {
      status: 409,
      message: 'A vault is already set up for this email. Unlock it with your master password.',
    });
  });

  await t.test('add and change entries', async () => {
    login = await vault.add('login', { url: ' https://www.bank.example/login ', username: ' ann ', password: ' s3cret ' });
    assert.equal(login.entry.name, 'bank.example');
    assert.equal(login.entry.username, 'ann');
    assert.equal(login.entry.password, ' s3cret ');
    await vault.add('note', { notes: 'the door code is 1234\n', fav: 1 });
    const changed = await vault.update(login.id, { ...login.entry, name: 'Bank', totp: 'JBSWY3DPEHPK3PXP' });
    assert.ok(changed.revision > login.revision);
    assert.equal(vault.revision, changed.revision);
    login = changed;
    assert.deepEqual(byName(vault), {
      Bank: { kind: 'login', name: 'Bank', url: 'https://www.bank.example/login', username: 'ann',
        password: ' s3cret ', totp: 'JBSWY3DPEHPK3PXP' },
      Note: { kind: 'note', name: 'Note', notes: 'the door code is 1234\n', fav: true },
    });
    await assert.rejects(vault.update('no-such-id', {}), { message: 'That entry is not in this vault.' });
  });

  let phone;
  await t.test('a second device sees the same entries, typed in another normal form', async () => {
    phone = await NxVault.unlock(NxVault.Client(url, 'web'), email.toUpperCase(), MASTER.normalize('NFD'));
    assert.deepEqual(byName(phone), byName(vault));
    assert.equal(phone.revision, vault.revision);
  });

  await t.test('changes made elsewhere: a conflict syncs and then refuses', async () => {
    await phone.update(login.id, { ...phone.get(login.id).entry, username: 'ann.b' });
    await assert.rejects(vault.update(login.id, { ...login.entry, username: 'ann.c' }), {
      status: 409,
      message: 'This entry was changed on another device. Your vault now shows the latest version.',
    });
    assert.equal(vault.get(login.id).entry.username, 'ann.b', 'the vault shows the other change');
    const note = vault.items.find((i) => i.kind === 'note');
    await phone.remove(note.id);
    await assert.rejects(vault.update(note.id, { notes: 'x' }), { status: 404 });
    assert.equal(vault.get(note.id), undefined);
    await vault.remove(note.id); // gone already: nothing to do
    assert.equal(vault.revision, phone.revision);
  });

  await t.test('an item listed under another kind than it was sealed as is broken', async () => {
    const data = await NxVault._.seal(vault.userKey, JSON.stringify({ name: 'sealed as a note' }), 'item:note');
    await laptop.req('POST', '/items', { kind: 'login', data });
    await vault.sync();
    const broken = vault.items.filter((i) => i.broken);
    assert.equal(broken.length, 1);
    assert.deepEqual(broken[0].entry, { name: '(this entry cannot be opened)' });
    assert.ok(!NxVault.exportCSV(vault.items).includes('cannot be opened'));
    await vault.remove(broken[0].id);
  });

  await t.test('lock and unlock', async () => {
    const token = laptop.token;
    vault.lock();
    assert.equal(vault.locked(), true);
    assert.deepEqual(vault.items, []);
    assert.equal(laptop.token, '');
    const stale = NxVault.Client(url);
    stale.token = token;
    await eventually(() => stale.req('GET', '/sync').then(() => false, (err) => err.status === 401));
    await assert.rejects(vault.add('login', { name: 'x' }), { message: 'The vault is locked.' });

    await assert.rejects(NxVault.unlock(laptop, email, MASTER + '!'), {
      status: 401,
      message: 'That email and master password do not open a vault.',
    });
    vault = await NxVault.unlock(laptop, email, MASTER);
    assert.deepEqual(byName(vault), byName(phone));
    assert.equal(await vault.checkMaster(MASTER), true);
    await assert.rejects(vault.checkMaster('not it'), { message: 'That master password is not right.' });
  });

  await t.test('fewer rounds than a new vault gets are refused before anything is derived or sent', async () => {
    const weak = { message: /^NEXLOR Tarn asked for too few key-derivation rounds/ };
    // A service that asks this client for a cheap login hash.
    const asking = (count) => {
      const client = NxVault.Client(url);
      const req = client.req.bind(client);
      client.req = async (method, path, body) => {
        const reply = await req(method, path, body);
        return path === '/prelogin' ? { ...reply, iterations: count } : reply;
      };
      return client;
    };
    for (const count of [1, NxVault.ITERATIONS - 1]) {
      const calls = await recordCalls(() => assert.rejects(NxVault.unlock(asking(count), email, MASTER), weak));
      assert.deepEqual(calls.map((c) => c.path), ['/prelogin'], `${count}`);
    }
    const calls = await recordCalls(async () => {
      await assert.rejects(NxVault.setup(NxVault.Client(url), email, ACCOUNT.password, MASTER, { iterations: 2000 }), weak);
      const keys = vault.keys;
      vault.keys = { ...keys, iterations: 1000 };
      await assert.rejects(vault.changeMaster(MASTER, NEXT_MASTER), weak);
      vault.keys = keys;
    });
    assert.deepEqual(calls, []);
  });

  await t.test('a new master password locks the other devices', async () => {
    await assert.rejects(vault.changeMaster('not it', NEXT_MASTER), { message: 'That master password is not right.' });
    await vault.changeMaster(MASTER, NEXT_MASTER);
    assert.equal(vault.keys.iterations, NxVault.ITERATIONS);
    await vault.sync(); // this device stays open
    await assert.rejects(phone.sync(), { status: 401 });
    await assert.rejects(NxVault.unlock(NxVault.Client(url), email, MASTER), { status: 401 });
    phone = await NxVault.unlock(NxVault.Client(url), email, NEXT_MASTER);
    assert.deepEqual(byName(phone), byName(vault));
  });

  await t.test('a new recovery code replaces the old one', async () => {
    const fresh = await vault.newRecoveryCode(NEXT_MASTER);
    assert.notEqual(fresh, code);
    await assert.rejects(NxVault.recover(NxVault.Client(url), email, code, ACCOUNT.password, RECOVERED_MASTER), {
      status: 401,
      message: 'That recovery code is not right.',
    });
    code = fresh;
  });

  await t.test('recover with the recovery code', async () => {
    const typed = code.toLowerCase().replace(/-/g, ' ').replace(/o/g, '0').replace(/i/g, '1').replace(/b/g, '8');
    await assert.rejects(NxVault.recover(NxVault.Client(url), email, 'ABCD', ACCOUNT.password, RECOVERED_MASTER), {
      message: 'A recovery code has 24 letters and digits, like ABCD-EFGH-\u2026',
    });
    await assert.rejects(NxVault.recover(NxVault.Client(url), email, typed, 'wrong', RECOVERED_MASTER), { status: 401 });
    const before = byName(vault);
    const recovered = await NxVault.recover(NxVault.Client(url, 'app'), email, typed, ACCOUNT.password, RECOVERED_MASTER);
    assert.deepEqual(byName(recovered.vault), before);
    assert.notEqual(recovered.code, code);
    await assert.rejects(vault.sync(), { status: 401 }, 'every other session ended');
    await assert.rejects(NxVault.unlock(NxVault.Client(url), email, NEXT_MASTER), { status: 401 });
    await assert.rejects(NxVault.recover(NxVault.Client(url), email, code, ACCOUNT.password, MASTER), { status: 401 });
    vault = await NxVault.unlock(laptop, email, RECOVERED_MASTER);
    code = recovered.code;
  });

  await t.test('import 2,500 entries in calls of 1000', async () => {
    const entries = Array.from({ length: 2500 }, (_, i) => ({
      kind: i % 10 === 0 ? 'note' : 'login',
      name: `Site ${i}`,
      url: `https://site${i}.example`,
      username: `user${i}`,
      password: `pw-${i}`,
      notes: i % 10 === 0 ? `note ${i}` : '',
    }));
    const before = vault.items.length;
    const calls = await recordCalls(() => vault.importEntries(entries));
    assert.deepEqual(calls.map((c) => [c.method, c.path, c.body ? c.body.items.length : 0]), [
      ['POST', '/import', 1000],
      ['POST', '/import', 1000],
      ['POST', '/import', 500],
      ['GET', '/sync', 0],
    ]);
    assert.equal(vault.items.length, before + 2500);
    const names = byName(vault);
    assert.deepEqual(names['Site 2490'], { kind: 'note', name: 'Site 2490', notes: 'note 2490' });
    assert.equal(names['Site 7'].password, 'pw-7');

    const exported = await NxVault.importCSV(NxVault.exportCSV(vault.items));
    assert.equal(exported.entries.length, vault.items.length);
    phone = await NxVault.unlock(NxVault.Client(url), email, RECOVERED_MASTER);
    assert.equal(phone.items.length, vault.items.length);
  });

  await t.test('start over', async () => {
    await assert.rejects(NxVault.startOver(NxVault.Client(url), email, 'wrong'), { status: 401 });
    await NxVault.startOver(NxVault.Client(url), email, ACCOUNT.password);
    await assert.rejects(phone.sync(), { status: 401 });
    await assert.rejects(NxVault.unlock(NxVault.Client(url), email, RECOVERED_MASTER), { status: 401 });
    const again = await NxVault.setup(NxVault.Client(url), email, ACCOUNT.password, MASTER);
    assert.deepEqual(again.vault.items, []);
  });
});
