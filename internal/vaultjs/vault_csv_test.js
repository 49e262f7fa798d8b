// CSV import from the common password managers and browsers, and the export that they read back.
'use strict';
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const NxVault = require('./vault.js');

const lines = (...rows) => rows.join('\r\n') + '\r\n';

describe('parseCSV', () => {
  test('fields, quotes and line ends', () => {
    const cases = [
      ['a,b,c', [['a', 'b', 'c']]],
      ['a,b\nc,d\n', [['a', 'b'], ['c', 'd']]],
      ['a\rb\r\nc', [['a'], ['b'], ['c']]],
      ['"x, y","say ""hi""",z', [['x, y', 'say "hi"', 'z']]],
      ['"line 1\r\nline 2",b\nc,d', [['line 1\r\nline 2', 'b'], ['c', 'd']]],
      ['a,,\n,b', [['a', '', ''], ['', 'b']]],
      ['a\n\n\r\nb\n', [['a'], ['b']]],
      ['a\n""\nb', [['a'], ['b']]],
      ['\u00EF\u00BB\u00BFname,url', [['name', 'url']]],
      ['"unterminated, field', [['unterminated, field']]],
      ['', []],
    ];
    for (const [text, rows] of cases) assert.deepEqual(NxVault.parseCSV(text), rows, JSON.stringify(text));
  });
});

describe('importCSV', () => {
  const sources = [
    {
      format: 'LastPass',
      text: lines(
        'url,username,password,totp,extra,name,grouping,fav',
        'https://bank.example,alice,s3cret,JBSWY3DPEHPK3PXP,,Bank,Money,1',
        'http://sn,,,,"NoteType:Server\nHost:db",Server note,Work,0',
      ),
      entries: [
        { kind: 'login', name: 'Bank', url: 'https://bank.example', username: 'alice', password: 's3cret',
          totp: 'JBSWY3DPEHPK3PXP', notes: '', folder: 'Money', fav: true },
        { kind: 'note', name: 'Server note', url: '', username: '', password: '', totp: '',
          notes: 'NoteType:Server\nHost:db', folder: 'Work', fav: false },
      ],
    },
    {
      format: 'Bitwarden',
      text: lines(
        'folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp',
        'Social,1,login,Forum,,,0,https://forum.example,bob,pw1,',
        ',,note,Wifi,Password is on the router,,0,,,,',
      ),
      entries: [
        { kind: 'login', name: 'Forum', url: 'https://forum.example', username: 'bob', password: 'pw1',
          totp: '', notes: '', folder: 'Social', fav: true },
        { kind: 'note', name: 'Wifi', url: '', username: '', password: '', totp: '',
          notes: 'Password is on the router', folder: '', fav: false },
      ],
    },
    {
      format: 'Firefox',
      text: lines(
        '"url","username","password","httpRealm","formActionOrigin","guid","timeCreated","timeLastUsed","timePasswordChanged"',
        '"https://shop.example","carol","pw2",,"https://shop.example","{1}","1","2","3"',
      ),
      entries: [
        { kind: 'login', name: '', url: 'https://shop.example', username: 'carol', password: 'pw2',
          totp: '', notes: '', folder: '', fav: false },
      ],
    },
    {
      format: '1Password',
      text: lines(
        'Title,Url,Username,Password,OTPAuth,Favorite,Archived,Tags,Notes',
        'Mail,https://mail.example,dave,pw3,otpauth://totp/m?secret=JBSWY3DPEHPK3PXP,true,false,,hello',
      ),
      entries: [
        { kind: 'login', name: 'Mail', url: 'https://mail.example', username: 'dave', password: 'pw3',
          totp: 'otpauth://totp/m?secret=JBSWY3DPEHPK3PXP', notes: 'hello', folder: '', fav: true },
      ],
    },
    {
      format: 'Chrome or Edge',
      text: 'name,url,username,password\nshop.example,https://shop.example/,erin,pw4',
      entries: [
        { kind: 'login', name: 'shop.example', url: 'https://shop.example/', username: 'erin', password: 'pw4',
          totp: '', notes: '', folder: '', fav: false },
      ],
    },
    {
      format: 'Chrome or Edge',
      text: 'name,url,username,password,note\nsite,https://site.example/,frank,pw5,hint',
      entries: [
        { kind: 'login', name: 'site', url: 'https://site.example/', username: 'frank', password: 'pw5',
          totp: '', notes: 'hint', folder: '', fav: false },
      ],
    },
    {
      format: 'CSV',
      text: ' Title , Login ,E-mail, Website ,Password,Category,Favourite\nRouter,admin,x@y.example,192.168.1.1,pw6,Home,YES\n',
      entries: [
        { kind: 'login', name: 'Router', url: '192.168.1.1', username: 'admin', password: 'pw6',
          totp: '', notes: '', folder: 'Home', fav: true },
      ],
    },
  ];

  for (const { format, text, entries } of sources) {
    test(`reads a ${format} export (${text.slice(0, text.search(/[\r\n]/))})`, async () => {
      const got = await NxVault.importCSV(text);
      assert.equal(got.format, format);
      assert.deepEqual(got.entries, entries);
      assert.equal(got.skipped, 0);
    });
  }

  test('rows with no password, user name or notes are skipped and counted', async () => {
    const text = lines('name,url,username,password', 'Empty,https://a.example,,', 'Blank,,  ,', 'Kept,,,pw');
    const got = await NxVault.importCSV(text);
    assert.deepEqual(got.entries.map((e) => e.name), ['Kept']);
    assert.equal(got.skipped, 2);
  });

  test('short rows read missing cells as empty', async () => {
    const got = await NxVault.importCSV('name,url,username,password,notes\nOnly,https://o.example,olga');
    assert.deepEqual(got.entries[0], { kind: 'login', name: 'Only', url: 'https://o.example', username: 'olga',
      password: '', totp: '', notes: '', folder: '', fav: false });
  });

  test('refuses files without entries or without a password column', async () => {
    const cases = [
      ['', 'That file has no entries in it.'],
      ['name,url,username,password\r\n', 'That file has no entries in it.'],
      ['\n\n', 'That file has no entries in it.'],
      ['name,url,username\nA,https://a.example,ann', 'That file does not look like a password export (no password column).'],
    ];
    for (const [text, message] of cases) {
      await assert.rejects(NxVault.importCSV(text), { message }, JSON.stringify(text));
    }
  });
});

describe('exportCSV', () => {
  const login = (entry, extra) => ({ id: 'i', kind: 'login', revision: 1, entry, ...extra });

  test('quotes what needs it, ends every line with CR LF, and leaves broken entries out', () => {
    const items = [
      login({ name: 'Plain', url: 'https://p.example/', username: 'u', password: 'pw' }),
      login({ name: 'Tricky', notes: 'line 1\nline 2, with a comma', password: 'say "hi"', username: ' padded ', fav: true }),
      { id: 'n', kind: 'note', revision: 2, entry: { name: 'Note', notes: 'ends with a CR\r', folder: 'F' } },
      { id: 'b', kind: 'login', revision: 3, broken: true, entry: { name: '(this entry cannot be opened)' } },
    ];
    assert.equal(NxVault.exportCSV(items), [
      'name,url,username,password,totp,notes,folder,favorite,type',
      'Plain,https://p.example/,u,pw,,,,,login',
      'Tricky,," padded ","say ""hi""",,"line 1\nline 2, with a comma",,1,login',
      'Note,,,,,"ends with a CR\r",F,,note',
      '',
    ].join('\r\n'));
  });

  test('an export reads back as the same entries', async () => {
    const entries = [
      { kind: 'login', name: 'A, "quoted"', url: 'https://a.example/', username: ' u ', password: '  p\t',
        totp: 'JBSWY3DPEHPK3PXP', notes: 'multi\r\nline', folder: 'Work', fav: true },
      { kind: 'note', name: 'N', url: '', username: '', password: '', totp: '', notes: 'secret note', folder: '', fav: false },
    ];
    const items = entries.map(({ kind, ...entry }) => ({ kind, entry }));
    const back = await NxVault.importCSV(NxVault.exportCSV(items));
    assert.equal(back.format, 'Chrome or Edge');
    assert.deepEqual(back.entries, entries);
  });
});
