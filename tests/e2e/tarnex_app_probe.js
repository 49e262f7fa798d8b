// The window program's test script: it runs in the window's page (added by tarnex-app-probe)
// and calls the host functions as the page does, one step at a time, printing each answer as
// a console line "probe STEP JSON" that the test reads.
(async () => {
  const log = (step, value) => console.log('probe ' + step + ' ' + JSON.stringify(value));
  if (!document.getElementById('loginPassword')) return;  // the window's own page
  const settle = async (call) => {
    try { return { ok: await call() }; } catch (e) { return { err: e.message }; }
  };
  const names = ['openExternal', 'openWindowsSecurity', 'openRDP', 'pickFolder', 'homeFolders',
    'setFullScreen', 'quitApp', 'copySecret', 'saveTextFile'];
  log('functions', names.filter((n) => typeof window[n] === 'function'));
  log('home', await settle(() => homeFolders()));
  log('mismatch', await settle(() => copySecret()));
  log('type', await settle(() => setFullScreen('yes')));
  log('rdp-name', await settle(() => openRDP('pc-a.example')));
  // No Remote Desktop client is installed on the test machine: nothing happens, silently.
  log('rdp-no-client', await settle(() => openRDP('100.64.0.2')));
  log('copy', await settle(() => copySecret('s3cret-\u00e4-\u{1F511}')));
  log('save', await settle(() => saveTextFile('recovery: a/b?.TXT', 'line one\r\nline two')));
  log('save-cancel', await settle(() => saveTextFile('export.CSV', 'a,b')));
  log('pick-cancel', await settle(() => pickFolder('')));

  // Full screen covers the display and gives the window back its size afterwards.
  const size = () => window.innerWidth + 'x' + window.innerHeight;
  const sized = async (want) => {
    for (let i = 0; i < 100 && size() !== want; i++) await new Promise((r) => setTimeout(r, 100));
    return size();
  };
  await setFullScreen(true);
  await setFullScreen(true);
  log('full', await sized('1280x800'));
  await setFullScreen(false);
  log('framed', await sized('960x640'));

  // Ways out of the window: a frame of another origin, a link, an assignment to another
  // scheme, and (on the next real click anywhere) a new window.
  const frame = document.createElement('iframe');
  frame.src = 'http://192.0.2.7/frame';
  frame.style.cssText = 'position: fixed; top: 0; right: 0; width: 1px; height: 1px; border: 0';
  document.body.append(frame);
  const link = document.createElement('a');
  link.href = 'http://192.0.2.7/link';
  document.body.append(link);
  link.click();
  location.href = 'file:///etc/hostname';
  document.addEventListener('click', () => window.open('http://192.0.2.7/new-window', '_blank'), true);
  setTimeout(() => log('still', location.origin), 1000);

  // Once the service is gone (no answer, or another program's), a user types a password into
  // the log-in panel and presses Enter, again and again.
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const gone = async () => {
    try {
      const reply = await fetch('/status', { cache: 'no-store' });
      return (await reply.json()).version === '6.6.6';
    } catch (e) {
      return true;
    }
  };
  while (!(await gone())) await sleep(250);
  for (let typed = false; ; typed = true) {
    document.getElementById('loginEmail').value = 'probe@example.com';
    const password = document.getElementById('loginPassword');
    password.value = 'probe-secret';
    password.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    if (!typed) log('typed', true);
    await sleep(500);
  }
})();
