// The password generator and the strength estimate.
'use strict';
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const NxVault = require('./vault.js');

const SETS = {
  lower: 'abcdefghijkmnopqrstuvwxyz',
  upper: 'ABCDEFGHJKLMNPQRSTUVWXYZ',
  digits: '23456789',
  symbols: '!#$%&*+-=?@^_~',
};
const only = (pw, chars) => [...pw].every((c) => chars.includes(c));
const has = (pw, chars) => [...pw].some((c) => chars.includes(c));

describe('generate', () => {
  test('length is 20 by default and cut to 8..128', () => {
    const cases = [[undefined, 20], [200, 128], [128, 128], [3, 8], [0, 8], [-5, 8], [12.9, 12], ['16', 16], ['x', 20]];
    for (const [length, want] of cases) {
      assert.equal(NxVault.generate(length === undefined ? {} : { length }).length, want, String(length));
    }
    assert.equal(NxVault.generate().length, 20);
  });

  test('every chosen set appears, nothing else does, and look-alikes stay out', () => {
    const all = Object.values(SETS).join('');
    for (let i = 0; i < 300; i++) {
      const pw = NxVault.generate({ length: 8 });
      assert.ok(only(pw, all), pw);
      for (const [name, chars] of Object.entries(SETS)) assert.ok(has(pw, chars), `${name} missing in ${pw}`);
    }
  });

  test('only the chosen sets are used; with none chosen, lower-case letters', () => {
    const cases = [
      [{ upper: false, digits: false, symbols: false }, SETS.lower],
      [{ lower: false, upper: false, digits: false, symbols: false }, SETS.lower],
      [{ lower: false, symbols: false }, SETS.upper + SETS.digits],
      [{ lower: 0, upper: '', digits: true, symbols: null }, SETS.digits],
    ];
    for (const [options, chars] of cases) {
      for (let i = 0; i < 20; i++) assert.ok(only(NxVault.generate({ length: 64, ...options }), chars), JSON.stringify(options));
    }
  });

  test('with look-alikes allowed they are drawn too', () => {
    let seen = '';
    for (let i = 0; i < 40; i++) seen += NxVault.generate({ length: 128, similar: true });
    for (const c of 'lIO01') assert.ok(seen.includes(c), c);
  });

  test('draws are close to uniform over the chosen characters', () => {
    const counts = new Map();
    const rounds = 200;
    for (let i = 0; i < rounds; i++) {
      for (const c of NxVault.generate({ length: 128, upper: false, lower: false, symbols: false })) {
        counts.set(c, (counts.get(c) || 0) + 1);
      }
    }
    const expected = (rounds * 128) / SETS.digits.length; // 3200 per digit
    for (const c of SETS.digits) assert.ok(Math.abs(counts.get(c) - expected) < expected * 0.1, `${c}: ${counts.get(c)}`);
  });
});

describe('strength', () => {
  test('scores, labels and bits', () => {
    const cases = [
      ['', 0, 'Empty', 0],
      ['a', 0, 'Very weak', 5],
      ['a'.repeat(60), 0, 'Very weak', 9],
      ['%'.repeat(200), 0, 'Very weak', 10],
      ['aabbccddaabb', 1, 'Weak', 38], // 12 characters, 4 distinct: 8 x log2(26)
      ['12345678', 0, 'Very weak', 15],
      ['Qwer-7!xZ', 0, 'Very weak', 15], // a keyboard run at the start of a short text
      ['abcdefghijklmnop', 3, 'Strong', 75], // a run at the start no longer counts from 12 characters
      ['P@ssw0rd-2024!', 0, 'Very weak', 20],
      ['my.PASSWORD.is.long.and.mine', 0, 'Very weak', 20],
      ['x7 Michael 94k', 0, 'Very weak', 20],
      ['Tr0ub4dor&3', 3, 'Strong', 72],
      ['gLq7-vR2m', 2, 'Fair', 59],
      ['correct horse battery staple', 4, 'Very strong', 153],
    ];
    for (const [pw, score, label, bits] of cases) {
      assert.deepEqual(NxVault.strength(pw), { score, label, bits }, pw);
    }
  });

  test('generated passwords rate very strong', () => {
    for (let i = 0; i < 20; i++) assert.equal(NxVault.strength(NxVault.generate()).score, 4);
  });
});
