// One-time codes: the RFC 6238 vectors for all three hashes, and how keys and links are read.
'use strict';
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const NxVault = require('./vault.js');

// RFC 4648 base32, to write the RFC's ASCII seeds as authenticator keys.
function base32(text) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const byte of Buffer.from(text, 'ascii')) bits += byte.toString(2).padStart(8, '0');
  let out = '';
  for (let i = 0; i < bits.length; i += 5) out += alphabet[parseInt(bits.slice(i, i + 5).padEnd(5, '0'), 2)];
  return out;
}

const SEEDS = {
  SHA1: '12345678901234567890',
  SHA256: '12345678901234567890123456789012',
  SHA512: '1234567890123456789012345678901234567890123456789012345678901234',
};

describe('RFC 6238 vectors', () => {
  const vectors = [
    [59, { SHA1: '94287082', SHA256: '46119246', SHA512: '90693936' }],
    [1111111109, { SHA1: '07081804', SHA256: '68084774', SHA512: '25091201' }],
    [1111111111, { SHA1: '14050471', SHA256: '67062674', SHA512: '99943326' }],
    [1234567890, { SHA1: '89005924', SHA256: '91819424', SHA512: '93441116' }],
    [2000000000, { SHA1: '69279037', SHA256: '90698825', SHA512: '38618901' }],
    [20000000000, { SHA1: '65353130', SHA256: '77737706', SHA512: '47863826' }],
  ];
  for (const algorithm of Object.keys(SEEDS)) {
    test(algorithm, async () => {
      const link = `otpauth://totp/Example:alice?secret=${base32(SEEDS[algorithm])}&algorithm=${algorithm}&digits=8`;
      for (const [seconds, codes] of vectors) {
        const got = await NxVault.totp(link, seconds * 1000);
        assert.equal(got.code, codes[algorithm], `T=${seconds}`);
      }
    });
  }

  test('six digits are the low digits of the same value, with the seconds left', async () => {
    const key = base32(SEEDS.SHA1);
    assert.deepEqual(await NxVault.totp(key, 59 * 1000), { code: '287082', remaining: 1, period: 30 });
    const periodStart = await NxVault.totp(key, new Date(60 * 1000));
    assert.equal(periodStart.remaining, 30);
    assert.equal(periodStart.code, (await NxVault.totp(key, 89999)).code); // same period
  });

  test('a 60-second period counts in steps of 60 seconds', async () => {
    const key = base32(SEEDS.SHA256);
    const per60 = `otpauth://totp/x?secret=${key}&algorithm=sha256&digits=8&period=60`;
    const per30 = `otpauth://totp/x?secret=${key}&algorithm=SHA256&digits=8`;
    const got = await NxVault.totp(per60, 1111111111 * 1000);
    assert.equal(got.code, (await NxVault.totp(per30, 555555555 * 1000)).code); // both counter 18518518
    assert.equal(got.period, 60);
    assert.equal(got.remaining, 60 - (1111111111 % 60));
  });
});

describe('parseTOTP', () => {
  const key = 'JBSWY3DPEHPK3PXP'; // "Hello!\xde\xad\xbe\xef"
  const bytes = [0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x21, 0xde, 0xad, 0xbe, 0xef];

  test('reads keys and links', () => {
    const cases = [
      [key, 'SHA-1', 6, 30],
      ['jbsw y3dp-ehpk 3pxp====', 'SHA-1', 6, 30],
      [`  otpauth://totp/Site:me?secret=${key}&issuer=Site  `, 'SHA-1', 6, 30],
      [`OTPAUTH://TOTP/x?SECRET=${key}&Algorithm=sha512&digits=8&period=45`, 'SHA-512', 8, 45],
      [`otpauth://totp/x?secret=${key}&algorithm=SHA256&digits=8&period=60`, 'SHA-256', 8, 60],
      [`otpauth://totp/x?secret=${key}&algorithm=MD5&digits=7&period=0`, 'SHA-1', 6, 30],
      [`otpauth://totp/x?secret=${key}&algorithm=SHA-256&period=301`, 'SHA-1', 6, 30],
      [`otpauth://totp/x?secret=${key}&period=1`, 'SHA-1', 6, 1],
      [`otpauth://totp/x?secret=${key}&period=300`, 'SHA-1', 6, 300],
      [`otpauth://totp/x?secret=${key}&period=abc`, 'SHA-1', 6, 30],
      [`otpauth://totp/x?secret=${key}&period=`, 'SHA-1', 6, 30],
      [`otpauth://totp/x?secret=${key}&period=29.5`, 'SHA-1', 6, 30],
      [`otpauth://totp/x?secret=${key.toLowerCase()}#fragment`, 'SHA-1', 6, 30],
    ];
    for (const [input, algorithm, digits, period] of cases) {
      const got = NxVault.parseTOTP(input);
      assert.deepEqual({ key: Array.from(got.key), algorithm: got.algorithm, digits: got.digits, period: got.period },
        { key: bytes, algorithm, digits, period }, input);
    }
  });

  test('refuses keys outside the alphabet and keys without a byte', () => {
    const refused = ['', '   ', 'JBSWY3DP1', 'JBSW!Y3DP', 'A', '====', 'otpauth://totp/x?issuer=Site',
      'otpauth://totp/x?secret=', 'otpauth://totp/x?secret=ABC%2FDEF'];
    for (const input of refused) {
      assert.throws(() => NxVault.parseTOTP(input), { message: 'That is not a valid authenticator key.' }, input);
    }
  });
});
