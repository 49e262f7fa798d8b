// The vault-service client against a scripted local server: what each request carries, and
// which text and status each kind of failure rejects with.
'use strict';
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const NxVault = require('./vault.js');

const BUSY = 'NEXLOR Tarn is busy or restarting. Please try again in a minute.';
const UNREACHABLE = 'Could not reach NEXLOR Tarn. Check the internet connection and try again.';

// A server that answers every request with the next scripted reply and records the request.
function scriptedServer() {
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      server.seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      const { status, text, type } = server.next;
      res.writeHead(status, { 'Content-Type': type || 'application/json' });
      res.end(text);
    });
  });
  server.seen = [];
  server.next = { status: 200, text: '{}' };
  return server;
}

describe('Client', () => {
  const server = scriptedServer();
  let base;
  before(() => new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    base = `http://127.0.0.1:${server.address().port}`;
    resolve();
  })));
  after(() => server.close());

  test('defaults and the address without trailing slashes', () => {
    const c = NxVault.Client('https://vault.example///');
    assert.deepEqual({ base: c.base, client: c.client, token: c.token }, { base: 'https://vault.example', client: 'web', token: '' });
    assert.equal(new NxVault.Client('x', 'app').client, 'app');
  });

  test('sends JSON only with a body and the bearer token only once there is one', async () => {
    const c = NxVault.Client(base + '/');
    server.next = { status: 200, text: '{"revision":3}' };
    assert.deepEqual(await c.req('GET', '/sync'), { revision: 3 });
    c.token = 'tok-1';
    await c.req('POST', '/items', { kind: 'login', data: 'AQ==' });
    const [get, post] = server.seen.slice(-2);
    assert.equal(get.url, '/api/v1/vault/sync');
    assert.equal(get.headers['content-type'], undefined);
    assert.equal(get.headers.authorization, undefined);
    assert.equal(get.body, '');
    assert.equal(post.url, '/api/v1/vault/items');
    assert.equal(post.headers['content-type'], 'application/json');
    assert.equal(post.headers.authorization, 'Bearer tok-1');
    assert.equal(post.headers.cookie, undefined);
    assert.deepEqual(JSON.parse(post.body), { kind: 'login', data: 'AQ==' });
  });

  test('an empty 2xx reply is an empty record', async () => {
    server.next = { status: 204, text: '' };
    assert.deepEqual(await NxVault.Client(base).req('POST', '/logout', {}), {});
  });

  test('failures reject with the service text, else a fixed text, and the status', async () => {
    const cases = [
      [401, '{"error":"That master password is not right."}', 'That master password is not right.'],
      [409, '{"error":"This entry was changed on another device."}', 'This entry was changed on another device.'],
      [400, '{"error":""}', 'The server answered 400.'],
      [404, '', 'The server answered 404.'],
      [418, 'I am a teapot', 'The server answered 418.'],
      [500, '{}', BUSY],
      [502, '<html><body>Bad gateway</body></html>', BUSY],
      [503, '{"error":"maintenance until 10:00"}', 'maintenance until 10:00'],
      [200, '<html>login page</html>', 'The server answered 200.'],
      [200, '[1,2,3]', 'The server answered 200.'],
      [200, 'null', 'The server answered 200.'],
    ];
    const c = NxVault.Client(base);
    for (const [status, text, message] of cases) {
      server.next = { status, text };
      await assert.rejects(c.req('GET', '/sync'), { message, status }, `${status} ${text}`);
    }
  });

  test('an unreachable service rejects with status 0', async () => {
    const closed = http.createServer();
    await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
    const port = closed.address().port;
    await new Promise((resolve) => closed.close(resolve));
    await assert.rejects(NxVault.Client(`http://127.0.0.1:${port}`).req('GET', '/sync'), { message: UNREACHABLE, status: 0 });
  });
});
