// Known answers and independent cross-checks of the key scheme and the sealed formats: node's
// own crypto module derives, opens and seals the same bytes that vault.js does.
'use strict';
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const NxVault = require('./vault.js');

const { _: low } = NxVault;
const hex = (s) => Uint8Array.from(Buffer.from(s, 'hex'));
const toHex = (bytes) => Buffer.from(bytes).toString('hex');
const range = (from, to) => Uint8Array.from({ length: to - from + 1 }, (_, i) => from + i);

// The shared derivation and sealing texts. They are a format that every client of the vault
// service must use; a change here breaks every stored vault.
const WRAP_LABEL = 'tarn-vault:wrap:1';
const AUTH_LABEL = 'tarn-vault:auth:1';
const RECOVERY_PREFIX = 'tarn-recovery-1:';
const SEAL_TO_PREFIX = 'tarn-sealto:';
const USER_KEY_PURPOSE = 'user-key';
const PRIVATE_KEY_PURPOSE = 'private-key';
const ITEM_PREFIX = 'item:';

const nodeHkdf = (ikm, salt, info) => Buffer.from(crypto.hkdfSync('sha256', ikm, salt, info, 32));

function nodeOpen(key, sealed, purpose) {
  const bytes = Buffer.from(sealed, 'base64');
  assert.equal(bytes[0], 0x01, 'version byte');
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, bytes.subarray(1, 13));
  decipher.setAAD(Buffer.from(purpose, 'utf8'));
  decipher.setAuthTag(bytes.subarray(bytes.length - 16));
  return Buffer.concat([decipher.update(bytes.subarray(13, bytes.length - 16)), decipher.final()]);
}

function nodeSeal(key, plain, purpose) {
  const nonce = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce);
  cipher.setAAD(Buffer.from(purpose, 'utf8'));
  const box = Buffer.concat([cipher.update(plain), cipher.final(), cipher.getAuthTag()]);
  return Buffer.concat([Buffer.of(0x01), nonce, box]).toString('base64');
}

describe('known answers', () => {
  test('PBKDF2-HMAC-SHA-256', async () => {
    const cases = [
      ['password', 'salt', 1, '120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b'],
      ['password', 'salt', 2, 'ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43'],
      ['password', 'salt', 4096, 'c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a'],
      ['passwordPASSWORDpassword', 'saltSALTsaltSALTsaltSALTsaltSALTsalt', 4096,
        '348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1'],
      ['passwd', 'salt', 1, '55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc'],
    ];
    for (const [password, salt, rounds, want] of cases) {
      const got = await low.pbkdf2(password, new TextEncoder().encode(salt), rounds);
      assert.equal(toHex(got), want, `${password}/${salt}/${rounds}`);
    }
  });

  test('HKDF-SHA-256 (RFC 5869 cases 1 to 3)', async () => {
    const cases = [
      [new Uint8Array(22).fill(0x0b), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
        '3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865'],
      [range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
        'b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e' +
        '09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87'],
      [new Uint8Array(22).fill(0x0b), new Uint8Array(0), new Uint8Array(0), 42,
        '8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8'],
    ];
    for (const [ikm, salt, info, length, want] of cases) {
      assert.equal(toHex(await low.hkdf(ikm, salt, info, length * 8)), want);
    }
  });
});

describe('key scheme', () => {
  test('the shared texts have the lengths other clients expect', () => {
    const lengths = [WRAP_LABEL, AUTH_LABEL, RECOVERY_PREFIX, SEAL_TO_PREFIX, USER_KEY_PURPOSE,
      PRIVATE_KEY_PURPOSE, ITEM_PREFIX].map((s) => Buffer.byteLength(s, 'ascii'));
    assert.deepEqual(lengths, [17, 17, 16, 12, 8, 11, 5]);
  });

  test('master derivation matches node: PBKDF2 over NFKC text, then the HKDF split', async () => {
    const salt = crypto.randomBytes(16);
    const master = 'Crème brûlée ﬁve'; // composed accents and a ligature that NFKC unfolds
    const { wrap, auth } = await low.deriveMaster(master, salt, 1000);

    const masterKey = crypto.pbkdf2Sync(Buffer.from(master.normalize('NFKC')), salt, 1000, 32, 'sha256');
    assert.equal(auth, nodeHkdf(masterKey, Buffer.alloc(0), AUTH_LABEL).toString('base64'));

    const sealed = await low.seal(wrap, 'the user key', USER_KEY_PURPOSE);
    const wrapKey = nodeHkdf(masterKey, Buffer.alloc(0), WRAP_LABEL);
    assert.equal(nodeOpen(wrapKey, sealed, USER_KEY_PURPOSE).toString(), 'the user key');
  });

  test('a master password in another Unicode normal form gives the same keys', async () => {
    const salt = crypto.randomBytes(16);
    const composed = 'Ångström café naïve';
    const variants = [composed.normalize('NFC'), composed.normalize('NFD'), composed.normalize('NFKD')];
    const auths = [];
    for (const v of variants) auths.push((await low.deriveMaster(v, salt, 10)).auth);
    assert.equal(new Set(auths).size, 1);
    assert.notEqual(variants[0], variants[1]);
  });

  test('recovery derivation matches node: HKDF over the prefixed cleaned code with the recovery salt', async () => {
    const salt = crypto.randomBytes(16);
    const { wrap, auth } = await low.deriveRecovery('abcd-efgh-ijkl-mnop-qrst-uvw2', salt);
    const material = Buffer.from(RECOVERY_PREFIX + 'ABCDEFGHIJKLMNOPQRSTUVW2', 'ascii');
    assert.equal(auth, nodeHkdf(material, salt, AUTH_LABEL).toString('base64'));
    const sealed = await low.seal(wrap, 'k', USER_KEY_PURPOSE);
    assert.equal(nodeOpen(nodeHkdf(material, salt, WRAP_LABEL), sealed, USER_KEY_PURPOSE).toString(), 'k');
  });
});

describe('sealed values', () => {
  const keyBytes = crypto.randomBytes(32);

  test('node opens what seal made, and seal opens what node made', async () => {
    const key = await low.aesKey(keyBytes);
    const plain = JSON.stringify({ name: 'Bank', password: 'pa55 wörd' });
    const sealed = await low.seal(key, plain, ITEM_PREFIX + 'login');
    assert.equal(Buffer.from(sealed, 'base64').length, 1 + 12 + Buffer.byteLength(plain) + 16);
    assert.equal(nodeOpen(keyBytes, sealed, ITEM_PREFIX + 'login').toString(), plain);

    const fromNode = nodeSeal(keyBytes, Buffer.from(plain), ITEM_PREFIX + 'note');
    assert.equal(new TextDecoder().decode(await low.open(key, fromNode, ITEM_PREFIX + 'note')), plain);
  });

  test('two seals of the same text differ (fresh nonce)', async () => {
    const key = await low.aesKey(keyBytes);
    assert.notEqual(await low.seal(key, 'x', USER_KEY_PURPOSE), await low.seal(key, 'x', USER_KEY_PURPOSE));
  });

  test('damaged, foreign and mislabelled values are refused with "damaged data"', async () => {
    const key = await low.aesKey(keyBytes);
    const good = Buffer.from(await low.seal(key, 'secret', ITEM_PREFIX + 'login'), 'base64');
    const mutate = (f) => {
      const b = Buffer.from(good);
      f(b);
      return b.toString('base64');
    };
    const cases = [
      ['not base64', '***', ITEM_PREFIX + 'login', key],
      ['empty', '', ITEM_PREFIX + 'login', key],
      ['no padding', good.toString('base64').replace(/=+$/, ''), ITEM_PREFIX + 'login', key],
      ['28 bytes', Buffer.concat([Buffer.of(1), Buffer.alloc(27)]).toString('base64'), ITEM_PREFIX + 'login', key],
      ['wrong version', mutate((b) => { b[0] = 2; }), ITEM_PREFIX + 'login', key],
      ['flipped ciphertext', mutate((b) => { b[14] ^= 1; }), ITEM_PREFIX + 'login', key],
      ['flipped tag', mutate((b) => { b[b.length - 1] ^= 1; }), ITEM_PREFIX + 'login', key],
      ['other purpose', good.toString('base64'), ITEM_PREFIX + 'note', key],
      ['other key', good.toString('base64'), ITEM_PREFIX + 'login', await low.aesKey(crypto.randomBytes(32))],
      ['not text', null, ITEM_PREFIX + 'login', key],
    ];
    for (const [what, sealed, purpose, k] of cases) {
      await assert.rejects(low.open(k, sealed, purpose), { message: 'damaged data' }, what);
    }
  });
});

describe('sealed-to values', () => {
  const recipient = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const publicKey = recipient.publicKey.export({ type: 'spki', format: 'der' }).toString('base64');
  const pkcs8 = new Uint8Array(recipient.privateKey.export({ type: 'pkcs8', format: 'der' }));

  test('node opens what sealTo made with ECDH, HKDF over the ephemeral key and the prefixed purpose', async () => {
    const sealed = await low.sealTo(publicKey, 'shared secret', 'share');
    const bytes = Buffer.from(sealed, 'base64');
    assert.equal(bytes[0], 0x02);
    const ephemeral = bytes.subarray(1, 66);
    assert.equal(ephemeral[0], 0x04, 'uncompressed point');

    const ecdh = crypto.createECDH('prime256v1');
    ecdh.setPrivateKey(Buffer.from(recipient.privateKey.export({ format: 'jwk' }).d, 'base64url'));
    const key = nodeHkdf(ecdh.computeSecret(ephemeral), ephemeral, SEAL_TO_PREFIX + 'share');
    assert.equal(nodeOpen(key, bytes.subarray(66).toString('base64'), 'share').toString(), 'shared secret');

    const opened = await low.openSealedTo(pkcs8, sealed, 'share');
    assert.equal(new TextDecoder().decode(opened), 'shared secret');
  });

  test('keyPair gives a public SPKI and a private PKCS #8 key that belong together', async () => {
    const pair = await low.keyPair();
    const sealed = await low.sealTo(pair.publicKey, 'to myself', 'p');
    assert.equal(new TextDecoder().decode(await low.openSealedTo(pair.privateKey, sealed, 'p')), 'to myself');
    assert.equal(crypto.createPrivateKey({ key: Buffer.from(pair.privateKey), format: 'der', type: 'pkcs8' })
      .asymmetricKeyDetails.namedCurve, 'prime256v1');
  });

  test('damaged or mislabelled sealed-to values are refused with "damaged data"', async () => {
    const good = Buffer.from(await low.sealTo(publicKey, 'x', 'share'), 'base64');
    const cases = [
      ['94 bytes', Buffer.concat([Buffer.of(2), Buffer.alloc(93)]).toString('base64'), 'share'],
      ['plain sealed value', Buffer.concat([Buffer.of(1), good.subarray(1)]).toString('base64'), 'share'],
      ['not a curve point', Buffer.concat([Buffer.of(2, 4), Buffer.alloc(64), good.subarray(66)]).toString('base64'), 'share'],
      ['other purpose', good.toString('base64'), 'other'],
      ['not base64', '%%%', 'share'],
    ];
    for (const [what, sealed, purpose] of cases) {
      await assert.rejects(low.openSealedTo(pkcs8, sealed, purpose), { message: 'damaged data' }, what);
    }
  });
});

describe('base64', () => {
  test('round-trips sizes around the 32,768-byte slices', () => {
    for (const n of [0, 1, 2, 3, 32767, 32768, 32769, 100000]) {
      const bytes = crypto.randomBytes(n);
      const text = low.b64(bytes);
      assert.equal(text, bytes.toString('base64'), `encode ${n}`);
      assert.deepEqual(Buffer.from(low.unb64(text)), bytes, `decode ${n}`);
    }
  });
});

describe('recovery codes', () => {
  test('cleaning accepts the usual ways of typing a code', () => {
    const cases = [
      ['ABCD-EFGH-IJKL-MNOP-QRST-UVWX', 'ABCDEFGHIJKLMNOPQRSTUVWX'],
      ['abcd-efgh-ijkl-mnop-qrst-uvwx', 'ABCDEFGHIJKLMNOPQRSTUVWX'],
      [' abcd efgh\tijkl_mnop.qrst\nuvwx ', 'ABCDEFGHIJKLMNOPQRSTUVWX'],
      ['0000-1111-8888-2345-67AB-CDEF', 'OOOOIIIIBBBB234567ABCDEF'],
      ['ABCDEFGHIJKLMNOPQRSTUVWX', 'ABCDEFGHIJKLMNOPQRSTUVWX'],
    ];
    for (const [typed, want] of cases) assert.equal(NxVault.cleanRecoveryCode(typed), want, typed);
  });

  test('cleaning refuses codes of the wrong length or alphabet', () => {
    const refused = ['', 'ABCD-EFGH-IJKL-MNOP-QRST-UVW', 'ABCD-EFGH-IJKL-MNOP-QRST-UVWXY',
      'ABCD-EFGH-IJKL-MNOP-QRST-UVW9', 'ABCD-EFGH-IJKL-MNOP-QRST-UVW!', 'ÄBCD-EFGH-IJKL-MNOP-QRST-UVWX', null];
    for (const typed of refused) {
      assert.throws(() => NxVault.cleanRecoveryCode(typed),
        { message: 'A recovery code has 24 letters and digits, like ABCD-EFGH-\u2026' }, String(typed));
    }
  });

  test('a new code is six groups of four base32 characters that cleans to itself', () => {
    const codes = new Set();
    for (let i = 0; i < 50; i++) {
      const code = NxVault.newRecoveryCode();
      assert.match(code, /^[A-Z2-7]{4}(-[A-Z2-7]{4}){5}$/);
      assert.equal(NxVault.cleanRecoveryCode(code), code.replace(/-/g, ''));
      codes.add(code);
    }
    assert.equal(codes.size, 50);
  });
});
