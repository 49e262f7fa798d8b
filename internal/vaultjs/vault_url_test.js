// Web addresses of entries: only http and https addresses with a host count.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const NxVault = require('./vault.js');

test('safeURL and host', () => {
  const cases = [
    ['', '', ''],
    ['   ', '', ''],
    ['example.com', 'https://example.com/', 'example.com'],
    ['  https://Example.COM/login?next=/a  ', 'https://example.com/login?next=/a', 'example.com'],
    ['http://www.example.com', 'http://www.example.com/', 'example.com'],
    ['www.example.com/path', 'https://www.example.com/path', 'example.com'],
    ['shop.www.example.com', 'https://shop.www.example.com/', 'shop.www.example.com'],
    ['https://example.com:8443/x', 'https://example.com:8443/x', 'example.com'],
    ['192.168.1.1', 'https://192.168.1.1/', '192.168.1.1'],
    ['javascript:alert(1)', '', ''],
    ['JAVASCRIPT:alert(1)', '', ''],
    ['data:text/html,<b>x</b>', '', ''],
    ['ftp://example.com', '', ''],
    ['mailto:a@example.com', '', ''],
    ['https://', '', ''],
    ['http://exa mple.com', '', ''],
    ['not an address', '', ''],
    [null, '', ''],
  ];
  for (const [input, url, host] of cases) {
    assert.equal(NxVault.safeURL(input), url, `safeURL(${input})`);
    assert.equal(NxVault.host(input), host, `host(${input})`);
  }
});
