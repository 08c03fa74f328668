// The client's pages in a 390 x 645 headless Chromium against the real client
// and the sandbox: sign-in pages, home page and connect control, core restart,
// node chooser and flags.
//
//   node ui_test.js <zorvane-client> <zv-sandbox> <screenshot folder>
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const http = require('node:http');
const { World, waitFor, sleep, freePort } = require('./harness');

const [clientBin, sandboxBin, outDir] = process.argv.slice(2);
if (!clientBin || !sandboxBin || !outDir) {
  console.error('usage: node ui_test.js <zorvane-client> <zv-sandbox> <screenshot folder>');
  process.exit(2);
}

const world = new World({ client: clientBin, sandbox: sandboxBin, outDir });
let page;
const requests = [];
const email = `ui${Date.now() % 1e8}@zorvane.test`;
let password = 'first-pass-1';

before(async () => {
  await world.start();
  page = await world.newPage();
  page.on('request', (r) => requests.push({ method: r.method(), path: new URL(r.url()).pathname, body: r.postData() }));
});

after(async () => {
  if (world.pageErrors && world.pageErrors.length) console.error('page errors:\n' + world.pageErrors.join('\n'));
  await world.close();
});

// ---------- page helpers ----------
const activePage = () => page.evaluate(() => {
  const s = document.querySelector('.page.active');
  return s ? s.getAttribute('data-page') : '';
});
const waitPage = (name, timeout = 15000) => page.waitForFunction((n) => {
  const s = document.querySelector('.page.active');
  return s && s.getAttribute('data-page') === n;
}, name, { timeout });
const textOf = (sel) => page.locator(sel).textContent();
const waitText = (sel, want, timeout = 15000) => page.waitForFunction(([s, w]) => {
  const e = document.querySelector(s);
  return e && (w instanceof RegExp ? w.test(e.textContent) : e.textContent === w);
}, [sel, want], { timeout });
const waitToast = (want, timeout = 8000) => page.waitForFunction((w) => {
  const t = document.getElementById('toast');
  return t.classList.contains('show') && t.textContent === w;
}, want, { timeout });
const since = () => requests.length;
// No toast showing: screenshots and layout checks see the page at rest.
const calm = async () => {
  await page.waitForFunction(() => !document.getElementById('toast').classList.contains('show'), null, { timeout: 5000 });
  await sleep(250);  // the toast's fade
};
const sentSince = (mark, p) => requests.slice(mark).filter((r) => r.path === p);
async function fill(values) {
  for (const [sel, v] of Object.entries(values)) await page.fill(sel, v);
}
async function goForm(n) {
  const cur = await activePage();
  if (cur === n) return;
  if (cur !== 'login') await page.click(`#page-${cur} .back-link`);
  await waitPage('login');
  if (n === 'register') await page.click('#toRegister');
  if (n === 'reset') await page.click('#toReset');
  await waitPage(n);
}
async function closeChooser() {
  if (await page.locator('#chooser').isVisible()) await page.evaluate(() => document.getElementById('chooserBack').click());
}
async function signOut() {
  await page.evaluate(() => document.querySelector('#nav [data-nav="user"]').click());
  await waitPage('user');
  await page.click('#switchAcct');
  await waitPage('login');
}
async function signIn(pass, remember) {
  await waitPage('login');
  await fill({ '#loginEmail': email, '#loginPass': pass });
  await page.setChecked('#loginRemember', remember);
  await page.click('#loginBtn');
  await waitPage('home');
}
const storage = (k) => page.evaluate((key) => localStorage.getItem(key), k);

// ---------- sign-in pages ----------
test('sign-in forms check their fields before asking the core', async () => {
  await waitPage('login');
  const cases = [
    { form: 'login', fields: { '#loginEmail': '', '#loginPass': '' }, btn: '#loginBtn', line: '#loginMsg', want: '请输入邮箱' },
    { form: 'login', fields: { '#loginEmail': 'a b@x.com', '#loginPass': 'x' }, btn: '#loginBtn', line: '#loginMsg', want: '邮箱格式不正确' },
    { form: 'login', fields: { '#loginEmail': 'user@nodot', '#loginPass': 'x' }, btn: '#loginBtn', line: '#loginMsg', want: '邮箱格式不正确' },
    { form: 'login', fields: { '#loginEmail': 'u@x.com', '#loginPass': '' }, btn: '#loginBtn', line: '#loginMsg', want: '请输入密码' },
    { form: 'register', fields: { '#regEmail': 'u@x.com', '#regCaptcha': '', '#regPass': '123456', '#regPass2': '123456' }, btn: '#registerBtn', line: '#regMsg', want: '请输入邮件中的验证码' },
    { form: 'register', fields: { '#regEmail': 'u@x.com', '#regCaptcha': 'a1', '#regPass': '123456', '#regPass2': '123456' }, btn: '#registerBtn', line: '#regMsg', want: '请输入邮件中的验证码' },
    { form: 'register', fields: { '#regEmail': 'u@x.com', '#regCaptcha': 'ab!12', '#regPass': '123456', '#regPass2': '123456' }, btn: '#registerBtn', line: '#regMsg', want: '请输入邮件中的验证码' },
    { form: 'register', fields: { '#regEmail': 'u@x.com', '#regCaptcha': 'ab12', '#regPass': '12345', '#regPass2': '12345' }, btn: '#registerBtn', line: '#regMsg', want: '密码至少 6 位' },
    { form: 'register', fields: { '#regEmail': 'u@x.com', '#regCaptcha': 'ab12', '#regPass': '123456', '#regPass2': '123457' }, btn: '#registerBtn', line: '#regMsg', want: '两次输入的密码不一致' },
    { form: 'register', fields: { '#regEmail': '', '#regCaptcha': 'ab12', '#regPass': '123456', '#regPass2': '123456' }, btn: '#registerBtn', line: '#regMsg', want: '请输入邮箱' },
    { form: 'reset', fields: { '#resetEmail': 'u@x.com', '#resetCaptcha': '', '#resetPass': '123456' }, btn: '#resetBtn', line: '#resetMsg', want: '请输入邮件中的验证码' },
    { form: 'reset', fields: { '#resetEmail': 'u@x.com', '#resetCaptcha': '12345678', '#resetPass': '12345' }, btn: '#resetBtn', line: '#resetMsg', want: '新密码至少 6 位' },
  ];
  const mark = since();
  for (const c of cases) {
    await goForm(c.form);
    await fill(c.fields);
    await page.click(c.btn);
    assert.equal(await textOf(c.line), c.want, `${c.form} ${JSON.stringify(c.fields)}`);
  }
  for (const p of ['/v1/acct/login', '/v1/acct/register', '/v1/acct/reset']) assert.equal(sentSince(mark, p).length, 0, p);
  // Enter in the password field submits, and the core's refusal shows in the line.
  await goForm('login');
  await fill({ '#loginEmail': 'nobody@zorvane.test', '#loginPass': 'wrong-pass' });
  await page.press('#loginPass', 'Enter');
  await waitText('#loginMsg', '邮箱或密码错误');
  assert.equal(sentSince(mark, '/v1/acct/login').length, 1);
});

test('sign-up rules from the core set the captcha rows and the register hints', async () => {
  const cases = [
    { cfg: { email_verify: true, login_email_verify: true, special_domains: ['gmail.com', 'qq.com'], special_register_days: 3, special_invitee_days: 0.5 },
      hints: '使用 Gmail / QQ 邮箱注册即送 3 天 VIP 时长，填好友福利码则得 12 小时 VIP 时长', loginCaptcha: true, regCaptcha: true },
    { cfg: { email_verify: false, login_email_verify: false, special_domains: ['example.org'], special_register_days: 0, special_invitee_days: 1.5 },
      hints: '使用 example.org 邮箱注册并填好友福利码即得 36 小时 VIP 时长', loginCaptcha: false, regCaptcha: false },
    { cfg: { email_verify: true, login_email_verify: false, special_domains: ['corp.cn'], special_register_days: 0.3, special_bonus_days: 2 },
      hints: '使用 corp.cn 邮箱注册即送 0.3 天 VIP 时长，填好友福利码则得 2 天 VIP 时长', loginCaptcha: false, regCaptcha: true },
    { cfg: { email_verify: true, login_email_verify: false, special_domains: [], special_register_days: 3, special_invitee_days: 1 },
      hints: null, loginCaptcha: false, regCaptcha: true },
  ];
  try {
    for (const c of cases) {
      await page.unroute('**/v1/acct/auth_config');
      await page.route('**/v1/acct/auth_config', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, code: 200, msg: 'ok', data: c.cfg }) }).catch(() => {}));
      await goForm('login');
      await page.click('#toRegister');
      await waitPage('register');
      const label = JSON.stringify(c.cfg);
      if (c.hints === null) await page.waitForSelector('#regHints', { state: 'hidden' });
      else await waitText('#regHints', c.hints, 5000).catch(() => { throw new Error(`hints for ${label}`); });
      assert.equal(await page.locator('#regCapRow').isVisible(), c.regCaptcha, label);
      await goForm('login');
      await page.waitForFunction((want) => !document.getElementById('loginCapRow').hidden === want, c.loginCaptcha, { timeout: 5000 });
    }
  } finally {
    await page.unroute('**/v1/acct/auth_config');
  }
  // Back to the sandbox's own rules.
  await page.click('#toRegister');
  await waitPage('register');
  await page.waitForSelector('#regHints', { state: 'hidden' });
  await page.waitForSelector('#regCapRow', { state: 'visible' });
});

test('registers with a captcha read from the sandbox and lands signed in', async () => {
  await goForm('register');
  await fill({ '#regEmail': email, '#regCaptcha': '', '#regPass': '', '#regPass2': '', '#regCode': '' });
  await page.click('#regCapBtn');
  await waitText('#regMsg', '验证码已发送至邮箱，10 分钟内有效');
  assert.ok(await page.locator('#regMsg.ok').count(), 'the note is green');
  await waitText('#regCapBtn', /^\d{1,2}s 后重发$/);
  assert.ok(await page.locator('#regCapBtn').isDisabled());
  const code = await world.captcha(email, 'register');
  await fill({ '#regCaptcha': code, '#regPass': password, '#regPass2': password, '#regCode': ' ab c12 ' });
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('regCode')).textTransform), 'uppercase');
  const mark = since();
  await page.press('#regCode', 'Enter');
  await waitPage('home');
  await waitToast('注册成功，已自动登录');
  const sent = JSON.parse(sentSince(mark, '/v1/acct/register')[0].body);
  assert.deepEqual(sent, { email, password, captcha: code, invite_code: 'ABC12' });
  await waitText('#acctName', email.split('@')[0]);
  assert.equal(await textOf('#acctType'), '（普通用户）');
  assert.equal(await textOf('#acctExpLabel'), '到期时间：');
  // The sandbox gives new accounts a year of time credit.
  const exp = await textOf('#acctExp');
  assert.match(exp, /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
  assert.ok(Date.parse(exp.replace(' ', 'T') + '+08:00') > Date.now() + 300 * 86400e3, exp);
  assert.equal(await storage('zv_email'), email);
  assert.equal(await page.locator('#nav').isVisible(), true);
});

test('remember-me keeps the address across sign-outs only while on', async () => {
  await signOut();
  await page.reload();
  await waitPage('login');
  assert.equal(await page.inputValue('#loginEmail'), email, 'remembered from registration');

  await signIn(password, false);
  assert.equal(await storage('zv_email'), null, 'signing in with it off forgets the address');
  await signOut();
  await page.reload();
  await waitPage('login');
  assert.equal(await page.inputValue('#loginEmail'), '', 'nothing remembered, and the core forgot it at sign-out');

  await signIn(password, true);
  assert.equal(await storage('zv_email'), email);
  assert.equal(await page.inputValue('#loginPass'), '', 'the password field is cleared');
});

test('a password reset never signs in and the new password works', async () => {
  await signOut();
  await page.click('#toReset');
  await waitPage('reset');
  assert.equal(await page.inputValue('#resetEmail'), email);
  await page.click('#resetCapBtn');
  await waitText('#resetMsg', '验证码已发送至邮箱，10 分钟内有效');
  const code = await world.captcha(email, 'reset');
  password = 'second-pass-2';
  await fill({ '#resetCaptcha': code, '#resetPass': password });
  await page.click('#resetBtn');
  await waitPage('login');
  await waitToast('密码已重置，请用新密码登录');
  assert.equal(await page.inputValue('#loginEmail'), email);
  assert.equal(await page.inputValue('#loginPass'), '');
  const st = await world.status();
  assert.equal(st.api_email, '', 'the core holds no session after a reset');
  await signIn(password, true);
  await waitText('#acctName', email.split('@')[0]);
});

// ---------- home page ----------
function download(bytes, rate) {
  const url = `http://${world.ep.target_name}:${world.ep.target.split(':').pop()}/bytes/${bytes}`;
  const p = spawn('curl', ['-sS', '--noproxy', '', '-x', `http://${world.http}`, '--limit-rate', rate, '-o', '/dev/null', url], { stdio: 'ignore' });
  p.done = new Promise((r) => p.on('exit', r));
  return p;
}
const rateValue = (s) => {
  const m = /([\d.]+) (k|m)\/s/.exec(s);
  return m ? Number(m[1]) * (m[2] === 'm' ? 1048576 : 1024) : 0;
};

test('home connects, shows traffic of a download through the proxy, and disconnects', async () => {
  await waitPage('home');
  // The ring at rest: empty arc on the 196-unit circle.
  assert.equal(await page.getAttribute('#ringBar', 'r'), '84');
  assert.equal(await page.getAttribute('#ringBar', 'stroke-dasharray'), '527.8');
  assert.equal(await page.getAttribute('#ringBar', 'stroke-dashoffset'), '527.8');
  assert.equal(await page.getAttribute('#ringBar', 'transform'), 'rotate(-56 98 98)');
  assert.equal(await textOf('#stateText'), '未连接');
  // The core starts on a relay-network line: the pill names it from the relay list.
  const relay = await world.call('/v1/nodes');
  const line = relay.nodes.find((n) => n.id === relay.selected);
  assert.ok(line, JSON.stringify(relay.selected));
  await waitText('#pillLabel', line.city && line.city !== line.name ? `${line.city} · ${line.name}` : line.name);

  const mark = since();
  await page.click('#powerBtn');
  await waitText('#stateText', '已连接', 25000);
  assert.equal(await page.getAttribute('#ringBar', 'stroke-dashoffset'), '0');
  assert.equal(await page.getAttribute('#ring', 'data-state'), 'on');
  assert.equal(sentSince(mark, '/v1/connect').length, 1);

  const usedBefore = await textOf('#usedTotal');
  const dl = download(400 << 20, '3M');
  try {
    await page.waitForFunction(() => {
      const m = /([\d.]+) (k|m)\/s/.exec(document.getElementById('rateDown').textContent);
      return m && Number(m[1]) * (m[2] === 'm' ? 1024 : 1) > 200;
    }, null, { timeout: 15000 });
    await waitText('#stateDur', /^\d\d:\d\d:\d\d$/);
    assert.notEqual(await textOf('#usedTotal'), usedBefore);
    assert.match(await textOf('#usedTotal'), /^已用 [\d,]+(\.\d)?K$/);
    assert.ok(rateValue(await textOf('#rateDown')) > 200 * 1024);
    // Polls rewrite the numbers without moving anything.
    await calm();
    const boxes = () => page.evaluate(() => ['acctCard', 'ring', 'stateLine', 'nodePill', 'trafficCard', 'routeCard', 'nav']
      .map((id) => { const r = document.getElementById(id).getBoundingClientRect(); return [id, r.x, r.y, r.width, r.height].join(' '); }));
    const first = await boxes();
    const used = await textOf('#usedTotal');
    await page.waitForFunction((u) => document.getElementById('usedTotal').textContent !== u, used, { timeout: 5000 });
    assert.deepEqual(await boxes(), first);
    await world.shot(page, 'home-connected.png');
  } finally {
    dl.kill();
    await dl.done;
  }

  await page.click('#powerBtn');
  await waitText('#stateText', '未连接', 15000);
  // A click within 1 s of the finished disconnect is ignored.
  const afterOff = since();
  await page.click('#powerBtn');
  await sleep(300);
  assert.equal(sentSince(afterOff, '/v1/connect').length, 0, 'no connect within the barrier');
  assert.equal(await textOf('#stateText'), '未连接');
  assert.equal(await page.getAttribute('#ringBar', 'stroke-dashoffset'), '527.8');
  assert.equal(await textOf('#stateDur'), '');
  await calm();
  await world.shot(page, 'home-disconnected.png');
  // Once the barrier has passed, the same click connects again.
  await sleep(900);
  await page.click('#powerBtn');
  await waitText('#stateText', '已连接', 25000);
  assert.equal(sentSince(afterOff, '/v1/connect').length, 1);
  await page.click('#powerBtn');
  await waitText('#stateText', '未连接', 15000);
  assert.equal((await world.status()).connected.connected, false);
});

test('the core restarting reloads the page', async () => {
  await page.evaluate(() => { window.__zvBeforeRestart = true; });
  await world.stopClient();
  await sleep(1500);
  await world.startClient();
  await page.waitForFunction(() => window.__zvBeforeRestart === undefined && document.readyState === 'complete', null, { timeout: 20000 });
  // The session survived in the core: the reloaded page is signed in.
  await waitPage('home');
  await waitText('#acctName', email.split('@')[0]);
});

test('the 400 px column scales to the window; the home page never overlaps itself', async () => {
  const cases = [
    { w: 390, h: 645, zoom: 0.975, ring: 165, compact: false },
    { w: 300, h: 600, zoom: 0.85, ring: 124, compact: true },
    { w: 390, h: 480, zoom: 0.975, ring: 124, compact: true },
    { w: 600, h: 900, zoom: 1.25, ring: 168, compact: false },
    { w: 1000, h: 800, zoom: 800 / 720, ring: 168, compact: false },
    { w: 420, h: 700, zoom: 1, ring: 168, compact: false },
  ];
  try {
    for (const c of cases) {
      await page.setViewportSize({ width: c.w, height: c.h });
      await page.waitForFunction((z) => Math.abs(parseFloat(document.body.style.zoom) - z) < 1e-3, c.zoom, { timeout: 3000 })
        .catch(() => { throw new Error(`zoom at ${c.w}x${c.h}`); });
      const got = await page.evaluate(() => {
        const box = (id) => document.getElementById(id).getBoundingClientRect();
        const order = ['acctCard', 'ring', 'nodePill', 'trafficCard'].map(box);
        let stacked = true;
        for (let i = 1; i < order.length; i++) if (order[i].top < order[i - 1].bottom - 0.5) stacked = false;
        return { ring: parseFloat(getComputedStyle(document.getElementById('ring')).width), compact: document.body.classList.contains('compact'),
          stacked, navClear: box('trafficCard').bottom <= box('nav').top + 0.5, avail: parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--avail-h')) };
      });
      const label = `${c.w}x${c.h}`;
      assert.ok(Math.abs(got.ring - c.ring) < 0.1, `${label}: ring ${got.ring}`);
      assert.equal(got.compact, c.compact, label);
      assert.ok(Math.abs(got.avail - c.h / c.zoom) < 0.05, label);
      assert.ok(got.stacked, `${label}: card, ring, pill and cards in order without overlap`);
      assert.ok(got.navClear, `${label}: the cards stay above the navigation`);
      if (c.compact) await world.shot(page, `home-${label}.png`);
    }
  } finally {
    await page.setViewportSize({ width: 390, height: 645 });
  }
});

// ---------- flags and chooser rows (catalogue given to the page) ----------
const CLEAN_FLAG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 3 2"><rect width="3" height="2" fill="#c00"/><circle cx="1.5" cy="1" r=".5" fill="#fff"/></svg>';
function catalogue(flags, selected = 'auto') {
  const node = (id, over) => ({ id, name: `节点${id}`, available: 1, has_uuid: true, dynamic: 0, is_vip: 0, lock: '', load: 10, online: 1, max_connections: 100, connection_success_rate: 99, server: '127.0.0.1', server_port: 1, ...over });
  const countries = [
    { id: 1, name: '日本', name_en: 'Japan', code: 'JP', flag_svg: flags.JP, weight: 5, nodes: [node(11, { name: '东京 01' }), node(12, { name: '东京 VIP', is_vip: 1, available: 0, lock: 'vip', has_uuid: false })] },
    { id: 2, name: '美国', name_en: 'United States', code: 'US', flag_svg: flags.US, weight: 1, nodes: [node(21, { name: '洛杉矶 满载', online: 50, max_connections: 50 }), node(22, { name: '纽约 故障', lock: 'unhealthy', available: 0, connection_success_rate: null }), node(23, { name: '西雅图 动态', has_uuid: false, dynamic: 1, connection_success_rate: 80, online: 0 })] },
    { id: 3, name: '', name_en: '', code: 'XY', flag_svg: flags.XY, weight: 9, nodes: [node(31, { name: '', online: 95, max_connections: 100, connection_success_rate: 100 })] },
  ];
  const nodes = [];
  for (const c of countries) for (const n of c.nodes) nodes.push({ id: `api-${n.id}`, country: c.code, city: c.name, name: n.name, extra: { flag_svg: c.flag_svg, lock: n.lock, available: n.available === 1 && (n.has_uuid || n.dynamic === 1), is_vip: n.is_vip === 1, online: n.online, max_connections: n.max_connections, load: n.load } });
  return { ok: true, code: 200, msg: 'ok', data: { countries, nodes, selected, latency_ids: [] } };
}

test('flags: a picture only when free of script, else a badge coloured by its code', async () => {
  const cases = [
    { code: 'JP', svg: CLEAN_FLAG, inline: true },
    { code: 'US', svg: '<svg xmlns="http://www.w3.org/2000/svg"><script>window.__pwned=1</script><rect width="3" height="2"/></svg>', inline: false },
    { code: 'XY', svg: '<svg xmlns="http://www.w3.org/2000/svg" onload="window.__pwned=1"><rect width="3" height="2"/></svg>', inline: false },
  ];
  const extra = [
    '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink"><a xlink:href="java&#115;cript:alert(1)"><rect width="3" height="2"/></a></svg>',
    '<svg xmlns="http://www.w3.org/2000/svg"><set attributeName="onmouseover" to="alert(1)"/></svg>',
    '<svg xmlns="http://www.w3.org/2000/svg"><foreignObject><iframe xmlns="http://www.w3.org/1999/xhtml" src="http://127.0.0.1:1/"></iframe></foreignObject></svg>',
    '<div>not svg</div>',
    '<svg xmlns="http://www.w3.org/2000/svg"><rect',
  ];
  const sel = (await world.status()).selected_node;
  await page.route('**/v1/acct/nodes', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(catalogue(Object.fromEntries(cases.map((c) => [c.code, c.svg])), sel)) }).catch(() => {}));
  try {
    await page.click('#nodePill');
    await page.waitForSelector('#chooser:not([hidden]) .nrow[data-id="api-11"]');
    for (const c of cases) {
      const got = await page.evaluate((id) => {
        const f = document.querySelector(`.nrow[data-id="${id}"] .flag`);
        const img = f.querySelector('img');
        return { svg: !!img && /^data:image\/svg\+xml[;,]/.test(img.src) && !f.querySelector('svg'), text: f.textContent, bg: f.style.backgroundColor };
      }, { JP: 'api-11', US: 'api-21', XY: 'api-31' }[c.code]);
      assert.equal(got.svg, c.inline, c.code);
      if (!c.inline) {
        assert.equal(got.text, c.code);
        // The hash rule for codes outside the fixed table; US is in it.
        let h = 0;
        for (const ch of c.code) h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
        const want = c.code === 'US' ? '#e8453c' : ['#e8453c', '#f25b74', '#2f77f5', '#2fbf71', '#f5a023', '#8a70f0', '#0aa2c0'][h % 7];
        const rgb = `rgb(${parseInt(want.slice(1, 3), 16)}, ${parseInt(want.slice(3, 5), 16)}, ${parseInt(want.slice(5, 7), 16)})`;
        assert.equal(got.bg, rgb, c.code);
      }
    }
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    // More hostile flags, through the same country.
    for (const svg of extra) {
      await page.unroute('**/v1/acct/nodes');
      await page.route('**/v1/acct/nodes', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(catalogue({ JP: svg, US: CLEAN_FLAG, XY: CLEAN_FLAG }, sel)) }).catch(() => {}));
      await page.evaluate(() => document.getElementById('chooserBack').click());
      const served = page.waitForResponse('**/v1/acct/nodes');
      await page.click('#nodePill');
      await served;
      await page.waitForFunction(() => document.querySelector('.nrow[data-id="api-11"] .flag').textContent === 'JP', null, { timeout: 5000 })
        .catch(() => { throw new Error(`not shown as a badge: ${svg}`); });
      assert.equal(await page.locator('.nrow[data-id="api-11"] .flag :is(svg, img)').count(), 0, svg);
    }
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  } finally {
    await page.evaluate(() => document.getElementById('chooserBack').click());
    await page.unroute('**/v1/acct/nodes');
  }
});

test('flags: a picture cannot restyle the page, navigate it or fetch from outside', async () => {
  // A loopback server standing for the outside: any request reaching it is
  // a flag loading or navigating where it should not.
  const hits = [];
  const probe = http.createServer((req, res) => { hits.push(req.url); res.end(); });
  await new Promise((r) => probe.listen(0, '127.0.0.1', r));
  const out = `http://127.0.0.1:${probe.address().port}`;
  const NS = 'xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 3 2"';
  const cases = [
    { name: 'clean (the page as it should stay)', svg: CLEAN_FLAG },
    { name: 'style element', svg: `<svg ${NS}><style>@import url("${out}/import.css"); body { background-color: rgb(1, 2, 3) !important; } .cgroup-h { visibility: hidden !important; }</style><rect width="3" height="2" fill="#c00"/></svg>` },
    { name: 'outside images', svg: `<svg ${NS}><image href="${out}/image.png" width="3" height="2"/><image xlink:href="${out}/xlink-image.png" width="3" height="2"/></svg>` },
    { name: 'outside use', svg: `<svg ${NS}><use href="${out}/use.svg#a"/><use xlink:href="${out}/xlink-use.svg#a"/><rect width="3" height="2" fill="#c00"/></svg>` },
    { name: 'link', svg: `<svg ${NS}><a href="${out}/navigate"><rect width="3" height="2" fill="#c00"/></a></svg>` },
    { name: 'style attributes with url(', svg: `<svg ${NS} style="background-image: url(${out}/background.png)"><rect width="3" height="2" style="fill: url(${out}/fill.svg#g) #c00; mask-image: url(${out}/mask.png); cursor: url(${out}/cursor.png), auto"/></svg>` },
  ];
  const sel = (await world.status()).selected_node;
  const home = page.url();
  const look = () => page.evaluate(() => ({ bg: getComputedStyle(document.body).backgroundColor, head: getComputedStyle(document.querySelector('.cgroup-h')).visibility }));
  try {
    let before;
    for (const c of cases) {
      await page.unroute('**/v1/acct/nodes');
      await page.route('**/v1/acct/nodes', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(catalogue({ JP: c.svg, US: CLEAN_FLAG, XY: CLEAN_FLAG }, sel)) }).catch(() => {}));
      if (await page.locator('#chooser').isVisible()) await page.evaluate(() => document.getElementById('chooserBack').click());
      const served = page.waitForResponse('**/v1/acct/nodes');
      await page.click('#nodePill');
      await served;
      await page.waitForSelector('#chooser:not([hidden]) .nrow[data-id="api-11"] .flag');
      await sleep(100);
      if (!before) before = await look();
      // The group's heading has no action of its own: a click there can only
      // follow a link inside the picture.
      const flag = page.locator('.cgroup:has(.nrow[data-id="api-11"]) .cgroup-h .flag');
      const box = await flag.boundingBox();
      if (box) await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await sleep(400);
      assert.equal(page.url(), home, `${c.name}: the page navigated`);
      assert.deepEqual(await look(), before, `${c.name}: the page was restyled`);
      assert.deepEqual(hits, [], `${c.name}: fetched from outside`);
      assert.equal(await page.locator('.nrow[data-id="api-11"] .flag img').count(), 1, `${c.name}: drawn as a picture`);
    }
  } finally {
    if (page.url() !== home) await page.goto(home);
    else await page.evaluate(() => document.getElementById('chooserBack').click());
    await page.unroute('**/v1/acct/nodes');
    probe.close();
  }
});

test('chooser rows: locks, full and unhealthy nodes, tags, bars, search', async () => {
  // The list names the core's own selection, so the status polls agree with it.
  const sel = (await world.status()).selected_node;
  await page.route('**/v1/acct/nodes', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(catalogue({ JP: CLEAN_FLAG, US: CLEAN_FLAG, XY: '' }, sel)) }).catch(() => {}));
  try {
    await page.click('#nodePill');
    await page.waitForSelector('#chooser:not([hidden]) .nrow[data-id="api-11"]');
    const rows = await page.evaluate(() => [...document.querySelectorAll('#nodeList .nrow')].map((r) => ({
      id: r.dataset.id, name: r.querySelector('.nm').textContent, classes: [...r.classList].filter((c) => c !== 'nrow').sort().join(' '),
      tags: [...r.querySelectorAll('.tag')].map((t) => t.textContent).join(','), st: (r.querySelector('.st') || {}).textContent || '',
      level: (r.querySelector('.bars') || { dataset: {} }).dataset.level || '', label: (r.querySelector('.bars') || {}).title || '',
    })));
    const heads = await page.evaluate(() => [...document.querySelectorAll('.cgroup-h')].map((h) => h.lastChild.textContent));
    assert.deepEqual(heads, ['美国 · 3 个节点', '日本 · 2 个节点', 'XY · 1 个节点'], 'countries by weight');
    const want = [
      sel === 'auto' ? { id: 'auto', name: '智能线路', classes: 'current smart', tags: '智能,已选', st: '', level: '', label: '' }
        : { id: 'auto', name: '智能线路', classes: 'smart', tags: '智能', st: '负载+延迟', level: '', label: '' },
      { id: 'api-21', name: '洛杉矶 满载', classes: 'disabled full', tags: '体验用户', st: '已满载', level: '1', label: '连接成功率 99%' },
      { id: 'api-22', name: '纽约 故障', classes: 'disabled unhealthy', tags: '体验用户', st: '', level: '1', label: '无法连接' },
      { id: 'api-23', name: '西雅图 动态', classes: '', tags: '体验用户', st: '', level: '2', label: '连接成功率 80%' },
      { id: 'api-11', name: '东京 01', classes: '', tags: '体验用户', st: '', level: '4', label: '连接成功率 99%' },
      { id: 'api-12', name: '东京 VIP', classes: 'disabled locked', tags: 'VIP', st: '需 VIP', level: '4', label: '连接成功率 99%' },
      { id: 'api-31', name: '节点 31', classes: '', tags: '体验用户', st: '', level: '2', label: '连接成功率 100%' },
    ];
    assert.deepEqual(rows, want);
    // Clicks on rows that cannot be picked.
    const mark = since();
    await page.click('.nrow[data-id="api-21"]', { force: true });
    await waitToast('该节点已满载，请选择其他节点');
    await page.click('.nrow[data-id="api-12"]', { force: true });
    await waitToast('该节点仅限 VIP 会员使用，请购买VIP会员');
    await page.click('.nrow[data-id="api-22"]', { force: true });
    await sleep(500);
    assert.equal(sentSince(mark, '/v1/select_node').length, 0);
    assert.equal(await page.locator('#chooser').isVisible(), true);
    // The toast sits at the bottom while the chooser is open.
    assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('bottom')), true);
    await calm();
    await world.shot(page, 'chooser.png');
    // Search by country, English name, code and node name.
    const search = [
      ['日本', ['api-11', 'api-12']], ['united', ['api-21', 'api-22', 'api-23']], ['xy', ['api-31']], ['西雅图', ['api-23']], ['  东京 vip ', ['api-12']],
    ];
    for (const [q, ids] of search) {
      await page.fill('#nodeSearch', q);
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#nodeList .nrow')].map((r) => r.dataset.id)), ids, q);
    }
    await page.fill('#nodeSearch', 'zzz');
    assert.equal(await textOf('#nodeList .empty'), '没有匹配的节点');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#chooser').isVisible(), false);
  } finally {
    await closeChooser();
    await page.unroute('**/v1/acct/nodes');
  }
});

test('picking: one click selects and waits, a double click selects and connects', async () => {
  const posted = [];
  const sel = (await world.status()).selected_node;
  await page.route('**/v1/acct/nodes', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(catalogue({ JP: CLEAN_FLAG, US: CLEAN_FLAG, XY: '' }, posted.at(-1) || sel)) }).catch(() => {}));
  // The picked rows exist only in this catalogue: the core keeps its own line,
  // and its status reports the picked one, as a core that took it would.
  await page.route('**/v1/status', async (route) => {
    // The page may have moved on (reload, unroute) while this one was out.
    const r = await route.fetch().catch(() => null);
    const j = r && await r.json().catch(() => null);
    if (!j) return;
    route.fulfill({ response: r, body: JSON.stringify(posted.length ? { ...j, selected_node: posted.at(-1) } : j) }).catch(() => {});
  });
  await page.route('**/v1/select_node', (route) => {
    const id = JSON.parse(route.request().postData()).id;
    posted.push(id);
    route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, selected: id }) }).catch(() => {});
  });
  try {
    await waitPage('home');
    await page.click('#nodePill');
    await page.waitForSelector('#chooser:not([hidden]) .nrow[data-id="api-11"]');
    const mark = since();
    await page.click('.nrow[data-id="api-11"]');
    assert.equal(await page.locator('#chooser').isVisible(), true, 'the list stays while the click may become a double click');
    await waitToast('已选择节点，点击连接');
    assert.equal(await page.locator('#chooser').isVisible(), false);
    assert.equal(await textOf('#pillLabel'), '日本 · 东京 01');
    assert.equal(await page.locator('#pillFlag img').count(), 1, 'the pill carries the clean flag');
    assert.deepEqual(posted, ['api-11']);
    assert.equal(sentSince(mark, '/v1/connect').length, 0);

    await page.click('#nodePill');
    await page.waitForSelector('#chooser:not([hidden]) .nrow[data-id="api-23"]');
    await page.dblclick('.nrow[data-id="api-23"]');
    await waitText('#stateText', '已连接', 25000);
    assert.deepEqual(posted, ['api-11', 'api-23']);
    assert.equal(sentSince(mark, '/v1/connect').length, 1);
    assert.equal(await activePage(), 'home');
    await page.click('#powerBtn');
    await waitText('#stateText', '未连接', 15000);
  } finally {
    await closeChooser();
    await page.unroute('**/v1/select_node');
    await page.unroute('**/v1/status');
    await page.unroute('**/v1/acct/nodes');
  }
});

test('a connect cancelled in flight ends disconnected and its late answer is dropped', async () => {
  await sleep(1100);  // past the reconnect barrier of the previous test
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/v1/connect', async (route) => {
    await held;
    await route.continue().catch(() => {});
  });
  try {
    const mark = since();
    await page.click('#powerBtn');
    await waitText('#stateText', '连接中…');
    assert.equal(await page.getAttribute('#ringBar', 'stroke-dashoffset'), '377.8');
    await page.click('#powerBtn');
    await waitText('#stateText', /^(取消连接…|未连接)$/);
    await waitText('#stateText', '未连接', 15000);
    assert.equal(sentSince(mark, '/v1/disconnect').length, 1);
    release();
    await sleep(1500);
    assert.equal(await textOf('#stateText'), '未连接');
    assert.equal((await world.status()).connected.connected, false);
  } finally {
    release();
    await page.unroute('**/v1/connect');
  }
});

test('sections of later work navigate and stay quiet while their routes are missing', async () => {
  await waitPage('home');
  // The check-in itself is the check-in test's, below: a check-in here would
  // mark this account's day done before it runs.
  const nav = [
    ['shop', 'shop'], ['invite', 'sub'], ['user', 'user'], ['home', 'home'],
  ];
  for (const [item, want] of nav) {
    await page.click(`#nav [data-nav="${item}"]`);
    await waitPage(want);
    assert.equal(await page.locator(`#nav [data-nav="${item}"].cur`).count(), want === 'sub' ? 0 : 1, item);
    if (want === 'user') {
      // Themes: the choice is stored and applied at once, and survives a reload.
      for (const [choice, dark, stored] of [['dark', true, 'dark'], ['light', false, null]]) {
        await page.click(`#themeSeg [data-theme="${choice}"]`);
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), dark, choice);
        assert.equal(await storage('zv_theme'), stored, choice);
        await page.reload();
        await waitPage('home');
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), dark, `${choice} after a reload`);
        await page.click('#nav [data-nav="user"]');
        await waitPage('user');
      }
    }
    if (want === 'sub') {
      assert.equal(await textOf('#subTitle'), '邀请用户返利');
      assert.equal(await page.locator('#nav').isVisible(), false, 'no navigation on panels');
      await page.click('#subBack');
    }
  }
  await page.click('#routeCard');
  await waitPage('routeset');
  await page.click('#page-routeset .back');
  await waitPage('home');
  await sleep(300);
  assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('err')
    && document.getElementById('toast').classList.contains('show')), false, 'no error toast');
});

const email2 = `ui2-${Date.now() % 1e8}@zorvane.test`;
const password2 = 'other-pass-3';

test('the welfare code comes from the link, the installer referral once, or storage', async () => {
  const cases = [
    { query: '?code=Friend1', storage: {}, want: 'Friend1' },
    { query: '?win_ref=ab12cd', storage: {}, want: 'AB12CD' },
    { query: '?win_ref=ab', storage: { zv_invite_code: 'STORED9' }, want: 'STORED9' },
    { query: '?win_ref=ab12cd', storage: { zv_windows_referral_used: 'AB12CD', zv_invite_code: 'STORED9' }, want: 'STORED9' },
    { query: '?code=X7&win_ref=ab12cd', storage: {}, want: 'X7' },
    { query: '', storage: {}, want: '' },
  ];
  await signOut();
  for (const c of cases) {
    const p = await world.otherPage(world.url + c.query, c.storage);
    try {
      await p.click('#toRegister');
      await p.waitForSelector('#page-register.active');
      assert.equal(await p.inputValue('#regCode'), c.want, JSON.stringify(c));
    } finally {
      await p.context().close();
    }
  }
  // A registration that used the referral records it, so it is offered once.
  const p = await world.otherPage(world.url + '?win_ref=ab12cd');
  try {
    await p.click('#toRegister');
    await p.fill('#regEmail', email2);
    await p.click('#regCapBtn');
    const code = await world.captcha(email2, 'register');
    await p.fill('#regCaptcha', code);
    await p.fill('#regPass', password2);
    await p.fill('#regPass2', password2);
    await p.click('#registerBtn');
    await p.waitForSelector('#page-home.active');
    assert.equal(await p.evaluate(() => localStorage.getItem('zv_windows_referral_used')), 'AB12CD');
    await p.reload();
    await p.click('#nav [data-nav="user"]');
    await p.click('#switchAcct');
    await p.click('#toRegister');
    assert.equal(await p.inputValue('#regCode'), '');
  } finally {
    await p.context().close();
  }
});

test('check-in: the update gate, success, and one check-in per device and day', async () => {
  await page.goto(world.url);
  await page.waitForSelector('.page.active');
  if ((await activePage()) === 'home') await signOut();
  await signIn(password, true);
  await waitText('#checkinBtn', '签到领时长');
  const day = new Date(Date.now() + 8 * 3600e3).toISOString().slice(0, 10);
  let update = { ok: true, data: { current: '1.5.1', latest: '1.6.0', has_update: true, release_notes: '修复若干问题' } };
  const checkins = [];
  await page.route('**/v1/update/check', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(update) }).catch(() => {}));
  await page.route('**/v1/acct/checkin', (route) => {
    checkins.push(route.request().method());
    route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, data: { minutes: 60, expire_time: '2027-01-02 00:00:00' } }) }).catch(() => {});
  });
  try {
    // An update not yet dismissed comes first.
    await page.click('#checkinBtn');
    await page.waitForSelector('#updateDlg:not([hidden])');
    assert.equal(await textOf('#updVer'), 'v1.6.0（当前 v1.5.1）');
    assert.equal(await textOf('#updNotes'), '修复若干问题');
    assert.equal(checkins.length, 0);
    await page.click('#updLater');
    // Dismissed: the check-in goes on.
    await page.click('#checkinBtn');
    await waitToast('签到成功，获得 60 分钟时长');
    assert.equal(checkins.length, 1);
    await waitText('#checkinBtn', '今日已签到 ✓');
    assert.equal(await storage('zv_device_checkin_day'), day);
    const id = await page.evaluate(() => Object.keys(localStorage).find((k) => k.startsWith('zv_checkin_day_')));
    assert.equal(await storage(id), day);
    await page.click('#checkinBtn');
    await waitToast('今日已签到');
    // Another account on this device the same day: done without a request.
    update = { ok: true, data: { current: '1.5.1', latest: '1.5.1', has_update: false } };
    await signOut();
    await fill({ '#loginEmail': email2, '#loginPass': password2 });
    await page.click('#loginBtn');
    await waitPage('home');
    await waitText('#acctName', email2.split('@')[0]);
    assert.equal(await textOf('#checkinBtn'), '今日已签到 ✓');
    await page.click('#checkinBtn');
    await waitToast('今日已签到');
    assert.equal(checkins.length, 1);
  } finally {
    await page.unroute('**/v1/acct/checkin');
    await page.unroute('**/v1/update/check');
  }
  await signOut();
  await signIn(password, true);
});

test('a core reporting the account service unreachable keeps the session; a kick ends it', async () => {
  await waitPage('home');
  const patchStatus = (extra) => page.route('**/v1/status', async (route) => {
    // The page may have moved on (reload, unroute) while this one was out.
    const r = await route.fetch().catch(() => null);
    const j = r && await r.json().catch(() => null);
    if (!j) return;
    route.fulfill({ response: r, body: JSON.stringify({ ...j, ...extra }) }).catch(() => {});
  });
  await patchStatus({ api_connecting: true, api_message: '网络连接中，请稍后' });
  await page.route('**/v1/acct/me', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: false, code: 0, msg: '网络连接中，请稍后', field: '', api_connecting: true }) }).catch(() => {}));
  try {
    await page.waitForSelector('#apiNotice:not([hidden])', { timeout: 10000 });
    assert.equal(await textOf('#apiNotice'), '网络连接中，请稍后');
    // Entering pages asks for the account again; the answer keeps the display.
    await page.click('#nav [data-nav="user"]');
    await page.click('#nav [data-nav="home"]');
    await sleep(2500);
    assert.equal(await activePage(), 'home');
    assert.equal(await textOf('#acctName'), email.split('@')[0]);
  } finally {
    await page.unroute('**/v1/acct/me');
    await page.unroute('**/v1/status');
  }
  await page.waitForSelector('#apiNotice', { state: 'hidden', timeout: 10000 });
  assert.equal(await textOf('#acctName'), email.split('@')[0]);

  const kicked = '账号已在其他设备登录，本机已断开连接并退出登录';
  await patchStatus({ kicked });
  try {
    await waitPage('login', 10000);
    await page.waitForFunction((w) => {
      const t = document.getElementById('toast');
      return t.textContent === w && t.classList.contains('err');
    }, kicked, { timeout: 5000 });
    assert.equal(await textOf('#acctName'), '用户');
  } finally {
    await page.unroute('**/v1/status');
  }
  await signIn(password, true);
});

// ---------- the sandbox's own catalogue ----------
const rowOf = (name) => page.evaluate((n) => {
  const r = [...document.querySelectorAll('#nodeList .nrow')].find((x) => x.querySelector('.nm').textContent === n);
  if (!r) return null;
  return { id: r.dataset.id, classes: [...r.classList].filter((c) => c !== 'nrow').sort().join(' '), st: (r.querySelector('.st') || {}).textContent || '',
    tags: [...r.querySelectorAll('.tag')].map((t) => t.textContent).join(','), level: r.querySelector('.bars').dataset.level };
}, name);

test('the chooser shows the sandbox catalogue; a double click selects and connects through the core', async () => {
  const set = await world.backend('/sandbox/catalogue', { vmess_nodes: world.ep.vmess_nodes });
  assert.ok(set.data && set.data.vmess_nodes > 0, JSON.stringify(set));
  await waitPage('home');
  await page.click('#nodePill');
  await page.waitForSelector('#chooser:not([hidden]) .nrow[data-id="api-203"]', { timeout: 15000 });
  const heads = await page.evaluate(() => [...document.querySelectorAll('.cgroup-h')].map((h) => h.lastChild.textContent.split(' · ')[0]));
  assert.deepEqual(heads, ['日本', '美国', '新加坡'], 'sent out of order, shown by weight');
  // The US flag carries a script: a badge, and the script never ran.
  const flags = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('.cgroup-h')].map((h) => {
    const f = h.querySelector('.flag');
    return [h.lastChild.textContent.split(' · ')[0], f.querySelector('img') ? 'svg' : f.textContent];
  })));
  assert.deepEqual(flags, { 日本: 'svg', 美国: 'US', 新加坡: 'svg' });
  assert.equal(await page.evaluate(() => window.__flagScriptRan), undefined);
  const rows = [
    ['东京 满载', { classes: 'disabled full', st: '已满载', tags: '体验用户' }],
    ['洛杉矶 VIP', { classes: 'disabled locked', st: '需 VIP', tags: 'VIP' }],
    ['纽约 故障', { classes: 'disabled unhealthy', st: '', tags: '体验用户', level: '1' }],
    ['新加坡 故障', { classes: 'disabled unhealthy', st: '', tags: '体验用户', level: '1' }],
    ['大阪 动态', { classes: '', st: '', tags: '体验用户' }],
  ];
  for (const [name, want] of rows) {
    const got = await rowOf(name);
    assert.ok(got, name);
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${name}: ${k}`);
  }
  await page.fill('#nodeSearch', '纽约');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#nodeList .nrow')].map((r) => r.dataset.id)), ['api-205']);
  await page.fill('#nodeSearch', '');
  const mark = since();
  await page.click('.nrow[data-id="api-203"]', { force: true });
  await waitToast('该节点已满载，请选择其他节点');
  assert.equal(sentSince(mark, '/v1/select_node').length, 0, 'a full node cannot be picked');
  await page.evaluate(() => { document.getElementById('nodeList').scrollTop = 0; });
  await calm();
  await world.shot(page, 'chooser-sandbox.png');

  // A double click on an available line while disconnected: select, then connect.
  const answer = page.waitForResponse('**/v1/connect', { timeout: 30000 });
  await page.dblclick('.nrow[data-id="api-101"]');
  const r = await (await answer).json();
  assert.deepEqual(sentSince(mark, '/v1/select_node').map((x) => JSON.parse(x.body)), [{ id: 'api-101' }]);
  assert.equal((await world.status()).selected_node, 'api-101');
  assert.equal(await activePage(), 'home');
  assert.deepEqual(r, { ok: true, connected: true });
  await waitText('#stateText', '已连接');
  assert.match(await textOf('#pillLabel'), /^日本 · 东京/);
  // Traffic through the VMess line shows on the card.
  const usedK = () => page.evaluate(() => Number(document.getElementById('usedTotal').textContent.replace(/[^\d.]/g, '')));
  const before = await usedK();
  const dl = download(200 << 20, '3M');
  try {
    await page.waitForFunction((b) => {
      const m = /([\d.]+) (k|m)\/s/.exec(document.getElementById('rateDown').textContent);
      const used = Number(document.getElementById('usedTotal').textContent.replace(/[^\d.]/g, ''));
      return m && Number(m[1]) * (m[2] === 'm' ? 1024 : 1) > 200 && used - b > 2048;
    }, before, { timeout: 15000 });
  } finally {
    dl.kill();
    await dl.done;
  }
  await page.click('#powerBtn');
  await waitText('#stateText', '未连接', 15000);
  // A refusal of the core is shown in its words, and the ring stays at rest.
  await sleep(1100);
  await page.route('**/v1/connect', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: false, error: '线路未能连通，请重试或切换节点。诊断编号 0123', msg: '线路未能连通，请重试或切换节点。诊断编号 0123' }) }).catch(() => {}));
  try {
    await page.click('#powerBtn');
    await waitToast('线路未能连通，请重试或切换节点。诊断编号 0123');
    await waitText('#stateText', '未连接');
  } finally {
    await page.unroute('**/v1/connect');
  }
  // A connect the core takes longer than 20 s over: the page keeps waiting
  // with the ring busy, sends no disconnect, and shows the core's answer.
  await sleep(1100);
  const slowMark = since();
  await page.route('**/v1/connect', async (route) => {
    await sleep(23000);
    await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: false, error: '慢线路的回答', msg: '慢线路的回答' }) }).catch(() => {});
  });
  try {
    await page.click('#powerBtn');
    await sleep(21500);
    assert.equal(await textOf('#stateText'), '连接中…');
    assert.equal(sentSince(slowMark, '/v1/disconnect').length, 0, 'the page did not give up');
    await waitToast('慢线路的回答', 10000);
    await waitText('#stateText', '未连接');
  } finally {
    await page.unroute('**/v1/connect');
  }
});

test('VIP and time changes of the account reach the card, the chooser and the connect control', async () => {
  const poke = async (cond) => {
    for (let i = 0; i < 20; i++) {
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      if (await page.evaluate(cond)) return;
      await sleep(1000);
    }
    throw new Error('the account change never showed');
  };
  await sleep(1100);
  await world.backend(`/sandbox/account?email=${encodeURIComponent(email)}&vip=1`);
  try {
    await poke(() => document.getElementById('acctType').textContent === '（VIP）');
    assert.equal(await textOf('#acctExpLabel'), 'VIP到期：');
    assert.equal(await page.locator('#checkinBtn').isVisible(), false, 'no check-in for VIP');
    // The node list reloads: the VIP line opens up.
    await page.click('#nodePill');
    await page.waitForFunction(() => {
      const r = [...document.querySelectorAll('#nodeList .nrow')].find((x) => x.querySelector('.nm').textContent === '洛杉矶 VIP');
      return r && !r.classList.contains('disabled');
    }, null, { timeout: 15000 });
    await page.keyboard.press('Escape');

    await world.backend(`/sandbox/account?email=${encodeURIComponent(email)}&vip=0&has_time=0`);
    await sleep(1100);
    await poke(() => document.getElementById('acctType').textContent === '（普通用户）');
    const mark = since();
    await page.click('#powerBtn');
    await waitToast('您已经没有时长，请购买VIP会员');
    assert.equal(sentSince(mark, '/v1/connect').length, 0);
  } finally {
    await world.backend(`/sandbox/account?email=${encodeURIComponent(email)}&vip=0&has_time=1`);
  }
});

test('routing settings: each option saves at once, failures roll back, global asks for administrator rights', async () => {
  await page.click('#nav [data-nav="home"]');
  await waitPage('home');
  await page.click('#routeCard');
  await waitPage('routeset');
  const view = () => page.evaluate(() => ({
    smart: document.getElementById('rsSmart').classList.contains('cur'),
    global: document.getElementById('rsGlobal').classList.contains('cur'),
    lan: document.getElementById('rsLan').checked,
    china: document.getElementById('rsChina').checked,
    socks: document.getElementById('rsSocks').checked,
    sp: document.getElementById('rsSocksPort').value,
    hp: document.getElementById('rsHttpPort').value,
  }));
  const st = await world.status();
  await page.waitForFunction((want) => document.getElementById('rsChina').checked === want, st.bypass_china !== false);
  let v = await view();
  assert.equal(v.smart, st.mode !== 'tun');
  assert.equal(v.lan, st.allow_lan !== false);
  assert.equal(v.socks, st.socks5.enabled === true);
  assert.equal(v.sp, String(st.socks5.port || 1080));

  // Switches save at once and the core follows.
  for (const [id, key] of [['#rsChina', 'bypass_china'], ['#rsLan', 'allow_lan']]) {
    const was = (await world.status())[key] !== false;
    await page.click(id);
    await waitFor(`${key} saved`, async () => ((await world.status())[key] !== false) === !was, { timeout: 5000 });
    await page.click(id);
    await waitFor(`${key} back`, async () => ((await world.status())[key] !== false) === was, { timeout: 5000 });
  }

  // A refused save rolls the view back and says why.
  await page.route('**/v1/set_mode', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: false, error: '磁盘已满' }) }));
  try {
    const before = (await view()).lan;
    await page.click('#rsLan');
    await waitToast('保存失败');
    assert.equal((await view()).lan, before, 'rolled back');
    assert.equal(await textOf('#rsErr'), '保存失败：磁盘已满');
  } finally {
    await page.unroute('**/v1/set_mode');
  }

  // Global routing without administrator rights: rolled back, the dialog asks.
  await page.route('**/v1/set_mode', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: false, need_admin: true, msg: '需要管理员权限' }) }));
  try {
    await page.click('#rsGlobal');
    await page.waitForSelector('#adminDlg:not([hidden])');
    v = await view();
    assert.equal(v.smart, true);
    assert.equal(v.global, false);
    assert.equal(await textOf('#routeMode'), '智能路由');
    await page.click('#adminCancel');
    assert.equal(await page.locator('#adminDlg').isHidden(), true);
  } finally {
    await page.unroute('**/v1/set_mode');
  }

  // The extra local listener and its ports.
  // Each field saves when it is left (Enter leaves it).
  const setPort = async (id, port) => {
    await page.fill(id, String(port));
    await page.press(id, 'Enter');
  };
  await page.click('#rsSocks');
  await waitToast('本地代理已开启');
  assert.equal((await world.status()).socks5.enabled, true);
  try {
    await setPort('#rsSocksPort', 80);
    await waitToast('端口范围为 1024-65535');
    await page.waitForFunction(() => document.getElementById('rsSocksPort').value !== '80');
    await setPort('#rsHttpPort', await page.inputValue('#rsSocksPort'));
    await waitToast('SOCKS5 和 HTTP 代理端口不能相同');
    const [sp, hp] = [await freePort(), await freePort()];
    // The view is repainted from the answer before the toast: only then is
    // the other field typed into.
    await setPort('#rsSocksPort', sp);
    await waitToast('端口已生效');
    await setPort('#rsHttpPort', hp);
    await waitFor('the new ports in the status', async () => {
      const s5 = (await world.status()).socks5;
      return s5.port === sp && s5.http_port === hp;
    }, { timeout: 5000 });
    v = await view();
    assert.equal(v.sp, String(sp));
    assert.equal(v.hp, String(hp));
  } finally {
    await page.click('#rsSocks');
    await waitToast('本地代理已关闭');
  }
  assert.equal((await world.status()).socks5.enabled, false);
  await page.click('#page-routeset .back');
  await waitPage('home');
});

test('the update check reads the version record; the dialog downloads through the browser', async () => {
  const record = {
    version: '1.0.0', mac_version: 'v99.1', mac_download_url: 'https://dl.sandbox.test/Zorvane-99.1.0.dmg',
    release_notes: '修复若干问题', site_url: 'https://www.sandbox.test',
  };
  await world.backend('/sandbox/version', { record });
  try {
    if (await activePage() === 'routeset') await page.click('#page-routeset .back');
    await page.click('#nav [data-nav="user"]');
    await waitPage('user');
    // Entering the page checks quietly: the dots show, no dialog.
    await page.waitForSelector('#updDot2:not([hidden])');
    assert.equal(await page.locator('#updDot').isHidden(), false);
    assert.equal(await page.locator('#updateDlg').isHidden(), true);
    assert.match(await textOf('#verLabel'), /^v\d+\.\d+\.\d+$/);

    // The row asks; "later" dismisses, yet asking again shows it again.
    await page.click('#updRow .grow');
    await page.waitForSelector('#updateDlg:not([hidden])');
    assert.match(await textOf('#updVer'), /^v99\.1（当前 v\d+\.\d+\.\d+）$/);
    assert.equal(await textOf('#updNotes'), '修复若干问题');
    await page.click('#updLater');
    assert.equal(await page.locator('#updateDlg').isHidden(), true);
    await page.click('#updRow .grow');
    await page.waitForSelector('#updateDlg:not([hidden])');
    await page.click('#updDownload');
    await waitToast('已在浏览器中打开下载地址');
    assert.equal(await page.locator('#updateDlg').isHidden(), true);
    await waitFor('the download address at the opener', () => world.opened().includes(record.mac_download_url), { timeout: 5000 });

    await world.backend('/sandbox/version', { record: { version: '0.0.1' } });
    await page.click('#updRow .grow');
    await waitToast('已是最新版本');
    await page.waitForSelector('#updDot2', { state: 'hidden' });

    await world.backend('/sandbox/version', { fail: true });
    await page.click('#updRow .grow');
    await waitToast('无法获取版本信息: 版本服务维护中');
    assert.equal(await page.locator('#updDot2').isHidden(), true);
  } finally {
    await world.backend('/sandbox/version', { fail: false, record: { version: '0.0.0' } });
    await page.click('#nav [data-nav="home"]');
  }
});

// Runs last among the cases that need the account service: the core only
// tries it again on its recovery schedule (minutes).
test('the account service going offline shows the notice without signing out', async (t) => {
  const switches = await world.sandboxSwitches();
  const name = Object.keys(switches).find((k) => /^api_down$|offline|backend_down/.test(k));
  if (!name) { t.skip('the sandbox has no account-service switch'); return; }
  await waitPage('home');
  assert.equal(await world.sandboxSwitch(name, true), 200);
  // The page's own account refreshes are what find the service gone.
  for (let i = 0; i < 60 && !(await page.locator('#apiNotice').isVisible()); i++) {
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await sleep(1000);
  }
  assert.equal(await page.locator('#apiNotice').isVisible(), true, 'the notice shows');
  assert.equal(await textOf('#apiNotice'), '网络连接中，请稍后');
  assert.equal((await world.status()).api_connecting, true);
  // Pages switch, account requests answer "connecting": still signed in.
  await page.click('#nav [data-nav="user"]');
  await page.click('#nav [data-nav="home"]');
  await sleep(2500);
  assert.equal(await activePage(), 'home');
  assert.equal(await textOf('#acctName'), email.split('@')[0]);
  assert.notEqual(await textOf('#acctExp'), '--');
  await world.shot(page, 'home-offline.png');
  await world.sandboxSwitch(name, false);
});

test('no script error on any page', async () => {
  assert.deepEqual(world.pageErrors || [], []);
});
