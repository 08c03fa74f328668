// The update prompt and its postponement for time credit, the site and
// download links of the sign-in page and the user centre, and the
// diagnostics panel, in a 390 x 645 headless Chromium against the real client
// and the sandbox.
//
//   node update_test.js <zorvane-client> <zv-sandbox> <screenshot folder>
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, waitFor, sleep } = require('./harness');

const [clientBin, sandboxBin, outDir] = process.argv.slice(2);
if (!clientBin || !sandboxBin || !outDir) {
  console.error('usage: node update_test.js <zorvane-client> <zv-sandbox> <screenshot folder>');
  process.exit(2);
}

const world = new World({ client: clientBin, sandbox: sandboxBin, outDir });
let page;
const requests = [];

before(async () => {
  await world.start();
  page = await world.newPage();
  await world.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: world.url.replace(/\/$/, '') });
  page.on('request', (r) => requests.push({ method: r.method(), path: new URL(r.url()).pathname, body: r.postData() }));
});

after(async () => {
  if (world.pageErrors && world.pageErrors.length) console.error('page errors:\n' + world.pageErrors.join('\n'));
  await world.close();
});

// ---------- helpers ----------
const since = () => requests.length;
const sentSince = (mark, p) => requests.slice(mark).filter((r) => r.path === p);
const textOf = (sel) => page.locator(sel).textContent();
const hidden = (sel) => page.locator(sel).isHidden();
const activePage = () => page.evaluate(() => {
  const s = document.querySelector('.page.active');
  return s ? s.getAttribute('data-page') : '';
});
const waitPage = (name, timeout = 15000) => page.waitForFunction((n) => {
  const s = document.querySelector('.page.active');
  return s && s.getAttribute('data-page') === n;
}, name, { timeout });
const waitToast = (want, timeout = 8000) => page.waitForFunction((w) => {
  const t = document.getElementById('toast');
  return t.classList.contains('show') && t.textContent === w;
}, want, { timeout });
const focused = () => page.evaluate(() => {
  const e = document.activeElement;
  return e ? (e.id || e.getAttribute('data-link') || e.tagName) : '';
});
// The page's own modules, for driving a check the way a page event would.
const callModule = (mod, fn, ...args) => page.evaluate(([m, f, a]) => import(`/js/${m}.js`).then((x) => x[f](...a)), [mod, fn, args]);

const demo = () => ({ email: world.ep.demo_email, password: world.ep.demo_password });
async function signedOut() {
  await world.call('/v1/acct/logout', {});
}
async function signedIn() {
  const r = await world.call('/v1/acct/login', demo());
  assert.equal(r.ok, true, JSON.stringify(r));
}
async function setAccount(q) {
  const qs = new URLSearchParams({ email: demo().email, ...q }).toString();
  const r = await world.backend(`/sandbox/account?${qs}`);
  assert.equal(r.code, 200, JSON.stringify(r));
}
// A time as the backend writes it: UTC+08:00 wall time.
const serviceTime = (ms) => new Date(ms + 8 * 3600e3).toISOString().slice(0, 19).replace('T', ' ');
// Reload the page and wait until the boot check (1.5 s after the account
// loads) had its chance; resolves with the check requests it made.
async function boot(want) {
  const mark = since();
  await page.goto(world.url);
  await waitPage(want);
  await sleep(2500);
  return sentSince(mark, '/v1/update/check');
}
// Answers of /v1/update/check and /v1/open_site given by the test.
async function fakeCheck(answer) {
  await page.unroute('**/v1/update/check');
  await page.route('**/v1/update/check', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer()) }).catch(() => {}));
}
const noUpdate = (links) => ({ ok: true, code: 200, msg: 'ok', data: { current: '1.5.1', latest: '1.5.1', has_update: false, release_notes: '', site: '', login_links: links } });

const RECORD = {
  version: '0.0.0', site_url: 'https://www.sandbox.test/',
  backup_site_url: 'https://user:pw@backup.sandbox.test/',
  windows_download_url: 'https://dl.sandbox.test/Zorvane-setup.exe',
  windows_portable_download_url: 'https://dl.sandbox.test/Zorvane.zip',
  android_download_url: 'https://dl.sandbox.test/Zorvane.apk',
  mac_download_url: 'https://dl.sandbox.test/Zorvane-0.0.0.dmg',
};

// The sandbox's own default for an account: a year of time credit, written
// as the service writes times (UTC+08:00).
function aYearAhead() {
  return new Date(Date.now() + 365 * 86400e3 + 8 * 3600e3).toISOString().slice(0, 19).replace('T', ' ');
}

// ---------- sign-in links ----------

test('sign-in links: a link shows only for an absolute http(s) address without user info', async () => {
  await signedOut();
  const cases = [
    { links: { site: 'https://www.a.test/', backup: 'http://b.test:8080/x' }, site: 'www.a.test', backup: 'b.test:8080', download: false, tiles: [] },
    { links: { site: 'https://u:p@evil.test/', backup: 'https://user@b.test/' }, site: null, backup: null, download: false, tiles: [] },
    { links: { site: 'javascript:alert(1)', backup: 'ftp://b.test/', windows: '/setup.exe', mac: '//dl.test/x.dmg', android: 'dl.test/a.apk' }, site: null, backup: null, download: false, tiles: [] },
    { links: { windows: 'https://dl.test/w.exe' }, site: null, backup: null, download: true, tiles: ['windows'] },
    { links: { site: ' HTTPS://Www.C.test ', android: 'https://dl.test/a.apk', portable: 'https://x:@dl.test/p.zip', mac: 'http://dl.test/m.dmg' }, site: 'www.c.test', backup: null, download: true, tiles: ['android', 'mac'] },
    { links: { windows: 'https://dl.test/w.exe', portable: 'https://dl.test/p.zip', android: 'https://dl.test/a.apk', mac: 'https://dl.test/m.dmg' }, site: null, backup: null, download: true, tiles: ['windows', 'portable', 'android', 'mac'] },
    { links: {}, site: null, backup: null, download: false, tiles: [] },
    { links: null, site: null, backup: null, download: false, tiles: [] },
  ];
  let answer;
  await fakeCheck(() => answer);
  try {
    for (const c of cases) {
      answer = noUpdate(c.links);
      const checks = await boot('login');
      assert.ok(checks.length >= 1, 'the boot check ran');
      const got = await page.evaluate(() => {
        const shown = (id) => !document.getElementById(id).hidden;
        const host = (id) => shown(id) ? document.querySelector(`#${id} .host`).textContent : null;
        return {
          panel: shown('loginLinks'), site: host('llSite'), backup: host('llBackup'), download: shown('llDownload'),
          tiles: [...document.querySelectorAll('#dlDlg .dl-tile')].filter((t) => !t.hidden).map((t) => t.getAttribute('data-link')),
        };
      });
      const label = JSON.stringify(c.links);
      assert.deepEqual(got, { panel: !!(c.site || c.backup || c.download), site: c.site, backup: c.backup, download: c.download, tiles: c.tiles }, label);
    }
  } finally {
    await page.unroute('**/v1/update/check');
  }
});

test('sign-in links from the version record open through the core', async () => {
  await signedOut();
  await world.backend('/sandbox/version', { fail: false, record: RECORD });
  await boot('login');
  await page.waitForSelector('#loginLinks:not([hidden])');
  assert.equal(await textOf('#llSite .host'), 'www.sandbox.test');
  assert.equal(await hidden('#llBackup'), true, 'the backup site carries a user name');
  assert.equal(await hidden('#llDownload'), false);
  await world.shot(page, 'signin-links.png');

  let mark = since();
  await page.click('#llSite');
  await waitFor('the site at the opener', () => world.opened().includes(RECORD.site_url), { timeout: 5000 });
  assert.deepEqual(JSON.parse(sentSince(mark, '/v1/open_site')[0].body), { link: 'site' });

  await page.click('#llDownload');
  await page.waitForSelector('#dlDlg:not([hidden])');
  assert.equal(await textOf('#dlTitle'), '客户端下载');
  const tiles = await page.$$eval('#dlDlg .dl-tile:not([hidden])', (ts) => ts.map((t) => [t.getAttribute('data-link'), t.querySelector('b').textContent, t.querySelector('span').textContent]));
  assert.deepEqual(tiles, [['windows', 'Windows', '安装版 · EXE'], ['portable', 'Windows', '免安装版 · ZIP'], ['android', 'Android', 'APK 下载'], ['mac', 'macOS', 'DMG 下载']]);
  await world.shot(page, 'signin-downloads.png');
  for (const [kind, url] of [['android', RECORD.android_download_url], ['portable', RECORD.windows_portable_download_url]]) {
    mark = since();
    await page.click(`#dlDlg .dl-tile[data-link="${kind}"]`);
    await waitFor(`the ${kind} download at the opener`, () => world.opened().includes(url), { timeout: 5000 });
    assert.deepEqual(JSON.parse(sentSince(mark, '/v1/open_site')[0].body), { link: kind });
  }
  await page.keyboard.press('Escape');
  assert.equal(await hidden('#dlDlg'), true);

  // The core's refusals and failures, and an address the core could not open.
  const cases = [
    { answer: { ok: false, code: 400, msg: '下载地址未配置，请联系客服' }, toast: '下载地址未配置，请联系客服', opens: [] },
    { answer: { ok: false, code: 500 }, toast: '打开失败', opens: [] },
    { status: 502, body: 'bad gateway', toast: '打开失败：bad gateway', opens: [] },
    { answer: { ok: true, code: 200, msg: 'ok', data: { url: 'https://www.sandbox.test/', opened: false } }, toast: null, opens: ['https://www.sandbox.test/'] },
    { answer: { ok: true, code: 200, msg: 'ok', data: { url: 'https://www.sandbox.test/', opened: true } }, toast: null, opens: [] },
  ];
  await page.evaluate(() => { window.__opens = []; window.open = (u) => { window.__opens.push(u); return null; }; });
  try {
    for (const c of cases) {
      await page.unroute('**/v1/open_site');
      await page.route('**/v1/open_site', (route) => route.fulfill(c.status ? { status: c.status, body: c.body } : { contentType: 'application/json', body: JSON.stringify(c.answer) }).catch(() => {}));
      await page.evaluate(() => { window.__opens = []; });
      await page.click('#llSite');
      if (c.toast) await waitToast(c.toast);
      else await sleep(500);
      assert.deepEqual(await page.evaluate(() => window.__opens), c.opens, JSON.stringify(c));
    }
  } finally {
    await page.unroute('**/v1/open_site');
  }
});

test('download dialog: focus stays inside, Escape, the close button and a click outside close it', async () => {
  await signedOut();
  await world.backend('/sandbox/version', { fail: false, record: RECORD });
  await boot('login');
  await page.waitForSelector('#llDownload:not([hidden])');
  const open = async () => {
    await page.click('#llDownload');
    await page.waitForSelector('#dlDlg:not([hidden])');
  };
  await open();
  assert.equal(await focused(), 'windows', 'the first tile takes the focus');
  const order = [];
  for (let i = 0; i < 5; i++) { await page.keyboard.press('Tab'); order.push(await focused()); }
  assert.deepEqual(order, ['portable', 'android', 'mac', 'dlClose', 'windows']);
  const back = [];
  for (let i = 0; i < 3; i++) { await page.keyboard.press('Shift+Tab'); back.push(await focused()); }
  assert.deepEqual(back, ['dlClose', 'mac', 'android']);

  await page.keyboard.press('Escape');
  assert.equal(await hidden('#dlDlg'), true, 'Escape');
  assert.equal(await focused(), 'llDownload', 'the focus returns to the button');
  await open();
  await page.click('#dlClose');
  assert.equal(await hidden('#dlDlg'), true, 'close button');
  await open();
  await page.click('#dlTitle');
  assert.equal(await hidden('#dlDlg'), false, 'a click inside keeps it');
  await page.mouse.click(8, 8);
  assert.equal(await hidden('#dlDlg'), true, 'a click outside');

  // Fewer tiles: the cycle skips the hidden ones.
  let answer = noUpdate({ android: 'https://dl.test/a.apk' });
  await fakeCheck(() => answer);
  try {
    await callModule('update', 'updateCheck');
    await open();
    assert.equal(await page.locator('#dlDlg .dl-tile:not([hidden])').count(), 1);
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'dlClose');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'android');
    // A check that leaves no download closes the open dialog.
    answer = noUpdate({ site: 'https://www.sandbox.test/' });
    await callModule('update', 'updateCheck');
    assert.equal(await hidden('#dlDlg'), true);
    assert.equal(await hidden('#llDownload'), true);
    assert.equal(await hidden('#loginLinks'), false);
    // The update dialog closes the download dialog.
    answer = noUpdate({ mac: 'https://dl.test/m.dmg' });
    await callModule('update', 'updateCheck');
    await open();
    answer = { ok: true, code: 200, msg: 'ok', data: { current: '1.5.1', latest: 'v1.6.0', has_update: true, release_notes: '', login_links: { mac: 'https://dl.test/m.dmg' } } };
    await callModule('update', 'promptCheck', false);
    await page.waitForSelector('#updateDlg:not([hidden])');
    assert.equal(await hidden('#dlDlg'), true);
    assert.equal(await textOf('#updVer'), 'v1.6.0（当前 v1.5.1）');
    assert.equal(await textOf('#updNotes'), '发现新版本，建议立即更新。');
    await page.click('#updLater');
    // Leaving the sign-in page closes it too.
    await open();
    await page.evaluate(() => document.getElementById('toRegister').click());
    await waitPage('register');
    assert.equal(await hidden('#dlDlg'), true);
  } finally {
    await page.unroute('**/v1/update/check');
  }
});

// ---------- prompts ----------
test('the sign-in page prompts when the account service comes back', async () => {
  await signedOut();
  let answer = noUpdate({});
  await fakeCheck(() => answer);
  let connecting = true;
  await page.route('**/v1/status', async (route) => {
    const r = await route.fetch().catch(() => null);
    const j = r && await r.json().catch(() => null);
    if (!j) return;
    route.fulfill({ response: r, body: JSON.stringify({ ...j, api_connecting: connecting }) }).catch(() => {});
  });
  try {
    await boot('login');
    await page.waitForSelector('#apiNotice:not([hidden])');
    assert.equal(await hidden('#updateDlg'), true);
    answer = { ok: true, code: 200, msg: 'ok', data: { current: '1.5.1', latest: '1.7.0', has_update: true, release_notes: '新功能', login_links: {} } };
    const mark = since();
    connecting = false;
    await page.waitForSelector('#updateDlg:not([hidden])', { timeout: 10000 });
    assert.equal(await textOf('#updVer'), 'v1.7.0（当前 v1.5.1）');
    assert.equal(await textOf('#updNotes'), '新功能');
    assert.equal(sentSince(mark, '/v1/update/check').length, 1);
    await page.click('#updLater');
  } finally {
    await page.unroute('**/v1/status');
    await page.unroute('**/v1/update/check');
  }
});

test('the manual check: its answers and failures', async () => {
  await signedIn();
  await boot('home');
  await page.click('#nav [data-nav="user"]');
  await waitPage('user');
  await sleep(500);
  let reply;
  await page.unroute('**/v1/update/check');
  await page.route('**/v1/update/check', (route) => route.fulfill(reply).catch(() => {}));
  const json = (o) => ({ contentType: 'application/json', body: JSON.stringify(o) });
  const cases = [
    { reply: json({ ok: false, code: 500, msg: '无法获取版本信息: 维护中' }), toast: '无法获取版本信息: 维护中', dot: false },
    { reply: json({ ok: false, code: 500 }), toast: '检查失败', dot: false },
    { reply: json({ ok: true, code: 200, data: { current: '1.5.1', latest: '', has_update: false } }), toast: '无法获取最新版本信息', dot: false },
    { reply: json({ ok: true, code: 200, data: { current: '1.5.1', latest: '1.5.1', has_update: false } }), toast: '已是最新版本', dot: false },
    { reply: json({ ok: true, code: 200, data: { current: '1.5.1', latest: '1.6.0', has_update: true } }), dialog: true, dot: true },
    { reply: { status: 502, body: 'bad gateway' }, toast: '检查失败：bad gateway', dot: false },
  ];
  try {
    for (const c of cases) {
      reply = c.reply;
      await page.click('#updRow .grow');
      const label = JSON.stringify(c.reply);
      if (c.dialog) {
        await page.waitForSelector('#updateDlg:not([hidden])');
        await page.click('#updLater');
      } else {
        await waitToast(c.toast).catch(() => { throw new Error(`${label}: no toast "${c.toast}"`); });
      }
      assert.equal(await hidden('#updDot2'), !c.dot, label);
      assert.equal(await hidden('#updDot'), !c.dot, label);
      await page.waitForFunction(() => !document.getElementById('toast').classList.contains('show'), null, { timeout: 5000 });
    }
    // Checks started while one is in flight share its request and answer.
    reply = json({ ok: true, code: 200, data: { current: '1.5.1', latest: '1.6.0', has_update: true } });
    const mark = since();
    const got = await page.evaluate(() => import('/js/update.js').then((m) => Promise.all([m.updateCheck('silent'), m.updateCheck('manual'), m.updateCheck('gate')])));
    assert.equal(sentSince(mark, '/v1/update/check').length, 1);
    assert.deepEqual(got.map((r) => r.data.latest), ['1.6.0', '1.6.0', '1.6.0']);
    await callModule('update', 'updateCheck');
    assert.equal(sentSince(mark, '/v1/update/check').length, 2, 'a later check asks again');
  } finally {
    await page.unroute('**/v1/update/check');
  }
});

// ---------- postponement for time credit ----------
const UPDATE = { version: '0.0.0', mac_version: 'v99.1', mac_download_url: 'https://dl.sandbox.test/Zorvane-99.1.0.dmg', release_notes: '修复若干问题', site_url: 'https://www.sandbox.test' };

test('the start-up prompt waits while a non-VIP account has time credit', async () => {
  await world.backend('/sandbox/version', { fail: false, record: UPDATE });
  await signedIn();
  const future = serviceTime(Date.now() + 3 * 86400e3), past = serviceTime(Date.now() - 60e3);
  const cases = [
    { vip: '0', expire: future, dialog: false },
    { vip: '0', expire: past, dialog: true },
    { vip: '0', expire: '', dialog: true },
    { vip: '1', expire: future, dialog: true },
  ];
  try {
    for (const c of cases) {
      await setAccount({ vip: c.vip, expire_time: c.expire || ' ' });
      const checks = await boot('home');
      const label = JSON.stringify(c);
      if (c.dialog) {
        await page.waitForSelector('#updateDlg:not([hidden])', { timeout: 5000 });
        assert.match(await textOf('#updVer'), /^v99\.1（当前 v\d+\.\d+\.\d+）$/, label);
      } else {
        assert.equal(await hidden('#updateDlg'), true, label);
        assert.equal(checks.length, 0, `${label}: no check while postponed`);
      }
    }
  } finally {
    await setAccount({ vip: '0', expire_time: aYearAhead() });
  }
});

test('when the time credit runs out while the window shows, the dialog comes even for a dismissed version', async () => {
  await world.backend('/sandbox/version', { fail: false, record: UPDATE });
  await signedIn();
  const ends = Date.now() + 14000;
  await setAccount({ vip: '0', expire_time: serviceTime(ends) });
  try {
    await boot('home');
    assert.equal(await hidden('#updateDlg'), true, 'postponed at start-up');
    // Dismiss the version through the manual check.
    await page.click('#nav [data-nav="user"]');
    await waitPage('user');
    await page.click('#updRow .grow');
    await page.waitForSelector('#updateDlg:not([hidden])');
    await page.click('#updLater');
    await page.click('#nav [data-nav="home"]');
    await waitPage('home');
    assert.ok(Date.now() < ends - 2000, 'the steps before the expiry took too long to tell anything');
    await page.waitForSelector('#updateDlg:not([hidden])', { timeout: 25000 });
    assert.ok(Date.now() >= ends - 1000, 'the dialog waited for the expiry');
    assert.match(await textOf('#updVer'), /^v99\.1（当前 v\d+\.\d+\.\d+）$/);
    await world.shot(page, 'update-after-credit.png');
    await page.click('#updLater');
  } finally {
    await setAccount({ vip: '0', expire_time: aYearAhead() });
  }
});

test('check-in: with a stored day and time credit it goes on without asking; otherwise an update comes first', async () => {
  await world.backend('/sandbox/version', { fail: false, record: UPDATE });
  await signedIn();
  await setAccount({ vip: '0', has_time: '1', expire_time: serviceTime(Date.now() + 86400e3) });
  const me = await world.call('/v1/acct/me');
  const id = me.data.user.id;
  const checkins = [];
  await page.route('**/v1/acct/checkin', (route) => {
    checkins.push(1);
    route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, data: { minutes: 30 } }) }).catch(() => {});
  });
  try {
    const cases = [
      { stored: '2026-01-01', dialog: false },
      { stored: '', dialog: true },
    ];
    for (const c of cases) {
      await page.evaluate(([k, v]) => {
        localStorage.setItem('zv_device_checkin_day', '0');
        if (v) localStorage.setItem(k, v); else localStorage.removeItem(k);
      }, [`zv_checkin_day_${id}`, c.stored]);
      await boot('home');
      await page.waitForSelector('#checkinBtn:not([hidden])');
      const mark = since(), before = checkins.length;
      await page.click('#checkinBtn');
      const label = JSON.stringify(c);
      if (c.dialog) {
        await page.waitForSelector('#updateDlg:not([hidden])');
        assert.equal(checkins.length, before, label);
        await page.click('#updLater');
      } else {
        await waitToast('签到成功，获得 30 分钟时长');
        assert.equal(checkins.length, before + 1, label);
        assert.equal(sentSince(mark, '/v1/update/check').length, 0, `${label}: no check`);
        assert.equal(await hidden('#updateDlg'), true, label);
      }
    }
  } finally {
    await page.unroute('**/v1/acct/checkin');
    await page.evaluate(() => { for (const k of Object.keys(localStorage)) if (k.includes('checkin')) localStorage.removeItem(k); });
    await setAccount({ vip: '0', expire_time: aYearAhead() });
  }
});

// ---------- user centre: the site row and the diagnostics panel ----------
test('"前往官网" opens the site through the core and shows its address', async () => {
  await world.backend('/sandbox/version', { fail: false, record: { ...RECORD, site_url: 'https://www.sandbox.test/home/' } });
  await signedIn();
  await boot('home');
  await page.click('#nav [data-nav="user"]');
  await waitPage('user');
  await page.waitForFunction(() => document.getElementById('siteHost').textContent === 'www.sandbox.test/home');
  await world.shot(page, 'user-about.png');
  const mark = since();
  await page.click('#siteRow');
  await waitFor('the site at the opener', () => world.opened().includes('https://www.sandbox.test/home/'), { timeout: 5000 });
  assert.deepEqual(JSON.parse(sentSince(mark, '/v1/open_site')[0].body), {});
  // Not opened by the core: the page opens what came back.
  await page.evaluate(() => { window.__opens = []; window.open = (u) => { window.__opens.push(u); return null; }; });
  await page.route('**/v1/open_site', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, data: { url: 'http://mirror.sandbox.test/', opened: false } }) }).catch(() => {}));
  try {
    await page.click('#siteRow');
    await page.waitForFunction(() => window.__opens.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__opens), ['http://mirror.sandbox.test/']);
    assert.equal(await textOf('#siteHost'), 'mirror.sandbox.test');
  } finally {
    await page.unroute('**/v1/open_site');
  }
});

test('diagnostics: five quick clicks on the version open it, slow ones do not; copy', async () => {
  await signedIn();
  await boot('home');
  await page.click('#nav [data-nav="user"]');
  await waitPage('user');
  await page.waitForFunction(() => /^v\d/.test(document.getElementById('verLabel').textContent));
  const label = page.locator('#verLabel');
  const clicks = async (gaps) => {
    await label.click();
    for (const g of gaps) { await sleep(g); await label.click(); }
  };
  const mark = since();
  // Slow: 1.6 s between clicks. Interrupted: four quick, a pause, four quick.
  await clicks([1600, 1600, 1600, 1600]);
  assert.equal(await hidden('#diagDlg'), true, 'slow clicks');
  await sleep(1600);
  await clicks([100, 100, 100, 1700, 100, 100, 100]);
  assert.equal(await hidden('#diagDlg'), true, 'the count starts again after a pause');
  await label.click();
  await page.waitForSelector('#diagDlg:not([hidden])');
  assert.equal(sentSince(mark, '/v1/update/check').length, 0, 'the clicks never check for an update');
  assert.equal(await textOf('#diagTitle'), '诊断信息');
  const lines = (await textOf('#diagText')).split('\n');
  const ua = await page.evaluate(() => navigator.userAgent);
  assert.equal(lines.length, 12, lines.join('\n'));
  assert.equal(lines[0], `user agent: ${ua}`);
  assert.match(lines[1], /^viewport: 390 x 645, device pixel ratio 1, zoom 0\.975$/);
  assert.match(lines[2], /^layout: available height [\d.]+px, ring \d+px, navigation space \d+px$/);
  assert.match(lines[3], /^root classes: /);
  assert.equal(lines[4], 'script: AbortController yes, Promise.finally yes, fetch yes');
  assert.equal(lines[5], 'css: clamp yes, min yes, gap yes, grid yes, custom properties yes');
  // The home page's parts are measured although the user centre shows.
  for (const [i, part] of [[6, 'home account card'], [7, 'home ring'], [8, 'home node pill'], [9, 'home cards'], [10, 'navigation']]) {
    const m = new RegExp(`^${part}: x -?[\\d.]+ y -?[\\d.]+ w ([\\d.]+) h ([\\d.]+)$`).exec(lines[i]);
    assert.ok(m && Number(m[1]) > 0 && Number(m[2]) > 0, lines[i]);
  }
  assert.equal(await page.evaluate(() => document.getElementById('page-home').classList.contains('active')), false);
  assert.match(lines[11], /^scroll size: \d+ x \d+, page user$/);
  await world.shot(page, 'diagnostics.png');

  await page.click('#diagCopy');
  await waitToast('已复制');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), lines.join('\n'));
  await page.click('#diagClose');
  assert.equal(await hidden('#diagDlg'), true);
});

test('dark theme: the new dialogs and links paint with the dark colours', async () => {
  await page.evaluate(() => { localStorage.setItem('zv_theme', 'dark'); });
  try {
    await signedOut();
    await world.backend('/sandbox/version', { fail: false, record: RECORD });
    await boot('login');
    await page.waitForSelector('#llDownload:not([hidden])');
    await page.click('#llDownload');
    const bg = await page.evaluate(() => [getComputedStyle(document.querySelector('#dlDlg .box')).backgroundColor,
      getComputedStyle(document.querySelector('#dlDlg .dl-tile')).backgroundColor, getComputedStyle(document.getElementById('llSite')).backgroundColor]);
    assert.deepEqual(bg, ['rgb(26, 34, 48)', 'rgb(33, 42, 57)', 'rgb(26, 34, 48)']);
    await world.shot(page, 'signin-downloads-dark.png');
    await page.keyboard.press('Escape');
    // The panel fits the 390 x 645 window: under the form, inside the column, and in view once scrolled to.
    const fit = await page.evaluate(() => {
      const sc = document.querySelector('#page-login .scroll'), panel = document.getElementById('loginLinks');
      panel.scrollIntoView({ block: 'nearest' });
      const p = panel.getBoundingClientRect(), col = sc.getBoundingClientRect(), foot = document.querySelector('#page-login .auth-foot').getBoundingClientRect();
      return { below: p.top >= foot.bottom - 0.5, inside: p.left >= col.left - 0.5 && p.right <= col.right + 0.5, visible: p.bottom <= col.bottom + 0.5 && p.top >= col.top - 0.5 };
    });
    assert.deepEqual(fit, { below: true, inside: true, visible: true });
  } finally {
    await page.evaluate(() => localStorage.removeItem('zv_theme'));
  }
});

test('no script error on any page', async () => {
  assert.deepEqual(world.pageErrors || [], []);
});
