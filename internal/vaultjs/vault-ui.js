// vault-ui.js: the password manager's screens, drawn inside one element of a host page over
// vault.js (NxVault): sign-in (welcome, unlock, set-up, recovery code, recovery, start over),
// the vault (list, entry, editor, generator) and its settings.
//
// Entries, e-mails and the service's texts reach the page only as text nodes, never as markup.
// Runs on the page's one script thread; one operation runs at a time (a busy text is set).
(function (root) {
  'use strict';
  const V = root.NxVault;
  const ACCOUNT_URL = 'https://nexlor.com/login';
  const EXAMPLE = 'example.com';
  const AUTOLOCK = [[1, '1 minute'], [5, '5 minutes'], [15, '15 minutes'], [30, '30 minutes'], [60, '1 hour'], [240, '4 hours']];
  const GEN_DEFAULTS = { length: 20, upper: true, lower: true, digits: true, symbols: true, similar: false };
  const TEXT = {
    locked: 'Your vault is locked.',
    sessionEnded: 'Your vault was locked because its session ended. Unlock it again.',
    emptyUnlock: 'Enter your email and master password.',
    emptySetup: 'Enter your email and your NEXLOR Tarn account password.',
    emptyRecover: 'Enter your email, recovery code and account password.',
    confirmDelete: 'Type DELETE in capitals to confirm.',
  };

  // Builds an element; texts become text nodes, never markup. The host page uses it too.
  function h(tag, props, ...kids) {
    const el = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (v === null || v === undefined || v === false) continue;
      if (k === 'class') el.className = v;
      else if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
      else el.setAttribute(k, v === true ? '' : String(v));
    }
    for (const kid of kids.flat(Infinity)) {
      if (kid === null || kid === undefined || kid === false) continue;
      el.append(kid instanceof Node ? kid : String(kid));
    }
    return el;
  }

  function localStore() {
    return {
      get(key) {
        try { return root.localStorage.getItem('nxv.' + key); } catch (_) { return null; }
      },
      set(key, value) {
        try {
          if (value === null || value === undefined || value === '') root.localStorage.removeItem('nxv.' + key);
          else root.localStorage.setItem('nxv.' + key, String(value));
        } catch (_) { /* storage is optional */ }
      },
    };
  }

  // Saves a text as a download: a blob behind a temporary link, revoked after a second.
  function browserDownload(name, text, type = 'text/csv') {
    const url = URL.createObjectURL(new Blob([text], { type }));
    const a = h('a', { href: url, download: name });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }

  // The master-password rules; the first failure wins. Gives the message or ''.
  function checkNewMaster(m, again, accountPassword) {
    if (Array.from(m).length < 12) return 'The master password needs at least 12 characters.';
    if (V.strength(m).score < 2) return 'That master password is too easy to guess. Try a short sentence of four or five words.';
    if (m !== again) return 'The two master passwords are not the same.';
    if (accountPassword && accountPassword === m) return 'Use a master password that is different from your NEXLOR Tarn account password.';
    return '';
  }

  function changedAgo(t) {
    if (!t) return '';
    const d = new Date(t);
    const days = Math.floor((Date.now() - d.getTime()) / 86400000);
    const sameDay = new Date().toDateString() === d.toDateString();
    if (sameDay) return 'today';
    if (days <= 1) return 'yesterday';
    if (days < 31) return days + ' days ago';
    return d.toLocaleDateString();
  }

  const plural = (n, one, many) => n + ' ' + (n === 1 ? one : many);

  function mount(element, options) {
    const o = {
      api: '', client: 'web', email: '', fixedEmail: false, accountURL: ACCOUNT_URL, webURL: '',
      copy: (text) => navigator.clipboard.writeText(text).then(() => false),
      download: (name, text) => browserDownload(name, text),
      open: (url) => root.open(url, '_blank', 'noopener'),
      ...options,
    };
    const store = o.store || localStore();
    const st = {
      screen: 'welcome', vault: null, selected: null, search: '', note: '', error: '', busy: '',
      editing: null, code: '', codeNote: '', codeSaved: false, confirmDelete: false, menu: false, gen: null,
      preview: null, showPw: false, narrowEntry: false, section: '', sectionError: '', fresh: false,
      email: o.email || store.get('email') || '', lastUse: Date.now(),
    };
    let formKey = '';
    let totpSlot = null;
    let toastBox = null;
    element.classList.add('nxv');

    const known = (email) => store.get('has:' + String(email).toLowerCase()) === '1';
    const remember = (email) => store.set('has:' + String(email).toLowerCase(), '1');
    const client = () => V.Client(o.api, o.client);
    st.screen = st.email && known(st.email) ? 'unlock' : 'welcome';

    function val(name) {
      const field = element.querySelector('[name="' + name + '"]');
      return field ? field.value : '';
    }
    function takeEmail() {
      if (!o.fixedEmail) {
        st.email = val('email').trim();
        store.set('email', st.email);
      }
      return st.email;
    }

    // ---- drawing ----

    function render() {
      if ((st.screen === 'list' || st.screen === 'settings') && !st.vault) st.screen = 'unlock';
      const key = st.screen + ':' + (st.editing ? st.editing.id || st.editing.kind : '');
      const keep = {};
      if (key === formKey && !st.fresh) {
        for (const f of element.querySelectorAll('input[name], textarea[name], select[name]')) {
          if (f.type !== 'file' && f.type !== 'checkbox') keep[f.name] = f.value;
        }
      }
      const searchFocused = document.activeElement && document.activeElement.name === 'search';
      formKey = key;
      st.fresh = false;
      totpSlot = null;
      const drawn = st.screen === 'list' ? drawVault() : st.screen === 'settings' ? drawSettings() : drawSignIn();
      element.replaceChildren(drawn);
      if (toastBox) element.append(toastBox);
      for (const [name, value] of Object.entries(keep)) {
        const f = element.querySelector('[name="' + name + '"]');
        if (f && f.value !== value) {
          f.value = value;
          f.dispatchEvent(new Event('input'));
        }
      }
      const search = element.querySelector('[name="search"]');
      if (search && searchFocused) {
        search.focus();
        search.setSelectionRange(search.value.length, search.value.length);
      }
      if (!['list', 'settings'].includes(st.screen) && !st.busy) {
        const fields = [...element.querySelectorAll('input[type=text], input[type=email], input[type=password]')];
        const target = fields[0] && fields[0].value && fields[1] ? fields[1] : fields[0];
        if (target) target.focus();
      }
      updateTOTP();
    }

    function toast(text) {
      toastBox = h('div', { class: 'nxv-toast', role: 'status' }, text);
      const mine = toastBox;
      element.append(mine);
      setTimeout(() => mine.classList.add('nxv-fade'), 2600);
      setTimeout(() => { mine.remove(); if (toastBox === mine) toastBox = null; }, 3200);
    }

    function field(label, name, props, hint) {
      const id = 'nxv-' + name;
      return h('div', { class: 'nxv-field' }, h('label', { for: id }, label),
        h(props && props.rows ? 'textarea' : 'input', { id, name, type: 'text', autocomplete: 'off', ...props }),
        hint ? h('div', { class: 'nxv-hint' }, hint) : null);
    }
    function meterFor(name) {
      const label = h('div', { class: 'nxv-meter' });
      setTimeout(() => {
        const input = element.querySelector('[name="' + name + '"]');
        if (!input) return;
        const update = () => {
          const s = V.strength(input.value);
          label.textContent = input.value ? 'Strength: ' + s.label : '';
          label.dataset.score = s.score;
        };
        input.addEventListener('input', update);
        update();
      });
      return label;
    }
    function emailField() {
      if (o.fixedEmail) return h('div', { class: 'nxv-field' }, h('label', {}, 'Account'), h('div', { class: 'nxv-fixed' }, st.email));
      return field('Email', 'email', { type: 'email', value: st.email, autocomplete: 'username' });
    }
    function submit(label, action, red) {
      return h('button', { type: 'submit', class: 'nxv-btn ' + (red ? 'nxv-danger' : 'nxv-primary'), disabled: !!st.busy }, st.busy || label);
    }
    function link(label, fn) {
      return h('button', { type: 'button', class: 'nxv-link', onclick: fn }, label);
    }
    function go(screen, note) {
      st.screen = screen;
      st.note = note || '';
      st.error = '';
      render();
    }
    function form(onsubmit, ...kids) {
      return h('form', { class: 'nxv-form', novalidate: true, onsubmit: (e) => { e.preventDefault(); if (!st.busy) onsubmit(); } }, kids);
    }
    function card(title, intro, body, links) {
      return h('div', { class: 'nxv-signin' }, h('div', { class: 'nxv-card' },
        h('div', { class: 'nxv-brand' }, 'Tarn Password Manager'), h('h2', {}, title),
        intro ? h('p', { class: 'nxv-intro' }, intro) : null,
        st.note ? h('div', { class: 'nxv-note' }, st.note) : null,
        body,
        st.error ? h('div', { class: 'nxv-error', role: 'alert' }, st.error) : null,
        links ? h('div', { class: 'nxv-links' }, links) : null));
    }

    function drawSignIn() {
      switch (st.screen) {
        case 'unlock':
          return card('Unlock your vault', '', form(doUnlock, emailField(),
            field('Master password', 'master', { type: 'password', autocomplete: 'current-password' }), submit('Unlock')),
          [link('Forgot your master password?', () => go('recover')), link('Set up a new vault', () => go('setup'))]);
        case 'setup':
          return card('Set up your vault', '', form(doSetup, emailField(),
            field('NEXLOR Tarn account password', 'account', { type: 'password' }, 'The password of your account on the NEXLOR web site, to prove the account is yours.'),
            field('New master password', 'master', { type: 'password', autocomplete: 'new-password' }, 'At least 12 characters, used nowhere else. A short sentence is easy to remember and hard to guess.'),
            meterFor('master'),
            field('Type the master password again', 'again', { type: 'password', autocomplete: 'new-password' }), submit('Create my vault')),
          [link('I already have a vault', () => go('unlock')),
            o.accountURL ? link('No NEXLOR Tarn account yet?', () => o.open(o.accountURL.replace(/\/login$/, '/signup'))) : null]);
        case 'code':
          return drawCode();
        case 'recover':
          return card('Set a new master password', '', form(doRecover, emailField(),
            field('Recovery code', 'code', { placeholder: 'XXXX-XXXX-XXXX-XXXX-XXXX-XXXX', class: 'nxv-mono' }),
            field('NEXLOR Tarn account password', 'account', { type: 'password' }),
            field('New master password', 'master', { type: 'password', autocomplete: 'new-password' }), meterFor('master'),
            field('Type it again', 'again', { type: 'password', autocomplete: 'new-password' }), submit('Set new master password')),
          [link('Back to unlock', () => go('unlock')), link('I do not have my recovery code', () => go('startover'))]);
        case 'startover':
          return card('Start over', 'Without the master password or the recovery code nobody can open your vault, not even NEXLOR. You can delete it and set up a new, empty one: every entry in it is lost for good.',
            form(doStartOver, emailField(), field('NEXLOR Tarn account password', 'account', { type: 'password' }),
              field('Type DELETE to confirm', 'confirm', { placeholder: 'DELETE' }), submit('Delete my vault', null, true)),
            [link('Back', () => go('recover'))]);
        default:
          return card('Your passwords, encrypted', 'Everything is encrypted on this device before it is saved, so NEXLOR cannot see your passwords.',
            h('div', { class: 'nxv-row' }, h('button', { class: 'nxv-btn nxv-primary', onclick: () => go('setup') }, 'Set up my vault'),
              h('button', { class: 'nxv-btn', onclick: () => go('unlock') }, 'I already have a vault')));
      }
    }

    function drawCode() {
      const groups = st.code.split('-');
      const box = h('input', { type: 'checkbox', id: 'nxv-saved', onchange: () => { st.codeSaved = box.checked; render(); } });
      box.checked = st.codeSaved;
      const done = () => {
        st.code = '';
        st.codeSaved = false;
        st.codeNote = '';
        go(st.vault ? 'list' : 'unlock');
      };
      const save = () => o.download('NEXLOR Tarn recovery code.txt', ['NEXLOR Tarn recovery code for ' + st.email, '', st.code, '',
        'With this code and your account password you can set a new master password on the NEXLOR web vault. Keep it safe and private.', ''].join('\r\n'));
      return h('div', { class: 'nxv-signin' }, h('div', { class: 'nxv-card' },
        h('div', { class: 'nxv-brand' }, 'Tarn Password Manager'), h('h2', {}, 'Your recovery code'),
        st.codeNote ? h('div', { class: 'nxv-note' }, st.codeNote) : null,
        h('p', { class: 'nxv-intro' }, 'If you forget your master password, this code and your account password let you set a new one. Keep it somewhere safe.'),
        h('div', { class: 'nxv-code', 'data-code': st.code }, groups.slice(0, 3).join('-'), h('br'), groups.slice(3).join('-')),
        h('div', { class: 'nxv-row' }, h('button', { class: 'nxv-btn', onclick: () => copyText(st.code, 'Recovery code', 'Recovery code copied.') }, 'Copy'),
          h('button', { class: 'nxv-btn', onclick: save }, 'Save as a file')),
        h('label', { class: 'nxv-check' }, box, ' I have saved my recovery code somewhere safe'),
        h('button', { class: 'nxv-btn nxv-primary', disabled: !st.codeSaved, onclick: done }, st.vault ? 'Open my vault' : 'Continue')));
    }

    // ---- the vault ----

    function entryText(item) {
      const e = item.entry || {};
      return [e.name, e.username, V.host(e.url), e.folder, item.kind === 'note' ? 'note' : ''].join(' ').toLowerCase();
    }
    function visible() {
      const q = st.search.trim().toLowerCase();
      const collator = new Intl.Collator(undefined, { sensitivity: 'base' });
      return st.vault.items.filter((i) => !q || entryText(i).includes(q))
        .sort((a, b) => (!!b.entry.fav - !!a.entry.fav) || collator.compare(a.entry.name || '', b.entry.name || ''));
    }
    function square(item) {
      const name = (item.entry && item.entry.name) || '';
      return h('div', { class: 'nxv-square' }, item.kind === 'note' ? '✎' : (Array.from(name)[0] || '?').toUpperCase());
    }
    function listRows() {
      const items = visible();
      if (!items.length) {
        return [h('div', { class: 'nxv-empty' }, st.search.trim() ? 'Nothing matches “' + st.search.trim() + '”.' : 'Your vault is empty.')];
      }
      return items.map((item) => {
        const e = item.entry;
        return h('button', { class: 'nxv-item' + (st.selected === item.id ? ' nxv-sel' : ''), 'data-id': item.id, onclick: () => {
          st.selected = item.id;
          st.editing = null;
          st.confirmDelete = false;
          st.showPw = false;
          st.narrowEntry = true;
          render();
        } }, square(item), h('div', { class: 'nxv-grow' }, h('div', { class: 'nxv-name' }, e.name || '(no name)'),
          h('div', { class: 'nxv-sub' }, item.kind === 'note' ? 'Secure note' : e.username || V.host(e.url))),
        e.fav ? h('span', { class: 'nxv-star', title: 'Favourite' }, '★') : null);
      });
    }
    function drawVault() {
      const list = h('div', { class: 'nxv-list' }, listRows());
      const search = h('input', { type: 'search', name: 'search', placeholder: 'Search vault', 'aria-label': 'Search vault', value: st.search,
        oninput: () => { st.search = search.value; list.replaceChildren(...listRows()); } });
      const menu = st.menu ? h('div', { class: 'nxv-menu' },
        h('button', { onclick: () => edit({ kind: 'login' }) }, 'Login'), h('button', { onclick: () => edit({ kind: 'note' }) }, 'Secure note')) : null;
      const toolbar = h('div', { class: 'nxv-toolbar' }, search,
        h('div', { class: 'nxv-new' }, h('button', { class: 'nxv-btn nxv-primary', onclick: () => { st.menu = !st.menu; render(); } }, 'New'), menu),
        h('button', { class: 'nxv-btn', onclick: () => openGen(false) }, 'Generator'),
        h('button', { class: 'nxv-btn', onclick: () => { st.section = ''; st.sectionError = ''; go('settings'); } }, 'Settings'),
        h('button', { class: 'nxv-btn', onclick: () => lockNow(TEXT.locked) }, 'Lock'));
      const pane = h('div', { class: 'nxv-pane' }, st.editing ? drawEditor() : drawEntry());
      const body = h('div', { class: 'nxv-body' + (st.narrowEntry ? ' nxv-show-entry' : '') }, list, pane);
      return h('div', { class: 'nxv-vault' }, toolbar, body, st.gen ? drawGen() : null);
    }

    function line(label, value, ...extra) {
      return h('div', { class: 'nxv-line' }, h('div', { class: 'nxv-label' }, label), h('div', { class: 'nxv-value' }, value), h('div', { class: 'nxv-actions' }, extra));
    }
    function small(label, fn) {
      return h('button', { class: 'nxv-btn nxv-small', type: 'button', onclick: fn }, label);
    }

    function drawEntry() {
      const back = h('button', { class: 'nxv-link nxv-back', onclick: () => { st.narrowEntry = false; render(); } }, 'All entries');
      if (!st.vault.items.length) {
        return h('div', { class: 'nxv-entry nxv-first' }, h('h2', {}, 'Add your first login'),
          h('p', {}, 'Or bring your passwords over from LastPass, Chrome, Edge, Firefox, Bitwarden or 1Password.'),
          h('div', { class: 'nxv-row' }, h('button', { class: 'nxv-btn nxv-primary', onclick: () => edit({ kind: 'login' }) }, 'Add a login'),
            h('button', { class: 'nxv-btn', onclick: () => { st.section = 'import'; st.sectionError = ''; go('settings'); } }, 'Import passwords')));
      }
      const item = st.selected && st.vault.get(st.selected);
      if (!item) return h('div', { class: 'nxv-entry nxv-none' }, 'Choose an entry to see it.');
      const e = item.entry;
      if (item.broken) {
        return h('div', { class: 'nxv-entry' }, back, h('h2', {}, e.name),
          h('p', {}, 'This entry could not be decrypted. It may have been saved by a newer version of NEXLOR Tarn.'));
      }
      const note = item.kind === 'note';
      const lines = [];
      if (e.username) lines.push(line('Username', e.username, small('Copy', () => copyText(e.username, 'Username'))));
      if (e.password) {
        lines.push(line('Password', h('span', { class: 'nxv-mono nxv-secret' }, st.showPw ? e.password : '••••••••••••'),
          h('span', { class: 'nxv-strength' }, V.strength(e.password).label),
          small(st.showPw ? 'Hide' : 'Show', () => { st.showPw = !st.showPw; render(); }),
          small('Copy', () => copyText(e.password, 'Password'))));
      }
      if (e.totp) {
        totpSlot = { key: e.totp, code: h('span', { class: 'nxv-mono nxv-totp' }), left: h('span', { class: 'nxv-left' }) };
        lines.push(line('One-time code', h('span', {}, totpSlot.code, ' ', totpSlot.left),
          small('Copy', () => V.totp(e.totp, Date.now()).then((t) => copyText(t.code, 'One-time code'), () => {}))));
      }
      const site = V.safeURL(e.url);
      if (site) lines.push(line('Website', site, small('Open', () => o.open(site))));
      if (e.notes) lines.push(line('Notes', h('div', { class: 'nxv-notes' }, e.notes), note ? small('Copy', () => copyText(e.notes, 'Note')) : null));
      if (e.folder) lines.push(line('Folder', e.folder));
      if (!lines.length) lines.push(h('p', { class: 'nxv-empty' }, 'This entry is empty.'));
      const kind = note ? 'Secure note' : V.host(e.url) || 'Login';
      const changed = changedAgo(item.updated || item.created);
      const del = st.confirmDelete
        ? h('div', { class: 'nxv-confirm' }, 'Delete this entry for good?',
          h('button', { class: 'nxv-btn nxv-danger', disabled: !!st.busy, onclick: () => doDelete(item.id) }, st.busy || 'Delete'),
          h('button', { class: 'nxv-btn', onclick: () => { st.confirmDelete = false; render(); } }, 'Cancel'))
        : h('div', { class: 'nxv-row' }, h('button', { class: 'nxv-btn nxv-primary', onclick: () => edit(item) }, 'Edit'),
          h('button', { class: 'nxv-btn', onclick: () => { st.confirmDelete = true; render(); } }, 'Delete'));
      return h('div', { class: 'nxv-entry' }, back,
        h('div', { class: 'nxv-head' }, square(item), h('div', {}, h('h2', {}, e.name || '(no name)'),
          h('div', { class: 'nxv-sub' }, kind + (changed ? ' · changed ' + changed : '')))),
        lines, st.error ? h('div', { class: 'nxv-error' }, st.error) : null, del);
    }

    function edit(item) {
      st.editing = item.id ? { id: item.id, kind: item.kind, entry: { ...item.entry } } : { kind: item.kind, entry: {} };
      st.menu = false;
      st.error = '';
      st.narrowEntry = true;
      render();
    }

    function drawEditor() {
      const ed = st.editing;
      const e = ed.entry;
      const note = ed.kind === 'note';
      const title = (ed.id ? 'Edit ' : 'New ') + (note ? 'secure note' : 'login');
      const fav = h('input', { type: 'checkbox', id: 'nxv-fav', name: 'fav' });
      fav.checked = !!e.fav;
      const fields = [field('Name', 'name', { value: e.name || '' })];
      if (!note) {
        fields.push(field('Website', 'url', { value: e.url || '', placeholder: EXAMPLE }), field('Username', 'username', { value: e.username || '' }),
          h('div', { class: 'nxv-field' }, h('label', { for: 'nxv-password' }, 'Password'), h('div', { class: 'nxv-row' },
            h('input', { id: 'nxv-password', name: 'password', type: st.showPw ? 'text' : 'password', value: e.password || '', autocomplete: 'new-password', class: 'nxv-mono' }),
            small('Generate', () => openGen(true)))), meterFor('password'),
          field('Authenticator key', 'totp', { value: e.totp || '', placeholder: 'Optional' }, 'The setup key or otpauth:// link the website showed; the vault then shows the six-digit code.'));
      }
      fields.push(field('Notes', 'notes', { rows: note ? 10 : 4 }), field('Folder', 'folder', { value: e.folder || '', placeholder: 'Optional' }),
        h('label', { class: 'nxv-check' }, fav, ' Favourite (shown first)'));
      const f = form(doSave, h('h2', {}, title), fields, st.error ? h('div', { class: 'nxv-error', role: 'alert' }, st.error) : null,
        h('div', { class: 'nxv-row' }, submit('Save'), h('button', { type: 'button', class: 'nxv-btn', onclick: () => { st.editing = null; st.error = ''; render(); } }, 'Cancel')));
      f.querySelector('textarea').value = e.notes || '';
      return h('div', { class: 'nxv-entry nxv-editor' }, f);
    }

    // ---- generator ----

    function genOptions() {
      try { return { ...GEN_DEFAULTS, ...JSON.parse(store.get('gen') || '{}') }; } catch (_) { return { ...GEN_DEFAULTS }; }
    }
    function openGen(fromEditor) {
      if (fromEditor) rememberEditor();
      const opts = genOptions();
      st.gen = { opts, fromEditor, password: V.generate(opts) };
      st.menu = false;
      render();
    }
    function rememberEditor() {
      if (!st.editing) return;
      for (const name of ['name', 'url', 'username', 'password', 'totp', 'notes', 'folder']) {
        const f = element.querySelector('[name="' + name + '"]');
        if (f) st.editing.entry[name] = f.value;
      }
      const fav = element.querySelector('[name="fav"]');
      if (fav) st.editing.entry.fav = fav.checked;
      st.fresh = true;
    }
    function drawGen() {
      const g = st.gen;
      const change = () => {
        store.set('gen', JSON.stringify(g.opts));
        g.password = V.generate(g.opts);
        render();
      };
      const box = (key, label, invert) => {
        const c = h('input', { type: 'checkbox', onchange: () => { g.opts[key] = invert ? !c.checked : c.checked; change(); } });
        c.checked = invert ? !g.opts[key] : !!g.opts[key];
        return h('label', { class: 'nxv-check' }, c, ' ' + label);
      };
      const slider = h('input', { type: 'range', min: 8, max: 64, value: g.opts.length, 'aria-label': 'Length',
        onchange: () => { g.opts.length = Number(slider.value); change(); } });
      const use = () => {
        st.editing.entry.password = g.password;
        st.showPw = true;
        st.gen = null;
        st.fresh = true;
        render();
      };
      return h('div', { class: 'nxv-overlay', onclick: (e) => { if (e.target.classList.contains('nxv-overlay')) { st.gen = null; render(); } } },
        h('div', { class: 'nxv-card nxv-gen' }, h('h2', {}, 'Password generator'),
          h('input', { type: 'text', readonly: true, value: g.password, class: 'nxv-mono', 'aria-label': 'Generated password', 'data-gen': '1' }),
          h('div', { class: 'nxv-row' }, small('Make another', change), small('Copy', () => copyText(g.password, 'Password', 'Password copied.'))),
          h('div', { class: 'nxv-hint' }, V.strength(g.password).label),
          h('label', { class: 'nxv-field' }, 'Length ' + g.opts.length, slider),
          box('upper', 'A–Z'), box('lower', 'a–z'), box('digits', '0–9'), box('symbols', '!#$%&*'), box('similar', 'Allow look-alikes (l I O 0 1)'),
          h('div', { class: 'nxv-row' }, g.fromEditor ? h('button', { class: 'nxv-btn nxv-primary', onclick: use }, 'Use this password') : null,
            h('button', { class: 'nxv-btn', onclick: () => { st.gen = null; render(); } }, 'Close'))));
    }

    // ---- settings ----

    function sectionError(name) {
      return st.section === name && st.sectionError ? h('div', { class: 'nxv-error', role: 'alert' }, st.sectionError) : null;
    }
    function section(name, title, ...kids) {
      return h('div', { class: 'nxv-card nxv-section', 'data-section': name }, h('h3', {}, title), kids, sectionError(name));
    }
    function inSection(name, fn) {
      return () => { st.section = name; st.sectionError = ''; fn(); };
    }
    function drawSettings() {
      const minutes = autolockMinutes();
      const choice = h('select', { 'aria-label': 'Auto-lock', onchange: () => { store.set('autolock', choice.value); toast('Saved.'); } },
        AUTOLOCK.map(([m, label]) => h('option', { value: m, selected: m === minutes }, label)));
      const file = h('input', { type: 'file', accept: '.csv,text/csv', 'aria-label': 'CSV file', onchange: inSection('import', () => readImport(file)) });
      const p = st.preview;
      const preview = p ? h('div', {}, h('p', {}, 'Found ' + plural(p.entries.length, 'entry', 'entries') + ' in a ' + p.format + ' export' +
        (p.skipped ? ' (' + plural(p.skipped, 'empty row', 'empty rows') + ' skipped)' : '') + '.'),
      p.entries.length ? h('button', { class: 'nxv-btn nxv-primary', disabled: !!st.busy, onclick: inSection('import', doImport) },
        st.busy && st.section === 'import' ? st.busy : 'Import ' + plural(p.entries.length, 'entry', 'entries')) : null) : null;
      const busyIn = (name, label) => h('button', { type: 'submit', class: 'nxv-btn nxv-primary', disabled: !!st.busy }, st.busy && st.section === name ? st.busy : label);
      const web = o.webURL.replace(/^https?:\/\//, '');
      const root = h('div', { class: 'nxv-settings' },
        h('div', { class: 'nxv-row' }, h('button', { class: 'nxv-btn', onclick: () => go('list') }, 'Back to vault'),
          h('button', { class: 'nxv-btn', onclick: () => lockNow(TEXT.locked) }, 'Lock')),
        section('autolock', 'Auto-lock', h('p', { class: 'nxv-hint' }, 'Lock the vault after this long without use.'), choice),
        section('import', 'Import passwords',
          h('p', { class: 'nxv-hint' }, 'Export your passwords as a CSV file from LastPass (Advanced options, Export), Chrome or Edge (Passwords, Export), Firefox (Logins and Passwords, Export), Bitwarden or 1Password, and choose it here. Delete the CSV file afterwards: it is not encrypted.'),
          file, preview),
        section('export', 'Export passwords', h('p', { class: 'nxv-hint' }, 'The file is not encrypted: anyone who opens it can read every password.'),
          h('form', { class: 'nxv-form', onsubmit: (e) => { e.preventDefault(); if (!st.busy) inSection('export', doExport)(); } },
            field('Master password', 'exportMaster', { type: 'password' }), busyIn('export', 'Export to a CSV file'))),
        section('master', 'Change master password',
          h('form', { class: 'nxv-form', onsubmit: (e) => { e.preventDefault(); if (!st.busy) inSection('master', doChangeMaster)(); } },
            field('Current master password', 'current', { type: 'password' }), field('New master password', 'newMaster', { type: 'password' }), meterFor('newMaster'),
            field('Type it again', 'newAgain', { type: 'password' }), busyIn('master', 'Change master password'))),
        section('recovery', 'Recovery code',
          h('form', { class: 'nxv-form', onsubmit: (e) => { e.preventDefault(); if (!st.busy) inSection('recovery', doNewCode)(); } },
            field('Master password', 'codeMaster', { type: 'password' }), busyIn('recovery', 'Make a new recovery code'))),
        o.webURL ? section('web', 'On other devices', h('p', {}, 'Your vault also opens in any browser at ' + web + '.'),
          h('button', { class: 'nxv-btn', onclick: () => o.open(o.webURL) }, 'Open it')) : null,
        h('p', { class: 'nxv-hint' }, 'Entries are encrypted on this device with AES-256 before they are saved. NEXLOR stores only the encrypted vault.'));
      if (st.section === 'import' && !st.sectionError && !st.preview) setTimeout(() => { const s = element.querySelector('[data-section="import"]'); if (s && s.scrollIntoView) s.scrollIntoView({ block: 'center' }); });
      return root;
    }

    // ---- operations ----

    async function busy(text, fn) {
      st.busy = text;
      st.error = '';
      if (st.screen === 'settings') st.sectionError = '';
      render();
      await new Promise((r) => setTimeout(r, 30));
      try {
        const result = await fn();
        st.busy = '';
        render();
        return result;
      } catch (err) {
        fail(err);
        throw err;
      }
    }
    function fail(err) {
      st.busy = '';
      if (err && err.status === 401 && st.vault && st.screen !== 'settings') return lockNow(TEXT.sessionEnded);
      if (st.screen === 'settings') st.sectionError = err.message;
      else st.error = err.message;
      render();
    }
    const quiet = (p) => p.catch(() => {});
    function refuse(message) {
      if (st.screen === 'settings') st.sectionError = message;
      else st.error = message;
      render();
    }
    function opened(vault) {
      st.vault = vault;
      remember(st.email);
      if (!o.fixedEmail) store.set('email', st.email);
      st.lastUse = Date.now();
    }

    function doUnlock() {
      const email = takeEmail();
      const master = val('master');
      if (!email || !master) return refuse(TEXT.emptyUnlock);
      quiet(busy('Unlocking…', async () => {
        const vault = await V.unlock(client(), email, master);
        opened(vault);
        st.fresh = true;
        go('list');
      }));
    }
    function doSetup() {
      const email = takeEmail();
      const account = val('account');
      if (!email || !account) return refuse(TEXT.emptySetup);
      const bad = checkNewMaster(val('master'), val('again'), account);
      if (bad) return refuse(bad);
      const master = val('master');
      quiet(busy('Creating your keys…', async () => {
        try {
          const { vault, code } = await V.setup(client(), email, account, master);
          opened(vault);
          st.code = code;
          st.codeNote = '';
          st.fresh = true;
          go('code');
        } catch (err) {
          if (err.status !== 409) throw err;
          remember(email);
          st.busy = '';
          st.fresh = true;
          go('unlock', err.message);
        }
      }));
    }
    function doRecover() {
      const email = takeEmail();
      const code = val('code');
      const account = val('account');
      if (!email || !code.trim() || !account) return refuse(TEXT.emptyRecover);
      const bad = checkNewMaster(val('master'), val('again'), account);
      if (bad) return refuse(bad);
      const master = val('master');
      quiet(busy('Setting your new master password…', async () => {
        const { vault, code: fresh } = await V.recover(client(), email, code, account, master);
        opened(vault);
        st.code = fresh;
        st.codeNote = 'Your master password is changed and your old recovery code no longer works. Here is your new one.';
        st.fresh = true;
        go('code');
      }));
    }
    function doStartOver() {
      const email = takeEmail();
      const account = val('account');
      if (val('confirm').trim() !== 'DELETE') return refuse(TEXT.confirmDelete);
      if (!email || !account) return refuse(TEXT.emptySetup);
      quiet(busy('Deleting…', async () => {
        await V.startOver(client(), email, account);
        store.set('has:' + email.toLowerCase(), null);
        st.fresh = true;
        go('setup', 'Your old vault and its entries were deleted. Set up a new one.');
      }));
    }
    function doSave() {
      const note = st.editing.kind === 'note';
      const entry = { name: val('name').trim(), notes: val('notes'), folder: val('folder').trim(), fav: element.querySelector('[name="fav"]').checked };
      if (!note) {
        Object.assign(entry, { url: val('url').trim(), username: val('username').trim(), password: val('password'), totp: val('totp').trim() });
        if (entry.url && !V.safeURL(entry.url)) return refuse('The website must be an address like ' + EXAMPLE + ' or https://' + EXAMPLE + '.');
        if (entry.totp) {
          try { V.parseTOTP(entry.totp); } catch (err) { return refuse(err.message + ' Paste the setup key or the otpauth:// link the website showed.'); }
        }
        if (!entry.name && !entry.url && !entry.username) return refuse('Give the login a name or a website.');
      } else if (!entry.name) {
        return refuse('Give the note a name.');
      }
      const ed = st.editing;
      quiet(busy('Saving…', async () => {
        const item = ed.id ? await st.vault.update(ed.id, entry) : await st.vault.add(ed.kind, entry);
        st.editing = null;
        st.selected = item.id;
        st.showPw = false;
        st.fresh = true;
        render();
        toast('Saved.');
      }));
    }
    function doDelete(id) {
      quiet(busy('Deleting…', async () => {
        await st.vault.remove(id);
        st.selected = null;
        st.confirmDelete = false;
        st.narrowEntry = false;
        render();
        toast('Entry deleted.');
      }));
    }
    function readImport(file) {
      const chosen = file.files && file.files[0];
      if (!chosen) return;
      st.preview = null;
      chosen.text().then((text) => V.importCSV(text)).then((preview) => { st.preview = preview; render(); },
        (err) => { st.sectionError = err.message; render(); });
    }
    function doImport() {
      const entries = st.preview.entries;
      quiet(busy('Encrypting and importing…', async () => {
        const n = await st.vault.importEntries(entries);
        st.preview = null;
        st.fresh = true;
        go('list');
        toast('Imported ' + plural(n, 'entry', 'entries') + '. Now delete the CSV file: it is not encrypted.');
      }));
    }
    function doExport() {
      const master = val('exportMaster');
      quiet(busy('Checking…', async () => {
        await st.vault.checkMaster(master);
        const day = new Date().toISOString().slice(0, 10);
        o.download('NEXLOR Tarn passwords ' + day + '.csv', V.exportCSV(st.vault.items));
        st.fresh = true;
        render();
      }));
    }
    function doChangeMaster() {
      const bad = checkNewMaster(val('newMaster'), val('newAgain'), '');
      if (bad) return refuse(bad);
      if (!val('current')) return refuse('Enter your current master password.');
      const current = val('current');
      const next = val('newMaster');
      quiet(busy('Changing…', async () => {
        await st.vault.changeMaster(current, next);
        st.fresh = true;
        render();
        toast('Master password changed. Other devices need the new one.');
      }));
    }
    function doNewCode() {
      const master = val('codeMaster');
      quiet(busy('Making a new code…', async () => {
        st.code = await st.vault.newRecoveryCode(master);
        st.codeNote = 'Your old recovery code no longer works.';
        st.codeSaved = false;
        st.fresh = true;
        go('code');
      }));
    }

    function copyText(text, what, done) {
      if (!text) return;
      Promise.resolve().then(() => o.copy(text)).then(
        (cleared) => toast((done || what + ' copied.') + (cleared ? ' It is cleared from the clipboard in 30 seconds.' : '')),
        () => toast('Could not copy. Select it and press Ctrl+C.'));
    }

    function lockNow(note) {
      if (st.vault) st.vault.lock();
      st.vault = null;
      Object.assign(st, { selected: null, editing: null, gen: null, preview: null, search: '', menu: false, confirmDelete: false,
        showPw: false, narrowEntry: false, busy: '', error: '', fresh: true });
      go('unlock', note);
    }

    function autolockMinutes() {
      const n = Number(store.get('autolock'));
      return Number.isInteger(n) && n > 0 ? n : 15;
    }

    function updateTOTP() {
      const slot = totpSlot;
      if (!slot) return;
      V.totp(slot.key, Date.now()).then((t) => {
        slot.code.textContent = t.code.slice(0, 3) + ' ' + t.code.slice(3);
        slot.left.textContent = t.remaining + 's';
        slot.left.classList.toggle('nxv-ending', t.remaining <= 5);
      }, () => {
        slot.code.textContent = 'The authenticator key is not valid';
        slot.left.textContent = '';
      });
    }

    const used = () => { st.lastUse = Date.now(); };
    for (const kind of ['pointerdown', 'keydown', 'wheel']) document.addEventListener(kind, used, true);
    const timers = [
      setInterval(() => {
        const minutes = autolockMinutes();
        if (st.vault && Date.now() - st.lastUse > minutes * 60000) lockNow('Locked after ' + (minutes === 1 ? '1 minute' : minutes + ' minutes') + ' without use.');
      }, 10000),
      setInterval(updateTOTP, 1000),
    ];

    render();
    return {
      lock: () => { if (st.vault) lockNow(TEXT.locked); },
      unlocked: () => !!st.vault,
      setEmail(e) {
        if (st.vault || !e || e === st.email) return;
        st.email = e;
        st.screen = known(e) ? 'unlock' : 'welcome';
        st.note = '';
        st.error = '';
        render();
      },
      destroy() {
        timers.forEach(clearInterval);
        for (const kind of ['pointerdown', 'keydown', 'wheel']) document.removeEventListener(kind, used, true);
        if (st.vault) st.vault.lock();
        st.vault = null;
        element.replaceChildren();
        element.classList.remove('nxv');
      },
    };
  }

  root.NxVaultUI = { mount, checkNewMaster, h, download: browserDownload };
})(typeof globalThis !== 'undefined' ? globalThis : this);
