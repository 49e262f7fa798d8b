// Starts tarnex-control (the path in TARNEX_CONTROL) on a free loopback port for a test, with
// one account, and stops it when the test ends.
'use strict';
const { spawn } = require('node:child_process');

const CONTROL = process.env.TARNEX_CONTROL || '';
const SKIP = CONTROL ? false : 'TARNEX_CONTROL is not set (scripts/test-web BUILD_DIR sets it)';

async function startControl(account) {
  const child = spawn(CONTROL, ['--listen', '127.0.0.1:0', '--account', `${account.email}:${account.password}`], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`tarnex-control did not start: ${err}`)), 10000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (http\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`tarnex-control ended with ${code}: ${err}`));
    });
  });
  return {
    url,
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.on('exit', () => resolve());
      child.kill('SIGTERM');
    }),
  };
}

module.exports = { SKIP, startControl };
