// vault.js: the password manager's keys, sealed values and vault-service client, plus the
// generator, strength estimate, one-time codes, CSV import and export that the screens use.
//
// Everything that touches the master password, a key or an entry happens here, in the page:
// the vault service only ever receives sealed data and login hashes that cannot be turned back
// into a password. Loaded as a plain script it defines the global NxVault; loaded through
// require() it exports the same object.
//
// All operations are asynchronous and not serialised here; the screens start one at a time.
(function (root, factory) {
  'use strict';
  const api = factory(root.crypto);
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.NxVault = api;
})(typeof globalThis !== 'undefined' ? globalThis : this, function (webCrypto) {
  'use strict';

  const subtle = webCrypto.subtle;

  // The shared format. Every client of one vault service derives and seals with exactly these
  // texts, so changing any of them makes every existing vault unreadable.
  const FORMAT = Object.freeze({
    wrapLabel: 'tarn-vault:wrap:1', // HKDF info of a wrap key (17 bytes)
    authLabel: 'tarn-vault:auth:1', // HKDF info of a login hash (17 bytes)
    recoveryPrefix: 'tarn-recovery-1:', // put before a cleaned recovery code (16 bytes)
    sealToPrefix: 'tarn-sealto:', // put before the purpose as HKDF info of sealTo (12 bytes)
    userKeyPurpose: 'user-key', // the user key under a wrap key (8 bytes)
    privateKeyPurpose: 'private-key', // the sharing private key under the user key (11 bytes)
    itemPrefix: 'item:', // followed by the entry kind (5 bytes)
    sealed: 0x01, // first byte of a sealed value
    sealedTo: 0x02, // first byte of a sealed-to value
  });

  const ITERATIONS = 600000;
  const IMPORT_BATCH = 1000;
  const NONCE_BYTES = 12;
  const TAG_BYTES = 16;
  const SEALED_MIN = 1 + NONCE_BYTES + TAG_BYTES;
  const EC_POINT_BYTES = 65;
  const SEALED_TO_MIN = 1 + EC_POINT_BYTES + SEALED_MIN;
  const EC = { name: 'ECDH', namedCurve: 'P-256' };
  const AES = { name: 'AES-GCM', length: 256 };
  const BASE32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

  const TEXT = Object.freeze({
    unreachable: 'Could not reach NEXLOR Tarn. Check the internet connection and try again.',
    busy: 'NEXLOR Tarn is busy or restarting. Please try again in a minute.',
    damaged: 'damaged data',
    badRecoveryCode: 'A recovery code has 24 letters and digits, like ABCD-EFGH-\u2026',
    notInVault: 'That entry is not in this vault.',
    wrongMaster: 'That master password is not right.',
    locked: 'The vault is locked.',
    badTOTP: 'That is not a valid authenticator key.',
    noEntries: 'That file has no entries in it.',
    noPasswordColumn: 'That file does not look like a password export (no password column).',
    brokenName: '(this entry cannot be opened)',
    weakRounds:
      'NEXLOR Tarn asked for too few key-derivation rounds, so the vault stays locked ' +
      'to keep the master password safe.',
  });

  // An Error whose message is meant for the user, with the HTTP status when one applies.
  function fail(message, status) {
    const err = new Error(message);
    if (status !== undefined) err.status = status;
    return err;
  }

  // ---- bytes, base64, randomness ----

  const encoder = new TextEncoder();
  const decoder = new TextDecoder('utf-8', { fatal: true });

  function utf8(text) {
    return encoder.encode(text);
  }

  function bytesOf(data) {
    if (typeof data === 'string') return utf8(data);
    if (data instanceof Uint8Array) return data;
    return new Uint8Array(data);
  }

  function concat(...parts) {
    const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }

  function b64(data) {
    const bytes = bytesOf(data);
    let binary = '';
    for (let i = 0; i < bytes.length; i += 32768) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
    }
    return btoa(binary);
  }

  const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

  // Standard padded base64 only; anything else is damaged data.
  function unb64(text) {
    if (typeof text !== 'string' || !BASE64.test(text)) throw fail(TEXT.damaged);
    const binary = atob(text);
    const out = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out;
  }

  function rand(n) {
    const out = new Uint8Array(n);
    for (let i = 0; i < n; i += 65536) webCrypto.getRandomValues(out.subarray(i, i + 65536));
    return out;
  }

  // A uniform number in [0, range): redraw while at or above the largest multiple of range.
  function uniform(range) {
    const limit = 2 ** 32 - (2 ** 32 % range);
    const word = new Uint32Array(1);
    do webCrypto.getRandomValues(word);
    while (word[0] >= limit);
    return word[0] % range;
  }

  // ---- key derivation ----

  async function pbkdf2(password, salt, iterations) {
    const base = await subtle.importKey('raw', bytesOf(password), 'PBKDF2', false, ['deriveBits']);
    const params = { name: 'PBKDF2', hash: 'SHA-256', salt, iterations };
    return new Uint8Array(await subtle.deriveBits(params, base, 256));
  }

  async function hkdf(material, salt, info, bits) {
    const base = await subtle.importKey('raw', material, 'HKDF', false, ['deriveBits']);
    const params = { name: 'HKDF', hash: 'SHA-256', salt, info: bytesOf(info) };
    return new Uint8Array(await subtle.deriveBits(params, base, bits || 256));
  }

  async function hkdfAesKey(material, salt, info) {
    const base = await subtle.importKey('raw', material, 'HKDF', false, ['deriveKey']);
    const params = { name: 'HKDF', hash: 'SHA-256', salt, info: bytesOf(info) };
    return subtle.deriveKey(params, base, AES, false, ['encrypt', 'decrypt']);
  }

  // The wrap key and the login hash, both split from one key material.
  async function split(material, salt) {
    const wrap = await hkdfAesKey(material, salt, FORMAT.wrapLabel);
    const auth = await hkdf(material, salt, FORMAT.authLabel, 256);
    return { wrap, auth: b64(auth) };
  }

  async function deriveMaster(master, salt, iterations) {
    const password = utf8(String(master).normalize('NFKC'));
    const masterKey = await pbkdf2(password, salt, iterations);
    password.fill(0);
    try {
      return await split(masterKey, new Uint8Array(0));
    } finally {
      masterKey.fill(0);
    }
  }

  async function deriveRecovery(code, salt) {
    const material = utf8(FORMAT.recoveryPrefix + cleanRecoveryCode(code));
    try {
      return await split(material, salt);
    } finally {
      material.fill(0);
    }
  }

  function aesKey(bytes) {
    return subtle.importKey('raw', bytes, 'AES-GCM', false, ['encrypt', 'decrypt']);
  }

  // ---- sealed values ----

  async function sealBytes(key, data, purpose) {
    const nonce = rand(NONCE_BYTES);
    const params = { name: 'AES-GCM', iv: nonce, additionalData: utf8(purpose) };
    const box = new Uint8Array(await subtle.encrypt(params, key, bytesOf(data)));
    return concat(Uint8Array.of(FORMAT.sealed), nonce, box);
  }

  async function openBytes(key, bytes, purpose) {
    if (bytes.length < SEALED_MIN || bytes[0] !== FORMAT.sealed) throw fail(TEXT.damaged);
    const params = { name: 'AES-GCM', iv: bytes.subarray(1, 1 + NONCE_BYTES), additionalData: utf8(purpose) };
    try {
      return new Uint8Array(await subtle.decrypt(params, key, bytes.subarray(1 + NONCE_BYTES)));
    } catch (_) {
      throw fail(TEXT.damaged);
    }
  }

  async function seal(key, data, purpose) {
    return b64(await sealBytes(key, data, purpose));
  }

  async function open(key, sealed, purpose) {
    return openBytes(key, unb64(sealed), purpose);
  }

  async function keyPair() {
    const pair = await subtle.generateKey(EC, true, ['deriveBits']);
    return {
      publicKey: b64(await subtle.exportKey('spki', pair.publicKey)),
      privateKey: new Uint8Array(await subtle.exportKey('pkcs8', pair.privateKey)),
    };
  }

  async function sharedKey(privateKey, publicKey, ephemeral, purpose) {
    const secret = new Uint8Array(await subtle.deriveBits({ name: 'ECDH', public: publicKey }, privateKey, 256));
    try {
      return await hkdfAesKey(secret, ephemeral, FORMAT.sealToPrefix + purpose);
    } finally {
      secret.fill(0);
    }
  }

  // Seals data for the holder of publicKey (base64 SPKI) with a fresh ephemeral key.
  async function sealTo(publicKey, data, purpose) {
    const recipient = await subtle.importKey('spki', unb64(publicKey), EC, false, []);
    const pair = await subtle.generateKey(EC, false, ['deriveBits']);
    const ephemeral = new Uint8Array(await subtle.exportKey('raw', pair.publicKey));
    const key = await sharedKey(pair.privateKey, recipient, ephemeral, purpose);
    return b64(concat(Uint8Array.of(FORMAT.sealedTo), ephemeral, await sealBytes(key, data, purpose)));
  }

  // Opens a sealed-to value with the recipient's private key (PKCS #8 bytes).
  async function openSealedTo(privateKey, sealed, purpose) {
    const bytes = unb64(sealed);
    if (bytes.length < SEALED_TO_MIN || bytes[0] !== FORMAT.sealedTo) throw fail(TEXT.damaged);
    const ephemeral = bytes.slice(1, 1 + EC_POINT_BYTES);
    let sender;
    try {
      sender = await subtle.importKey('raw', ephemeral, EC, false, []);
    } catch (_) {
      throw fail(TEXT.damaged);
    }
    const mine = await subtle.importKey('pkcs8', privateKey, EC, false, ['deriveBits']);
    const key = await sharedKey(mine, sender, ephemeral, purpose);
    return openBytes(key, bytes.subarray(1 + EC_POINT_BYTES), purpose);
  }

  // ---- recovery codes ----

  function newRecoveryCode() {
    const random = rand(24);
    let code = '';
    for (const b of random) code += BASE32[b & 31]; // 256 is a multiple of 32: uniform
    random.fill(0);
    return code.match(/.{4}/g).join('-');
  }

  function cleanRecoveryCode(code) {
    const cleaned = String(code == null ? '' : code)
      .toUpperCase()
      .replace(/[\s\-_.]/g, '')
      .replace(/0/g, 'O')
      .replace(/1/g, 'I')
      .replace(/8/g, 'B');
    if (!/^[A-Z2-7]{24}$/.test(cleaned)) throw fail(TEXT.badRecoveryCode);
    return cleaned;
  }

  // The rounds of a master-key derivation: the vault's own count, ITERATIONS when it has none.
  // Fewer than new vaults get are refused before anything is derived or sent, since a login
  // hash made with few rounds lets whoever answers as the service guess the master password.
  function rounds(iterations) {
    if (iterations === undefined || iterations === null || iterations === 0) return ITERATIONS;
    if (!Number.isSafeInteger(iterations) || iterations < ITERATIONS) throw fail(TEXT.weakRounds);
    return iterations;
  }

  // ---- key blocks sent to the service ----

  async function masterBlock(master, userKey, iterations) {
    const salt = rand(16);
    const { wrap, auth } = await deriveMaster(master, salt, iterations);
    const sealedKey = await seal(wrap, userKey, FORMAT.userKeyPurpose);
    return { wrap, block: { iterations, salt: b64(salt), auth, user_key: sealedKey } };
  }

  async function recoveryBlock(userKey) {
    const code = newRecoveryCode();
    const salt = rand(16);
    const { wrap, auth } = await deriveRecovery(code, salt);
    const sealedKey = await seal(wrap, userKey, FORMAT.userKeyPurpose);
    return { code, block: { recovery_salt: b64(salt), recovery_auth: auth, recovery_key: sealedKey } };
  }

  // ---- the vault service client ----

  function isRecord(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  // Client of the vault service at base (no trailing slash needed); kind names the client.
  function Client(base, kind) {
    if (!(this instanceof Client)) return new Client(base, kind);
    this.base = String(base || '').replace(/\/+$/, '');
    this.client = kind || 'web';
    this.token = '';
  }

  // Sends one request; resolves to the reply's record or rejects with a user-facing error
  // carrying the status (0 when the service could not be reached). The headers are built
  // before the first await, so a caller may clear the token right after calling.
  Client.prototype.req = async function (method, path, body) {
    const headers = {};
    const init = { method, headers, credentials: 'omit', cache: 'no-store' };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    if (this.token) headers.Authorization = 'Bearer ' + this.token;
    let reply;
    let text;
    try {
      reply = await fetch(this.base + '/api/v1/vault' + path, init);
      text = await reply.text();
    } catch (_) {
      throw fail(TEXT.unreachable, 0);
    }
    let data = null;
    try {
      data = text === '' ? {} : JSON.parse(text);
    } catch (_) {
      data = null;
    }
    if (!isRecord(data)) data = null;
    if (reply.ok && data) return data;
    const message =
      (data && typeof data.error === 'string' && data.error) ||
      (reply.status >= 500 ? TEXT.busy : 'The server answered ' + reply.status + '.');
    throw fail(message, reply.status);
  };

  // ---- set-up, unlock, recovery, start over ----

  async function setup(api, email, accountPassword, master, opts) {
    const iterations = rounds(opts && opts.iterations);
    const userKey = rand(32);
    try {
      const masterKeys = await masterBlock(master, userKey, iterations);
      const pair = await keyPair();
      let privateKey;
      try {
        privateKey = await seal(await aesKey(userKey), pair.privateKey, FORMAT.privateKeyPurpose);
      } finally {
        pair.privateKey.fill(0);
      }
      const recovery = await recoveryBlock(userKey);
      userKey.fill(0);
      const reply = await api.req('POST', '/setup', {
        email,
        password: accountPassword,
        client: api.client,
        public_key: pair.publicKey,
        private_key: privateKey,
        ...masterKeys.block,
        ...recovery.block,
      });
      return { vault: await openReply(api, email, reply, masterKeys.wrap), code: recovery.code };
    } finally {
      userKey.fill(0);
    }
  }

  async function unlock(api, email, master) {
    const pre = await api.req('POST', '/prelogin', { email });
    const { wrap, auth } = await deriveMaster(master, unb64(pre.salt), rounds(pre.iterations));
    const reply = await api.req('POST', '/login', { email, auth, client: api.client });
    return openReply(api, email, reply, wrap);
  }

  async function recover(api, email, code, accountPassword, newMaster) {
    const cleaned = cleanRecoveryCode(code);
    const pre = await api.req('POST', '/prelogin', { email });
    const old = await deriveRecovery(cleaned, unb64(pre.recovery_salt));
    const found = await api.req('POST', '/recover', { email, recovery_auth: old.auth });
    const userKey = await open(old.wrap, found.recovery_key, FORMAT.userKeyPurpose);
    try {
      const masterKeys = await masterBlock(newMaster, userKey, ITERATIONS);
      const recovery = await recoveryBlock(userKey);
      userKey.fill(0);
      const reply = await api.req('POST', '/recover/finish', {
        email,
        password: accountPassword,
        recovery_auth: old.auth,
        client: api.client,
        new: masterKeys.block,
        new_recovery: recovery.block,
      });
      return { vault: await openReply(api, email, reply, masterKeys.wrap), code: recovery.code };
    } finally {
      userKey.fill(0);
    }
  }

  async function startOver(api, email, accountPassword) {
    await api.req('POST', '/start-over', { email, password: accountPassword, confirm: 'DELETE' });
  }

  // Opens the vault from the reply of /login, /setup or /recover/finish.
  async function openReply(api, email, reply, wrap) {
    api.token = reply.token || '';
    const keys = isRecord(reply.keys) ? reply.keys : {};
    const bytes = await open(wrap, keys.user_key, FORMAT.userKeyPurpose);
    let userKey;
    try {
      userKey = await aesKey(bytes);
    } finally {
      bytes.fill(0);
    }
    const vault = new Vault(api, reply.email || email, keys, reply.revision || 0, userKey);
    await vault.sync();
    return vault;
  }

  // ---- entries ----

  const LOGIN_FIELDS = ['name', 'url', 'username', 'password', 'totp', 'notes', 'folder'];
  const NOTE_FIELDS = ['name', 'notes', 'folder'];
  const UNTRIMMED = new Set(['notes', 'password']);

  // The entry as it is sealed: text fields only when not empty, a name always.
  function clean(kind, entry) {
    const source = entry || {};
    const fields = {};
    for (const field of kind === 'note' ? NOTE_FIELDS : LOGIN_FIELDS) {
      let value = source[field] == null ? '' : String(source[field]);
      if (!UNTRIMMED.has(field)) value = value.trim();
      if (value !== '') fields[field] = value;
    }
    const name = fields.name || (kind === 'note' ? 'Note' : host(fields.url) || fields.username || 'Login');
    const out = { ...fields, name };
    if (source.fav) out.fav = true;
    out.changed = new Date().toISOString();
    return out;
  }

  // An open vault: its user key, key record, revision and decrypted items.
  class Vault {
    constructor(api, email, keys, revision, userKey) {
      this.api = api;
      this.email = email;
      this.keys = keys;
      this.revision = revision;
      this.items = [];
      this.userKey = userKey;
    }

    locked() {
      return !this.userKey;
    }

    get(id) {
      return this.items.find((item) => item.id === id);
    }

    async sync() {
      const reply = await this.api.req('GET', '/sync');
      const items = await Promise.all((reply.items || []).map((item) => this._openItem(item)));
      if (this.locked()) return;
      this.revision = reply.revision;
      this.items = items;
    }

    async add(kind, entry) {
      const data = await this._sealEntry(kind, entry);
      const reply = await this.api.req('POST', '/items', { kind, data });
      const item = await this._openItem(first(reply.items));
      if (this.locked()) return item;
      this.revision = reply.revision;
      this.items.push(item);
      return item;
    }

    async update(id, entry) {
      const current = this.get(id);
      if (!current) throw fail(TEXT.notInVault);
      const data = await this._sealEntry(current.kind, entry);
      let reply;
      try {
        reply = await this.api.req('PUT', '/items/' + encodeURIComponent(id), {
          kind: current.kind,
          data,
          base: current.revision,
        });
      } catch (err) {
        // Changed or deleted elsewhere: show the vault as it is now, then say why.
        if (err.status === 409 || err.status === 404) await this.sync().catch(() => {});
        throw err;
      }
      const item = await this._openItem(reply.item || {});
      if (this.locked()) return item;
      this.revision = reply.revision;
      this.items = this.items.map((old) => (old.id === id ? item : old));
      return item;
    }

    async remove(id) {
      const reply = await this.api.req('DELETE', '/items/' + encodeURIComponent(id));
      if (this.locked()) return;
      this.revision = reply.revision;
      this.items = this.items.filter((item) => item.id !== id);
    }

    // Seals every entry (each with its own kind, login when none) and sends them in calls of
    // at most 1000, one after the other; a failed call stops the rest.
    async importEntries(list) {
      const sealed = await Promise.all(
        list.map(async (entry) => {
          const kind = entry.kind || 'login';
          return { kind, data: await this._sealEntry(kind, entry) };
        }),
      );
      for (let i = 0; i < sealed.length; i += IMPORT_BATCH) {
        await this.api.req('POST', '/import', { items: sealed.slice(i, i + IMPORT_BATCH) });
      }
      await this.sync();
      return sealed.length;
    }

    async checkMaster(master) {
      const proof = await this._proveMaster(master);
      proof.userKey.fill(0);
      return true;
    }

    async changeMaster(current, next) {
      const proof = await this._proveMaster(current);
      try {
        const { block } = await masterBlock(next, proof.userKey, ITERATIONS);
        proof.userKey.fill(0);
        await this.api.req('POST', '/password', { current_auth: proof.auth, new: block });
        this.keys = { ...this.keys, iterations: block.iterations, salt: block.salt, user_key: block.user_key };
      } finally {
        proof.userKey.fill(0);
      }
    }

    async newRecoveryCode(master) {
      const proof = await this._proveMaster(master);
      try {
        const recovery = await recoveryBlock(proof.userKey);
        proof.userKey.fill(0);
        await this.api.req('POST', '/recovery-code', { current_auth: proof.auth, ...recovery.block });
        return recovery.code;
      } finally {
        proof.userKey.fill(0);
      }
    }

    // Forgets the keys and items and ends the session without waiting for the service.
    lock() {
      this.userKey = null;
      this.items = [];
      if (this.api.token) {
        this.api.req('POST', '/logout', {}).catch(() => {});
        this.api.token = '';
      }
    }

    // The login hash and the user key's bytes for master, or "That master password is not right.".
    async _proveMaster(master) {
      const iterations = rounds(this.keys.iterations);
      try {
        const { wrap, auth } = await deriveMaster(master, unb64(this.keys.salt), iterations);
        return { auth, userKey: await open(wrap, this.keys.user_key, FORMAT.userKeyPurpose) };
      } catch (_) {
        throw fail(TEXT.wrongMaster);
      }
    }

    _sealEntry(kind, entry) {
      if (this.locked()) return Promise.reject(fail(TEXT.locked));
      return seal(this.userKey, JSON.stringify(clean(kind, entry)), FORMAT.itemPrefix + kind);
    }

    async _openItem(item) {
      const head = { id: item.id, kind: item.kind, revision: item.revision };
      try {
        const bytes = await open(this.userKey, item.data, FORMAT.itemPrefix + item.kind);
        const entry = JSON.parse(decoder.decode(bytes));
        if (!isRecord(entry)) throw new Error(TEXT.damaged);
        return { ...head, created: item.created_at, updated: item.updated_at, entry };
      } catch (_) {
        return { ...head, broken: true, entry: { name: TEXT.brokenName } };
      }
    }
  }

  function first(list) {
    if (!Array.isArray(list) || !isRecord(list[0])) throw fail(TEXT.damaged);
    return list[0];
  }

  // ---- web addresses ----

  function safeURL(text) {
    let address = String(text == null ? '' : text).trim();
    // Browsers percent-encode spaces in a host where node refuses them: refuse them everywhere.
    if (address === '' || /\s/.test(address)) return '';
    if (!/^[a-z][a-z0-9+.-]*:/i.test(address)) address = 'https://' + address;
    let url;
    try {
      url = new URL(address);
    } catch (_) {
      return '';
    }
    if ((url.protocol !== 'http:' && url.protocol !== 'https:') || !url.hostname) return '';
    return url.href;
  }

  function host(text) {
    const address = safeURL(text);
    return address ? new URL(address).hostname.replace(/^www\./, '') : '';
  }

  // ---- password generator and strength ----

  const CHARSETS = [
    // [option, characters, look-alikes added back with `similar`]
    ['lower', 'abcdefghijkmnopqrstuvwxyz', 'l'],
    ['upper', 'ABCDEFGHJKLMNPQRSTUVWXYZ', 'IO'],
    ['digits', '23456789', '01'],
    ['symbols', '!#$%&*+-=?@^_~', ''],
  ];

  function generate(options) {
    const o = options || {};
    let length = Math.floor(Number(o.length === undefined ? 20 : o.length));
    if (!Number.isFinite(length)) length = 20;
    length = Math.min(128, Math.max(8, length));
    const chosen = (name) => (o[name] === undefined ? true : Boolean(o[name]));
    let sets = CHARSETS.filter(([name]) => chosen(name));
    if (sets.length === 0) sets = [CHARSETS[0]];
    sets = sets.map(([, chars, similar]) => chars + (o.similar ? similar : ''));
    const all = sets.join('');
    const chars = sets.map((set) => set[uniform(set.length)]);
    while (chars.length < length) chars.push(all[uniform(all.length)]);
    for (let i = chars.length - 1; i > 0; i--) {
      const j = uniform(i + 1);
      [chars[i], chars[j]] = [chars[j], chars[i]];
    }
    return chars.join('');
  }

  // Squashed to a-z, 0-9 and "@" before the comparison, so each entry is written that way.
  const COMMON_PASSWORDS = [
    'password', 'passw0rd', 'p@ssword', 'p@ssw0rd', 'pa55word', '123456', '654321', '111111',
    '000000', 'qwerty', 'asdfgh', 'zxcvbn', 'qazwsx', 'abc123', 'letmein', 'welcome',
    'iloveyou', 'admin', 'monkey', 'dragon', 'football', 'sunshine', 'princess', 'shadow',
    'superman', 'michael', 'trustno1',
  ];
  const RUN_STARTS = ['0123', '1234', '2345', '3456', '4567', '5678', '6789', 'abcd', 'qwer'];
  const STRENGTH_LABELS = ['Very weak', 'Weak', 'Fair', 'Strong', 'Very strong'];

  function strength(pw) {
    const text = String(pw == null ? '' : pw);
    if (text === '') return { score: 0, label: 'Empty', bits: 0 };
    const chars = Array.from(text);
    let pool = 0;
    if (/[a-z]/.test(text)) pool += 26;
    if (/[A-Z]/.test(text)) pool += 26;
    if (/[0-9]/.test(text)) pool += 10;
    if (/[^a-zA-Z0-9]/.test(text)) pool += 33;
    let bits = Math.min(chars.length, 2 * new Set(chars).size) * Math.log2(pool);
    const squashed = text.toLowerCase().replace(/[^a-z0-9@]/g, '');
    if (COMMON_PASSWORDS.some((common) => squashed.includes(common))) bits = Math.min(bits, 20);
    const lower = text.toLowerCase();
    const repeated = chars.every((c) => c === chars[0]);
    const run = chars.length < 12 && RUN_STARTS.some((start) => lower.startsWith(start));
    if (repeated || run) bits = Math.min(bits, 15);
    const score = bits < 28 ? 0 : bits < 40 ? 1 : bits < 60 ? 2 : bits < 80 ? 3 : 4;
    return { score, label: STRENGTH_LABELS[score], bits: Math.round(bits) };
  }

  // ---- one-time codes ----

  function base32Key(text) {
    const clean = String(text).toUpperCase().replace(/[\s=-]/g, '');
    const out = [];
    let buffer = 0;
    let bits = 0;
    for (const c of clean) {
      const value = BASE32.indexOf(c);
      if (value < 0) throw fail(TEXT.badTOTP);
      buffer = ((buffer << 5) | value) & 0xfff;
      bits += 5;
      if (bits >= 8) {
        bits -= 8;
        out.push((buffer >> bits) & 0xff);
      }
    }
    if (out.length === 0) throw fail(TEXT.badTOTP);
    return Uint8Array.from(out);
  }

  function queryOf(link) {
    const params = Object.create(null);
    const query = link.split('#')[0];
    const at = query.indexOf('?');
    if (at < 0) return params;
    const decode = (s) => {
      try {
        return decodeURIComponent(s.replace(/\+/g, ' '));
      } catch (_) {
        return s;
      }
    };
    for (const part of query.slice(at + 1).split('&')) {
      const eq = part.indexOf('=');
      const name = decode(eq < 0 ? part : part.slice(0, eq)).toLowerCase();
      if (!(name in params)) params[name] = decode(eq < 0 ? '' : part.slice(eq + 1));
    }
    return params;
  }

  // A setup key or otpauth:// link as {key, algorithm, digits, period}.
  function parseTOTP(input) {
    const text = String(input == null ? '' : input).trim();
    const parsed = { key: null, algorithm: 'SHA-1', digits: 6, period: 30 };
    let secret = text;
    if (/^otpauth:\/\//i.test(text)) {
      const params = queryOf(text);
      secret = params.secret || '';
      const algorithm = (params.algorithm || '').toUpperCase();
      if (algorithm === 'SHA256') parsed.algorithm = 'SHA-256';
      if (algorithm === 'SHA512') parsed.algorithm = 'SHA-512';
      if ((params.digits || '').trim() === '8') parsed.digits = 8;
      const period = params.period === undefined || params.period.trim() === '' ? NaN : Number(params.period);
      if (Number.isInteger(period) && period >= 1 && period <= 300) parsed.period = period;
    }
    parsed.key = base32Key(secret);
    return parsed;
  }

  // The code for input (text or a parseTOTP result) at now (a Date or milliseconds; default
  // the current time), with the seconds left in its period.
  async function totp(input, now) {
    const t = typeof input === 'string' ? parseTOTP(input) : input;
    const seconds = Math.floor((now === undefined ? Date.now() : Number(now)) / 1000);
    const counter = Math.floor(seconds / t.period);
    const message = new Uint8Array(8);
    const view = new DataView(message.buffer);
    view.setUint32(0, Math.floor(counter / 2 ** 32));
    view.setUint32(4, counter >>> 0);
    const key = await subtle.importKey('raw', t.key, { name: 'HMAC', hash: t.algorithm }, false, ['sign']);
    const mac = new Uint8Array(await subtle.sign('HMAC', key, message));
    const at = mac[mac.length - 1] & 0x0f;
    const value = ((mac[at] & 0x7f) << 24) | (mac[at + 1] << 16) | (mac[at + 2] << 8) | mac[at + 3];
    const code = String(value % 10 ** t.digits).padStart(t.digits, '0');
    return { code, remaining: t.period - (seconds % t.period), period: t.period };
  }

  // ---- CSV import and export ----

  function parseCSV(text) {
    let s = String(text == null ? '' : text);
    if (s.startsWith('\u00EF\u00BB\u00BF')) s = s.slice(3);
    const rows = [];
    let row = [];
    let field = '';
    let quoted = false;
    const endRow = () => {
      row.push(field);
      if (row.length > 1 || row[0] !== '') rows.push(row);
      row = [];
      field = '';
    };
    for (let i = 0; i < s.length; i++) {
      const c = s[i];
      if (quoted) {
        if (c !== '"') field += c;
        else if (s[i + 1] === '"') {
          field += '"';
          i++;
        } else quoted = false;
      } else if (c === '"') quoted = true;
      else if (c === ',') {
        row.push(field);
        field = '';
      } else if (c === '\r' || c === '\n') {
        if (c === '\r' && s[i + 1] === '\n') i++;
        endRow();
      } else field += c;
    }
    if (row.length > 0 || field !== '') endRow();
    return rows;
  }

  const COLUMNS = {
    name: ['name', 'title', 'account', 'item name'],
    url: ['url', 'login_uri', 'website', 'web site', 'uri', 'login url', 'hostname'],
    username: ['username', 'login_username', 'user name', 'user', 'login', 'email', 'e-mail'],
    password: ['password', 'login_password'],
    totp: ['totp', 'login_totp', 'otpauth', 'otp', 'one-time password', 'authenticator key'],
    notes: ['notes', 'note', 'extra', 'comments', 'comment'],
    folder: ['grouping', 'folder', 'group', 'category'],
    fav: ['fav', 'favorite', 'favourite'],
    type: ['type'],
  };

  function formatOf(headers) {
    const has = (h) => headers.includes(h);
    if (has('grouping') && has('extra')) return 'LastPass';
    if (has('login_uri')) return 'Bitwarden';
    if (has('httprealm')) return 'Firefox';
    if (has('otpauth')) return '1Password';
    if (headers.join(',').startsWith('name,url,username,password')) return 'Chrome or Edge';
    return 'CSV';
  }

  async function importCSV(text) {
    const rows = parseCSV(text);
    if (rows.length < 2) throw fail(TEXT.noEntries);
    const headers = rows[0].map((h) => h.trim().toLowerCase());
    const column = {};
    for (const [field, aliases] of Object.entries(COLUMNS)) {
      column[field] = headers.findIndex((h) => aliases.includes(h));
    }
    if (column.password < 0 && column.notes < 0) throw fail(TEXT.noPasswordColumn);
    const entries = [];
    let skipped = 0;
    for (const row of rows.slice(1)) {
      const cell = (field) => (column[field] >= 0 && row[column[field]] !== undefined ? row[column[field]] : '');
      const entry = {};
      for (const field of LOGIN_FIELDS) entry[field] = cell(field);
      if (!entry.password.trim() && !entry.username.trim() && !entry.notes.trim()) {
        skipped++;
        continue;
      }
      const type = cell('type').trim().toLowerCase();
      const note = entry.url === 'http://sn' || type === 'note' || type === 'securenote';
      if (note) entry.url = '';
      entry.fav = ['1', 'true', 'yes'].includes(cell('fav').trim().toLowerCase());
      entry.kind = note ? 'note' : 'login';
      entries.push(entry);
    }
    return { format: formatOf(headers), entries, skipped };
  }

  const EXPORT_HEADER = 'name,url,username,password,totp,notes,folder,favorite,type';

  function csvField(value) {
    const s = value == null ? '' : String(value);
    return /[",\r\n]|^\s|\s$/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
  }

  function exportCSV(items) {
    let out = EXPORT_HEADER + '\r\n';
    for (const item of items) {
      if (item.broken) continue;
      const e = item.entry || {};
      const cells = [e.name, e.url, e.username, e.password, e.totp, e.notes, e.folder, e.fav ? '1' : '', item.kind];
      out += cells.map(csvField).join(',') + '\r\n';
    }
    return out;
  }

  return {
    ITERATIONS,
    Client,
    setup,
    unlock,
    recover,
    startOver,
    generate,
    strength,
    parseTOTP,
    totp,
    importCSV,
    exportCSV,
    parseCSV,
    safeURL,
    host,
    newRecoveryCode,
    cleanRecoveryCode,
    _: {
      deriveMaster,
      deriveRecovery,
      seal,
      open,
      sealTo,
      openSealedTo,
      keyPair,
      aesKey,
      b64,
      unb64,
      rand,
      pbkdf2,
      hkdf,
    },
  };
});
