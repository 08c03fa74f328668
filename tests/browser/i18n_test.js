// Languages: the translation rules of the module (imported here directly),
// the sign-in page's language menu, and every page and dialog of the client
// in English and Traditional Chinese against the real client and sandbox,
// with a switch back to Simplified Chinese restoring every text.
//
//   node i18n_test.js <zorvane-client> <zv-sandbox> <screenshot folder>
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { World, sleep } = require('./harness');

const [clientBin, sandboxBin, outDir] = process.argv.slice(2);
if (!clientBin || !sandboxBin || !outDir) {
  console.error('usage: node i18n_test.js <zorvane-client> <zv-sandbox> <screenshot folder>');
  process.exit(2);
}
const DIST = path.join(__dirname, '..', '..', 'dist', 'js');
const mod = (name) => import(pathToFileURL(path.join(DIST, name)).href);

const world = new World({ client: clientBin, sandbox: sandboxBin, outDir });
let page;
const email = `lang${Date.now() % 1e8}@zorvane.test`;
const password = 'lang-pass-1';

before(async () => {
  await world.start();
  page = await world.newPage();
});
after(async () => {
  if (world.pageErrors && world.pageErrors.length) console.error('page errors:\n' + world.pageErrors.join('\n'));
  await world.close();
});

// ---------- the rules, without a browser ----------
test('English: exact texts, texts with values, failure prefixes, word substitution', async () => {
  const { translate } = await mod('i18n.js');
  const cases = [
    ['登录', 'Sign in'],
    ['  登录  ', '  Sign in  '],
    ['（普通用户）', ' (standard)'],
    ['58s 后重发', 'Resend in 58s'],
    ['日本 · 1 个节点', 'Japan · 1 node'],
    ['美国 · 12 个节点', 'United States · 12 nodes'],
    ['1 天', '1 day'],
    ['3 天', '3 days'],
    ['1 小时', '1 hour'],
    ['12 小时', '12 hours'],
    ['签到 +30 分钟', 'Check in +30 minutes'],
    ['签到成功，获得 1 分钟时长', 'Checked in: 1 minute added'],
    ['连接成功率 97%', 'Success rate 97%'],
    ['v2.0.0（当前 v1.0.0）', 'v2.0.0 (current v1.0.0)'],
    ['登录失败：邮箱或密码错误', 'Sign-in failed: Wrong email or password'],
    ['连接失败：请求超时', 'Connection failed: The request timed out'],
    ['订单加载失败：HTTP 500', 'Could not load the orders: HTTP 500'],
    ['保存失败：东京 专线', 'Saving failed: Tokyo Dedicated'],
    ['无法获取版本信息: 版本服务维护中', 'Could not get the version information: The version service is under maintenance'],
    ['确认提现 ¥12.50 到 TXyz？审核期间这笔金额会被冻结。', 'Withdraw ¥12.50 to TXyz? The amount is frozen during the review.'],
    ['提现手续费：每次 2%，从提现金额里扣', 'Withdrawal fee: 2% each time, taken from the amount'],
    ['本次手续费 ¥0.25', 'Fee this time ¥0.25'],
    ['我正在使用Zorvane，官网 https://z.test/?code=AB12，注册时填写我的福利码 AB12，双方各得 1 天 VIP 时长，畅连专线，解锁全球网络。',
      'I\'m using Zorvane. Website: https://z.test/?code=AB12. Enter my welfare code AB12 when you sign up, and we both get 1 day of VIP time. Dedicated lines that unlock the global network.'],
    ['使用 Gmail / 网易163 邮箱注册即送 3 天 VIP 时长，填好友福利码则得 12 小时 VIP 时长',
      'Sign up with Gmail / NetEase 163 email and get 3 days of VIP time; with a friend\'s welfare code you get 12 hours of VIP time'],
    ['SOCKS5 端口 1080 无法监听（可能被占用）', 'SOCKS5 port 1080 cannot listen (it may be in use)'],
    ['返利余额 ', 'Rebate balance '],
    ['可提现 ¥12.00', 'Up to ¥12.00'],
    ['好友每次购买 VIP，您获得所购时长 三分之一 的 VIP 时长（如买 1 个月送 10 天）；', 'Each time a friend buys VIP, you get one third of the time bought (10 days for a month);'],
    ['好友使用 Gmail 邮箱注册并填写您的福利码，好友得 2 天 VIP 时长、您得 1 天 VIP 时长，一直累加没有上限；',
      'Friends who sign up with Gmail email and enter your welfare code: your friend gets 2 days of VIP time and you get 1 day of VIP time, with no upper limit;'],
    ['1.5 天', '1.5 days'],
    ['所有线路都失败了:\n  - 节点连接失败: 连接超时，请重试或切换节点\n  - 线路授权失败，请稍后重试',
      'All lines failed:\n  - Node connection failed: The connection timed out; retry or switch nodes\n  - Line authorisation failed, please try again later'],
    ['东京 01', 'Tokyo 01'],
    ['香港HK2 电信专线', 'Hong Kong HK 2 Telecom Dedicated'],
    ['硅谷 VIP 即连', 'Silicon Valley VIP 即连'],
    ['No ideograph here', 'No ideograph here'],
    ['¥12.00', '¥12.00'],
  ];
  for (const [zh, en] of cases) assert.equal(translate(zh, 'en'), en, zh);
  // zh-CN is the source: nothing changes.
  for (const [zh] of cases) assert.equal(translate(zh, 'zh-CN'), zh);
});

test('Traditional Chinese: the phrase table first, then the character map', async () => {
  const { translate } = await mod('i18n.js');
  const { TW_CHARS } = await mod('i18n-tw.js');
  // Every entry maps one Simplified character to a different Traditional one.
  for (const [s, t] of Object.entries(TW_CHARS)) {
    assert.equal([...s].length, 1, s);
    assert.notEqual(s, t, s);
  }
  const cases = [
    ['网络加速', '網路加速'],
    ['允许访问本地网络', '允許訪問本地網路'],
    ['直接连接局域网设备（打印机、NAS 等），不经过加速器', '直接連接區域網路設備（印表機、NAS 等），不經過加速器'],
    ['登录账号，开启加速', '登入帳號，開啟加速'],
    ['复制', '複製'],
    ['智能路由', '智慧路由'],
    ['签到 +30 分钟', '簽到 +30 分鐘'],
    ['58s 后重发', '58s 後重發'],
    ['东京 优选', '東京 優選'],
    ['Zorvane', 'Zorvane'],
  ];
  for (const [zh, tw] of cases) assert.equal(translate(zh, 'zh-TW'), tw, zh);
});

// ---------- page helpers ----------
const waitPage = (name, timeout = 15000) => page.waitForFunction((n) => {
  const s = document.querySelector('.page.active');
  return s && s.getAttribute('data-page') === n;
}, name, { timeout });
const storage = (k) => page.evaluate((key) => localStorage.getItem(key), k);
const menuOpen = () => page.locator('#langList').isVisible();

// Texts that come from the service as they are (node names, release notes)
// are not the page's own: English only substitutes its place and line words.
const SERVICE = ['#nodeList .nrow .nm', '#pillLabel', '#updNotes',
  // the user centre's articles, tickets, invitees, orders and withdrawal remarks
  '.faq-t', '.faq-title', '#faqBody', '.tk-title', '.tk-content', '.tk-msg-c', '.inv-nm', '.ord-nm', '.wd-meta'];

// Every text node and translated attribute of the body, outside script,
// style and data-noi18n subtrees, as [where, text].
function collect(service) {
  const out = [];
  const where = (el) => {
    const p = [];
    for (let e = el; e && e !== document.body; e = e.parentElement) {
      p.unshift(e.id ? '#' + e.id : e.tagName.toLowerCase() + ':' + [...e.parentElement.children].indexOf(e));
      if (e.id) break;
    }
    return p.join('>');
  };
  const skip = (el) => el.closest('script, style, [data-noi18n]') || (service.length && el.closest(service.join(',')));
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.nodeType === 3) {
      if (!n.nodeValue.trim() || skip(n.parentElement)) continue;
      out.push([where(n.parentElement) + '/' + [...n.parentElement.childNodes].indexOf(n), n.nodeValue]);
    } else if (!skip(n)) {
      for (const a of ['placeholder', 'title', 'aria-label']) if (n.hasAttribute(a)) out.push([where(n) + '@' + a, n.getAttribute(a)]);
    }
  }
  return out;
}
const snapshot = (service = []) => page.evaluate(`(${collect})(${JSON.stringify(service)})`);

// Fails on any ideograph left in English, or any mapped Simplified
// character left in Traditional Chinese.
async function assertTranslated(lang, what) {
  assert.equal(await page.evaluate(() => document.documentElement.lang), lang, what);
  // The observer works after the script's own microtasks: let it run.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  const texts = await snapshot(lang === 'en' ? SERVICE : []);
  assert.ok(texts.length > 100, `${what}: the page has texts`);
  let bad;
  if (lang === 'en') bad = texts.filter(([, t]) => /[\u4e00-\u9fff]/.test(t));
  else {
    const { TW_CHARS } = await mod('i18n-tw.js');
    bad = texts.filter(([, t]) => [...t].some((c) => TW_CHARS[c]));
  }
  assert.deepEqual(bad, [], `${what} in ${lang}: untranslated texts`);
  const title = await page.title();
  assert.ok(!/[\u4e00-\u9fff]/.test(title) || lang !== 'en', title);
}

// ---------- the sign-in page's menu ----------
test('the language menu opens on click and closes on a choice, a click outside, focus leaving and Escape', async () => {
  await waitPage('login');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
  assert.equal(await menuOpen(), false);
  const box = await page.locator('#langBtn').boundingBox();
  assert.ok(box.x + box.width > 390 - 40 && box.y < 40, 'top right: ' + JSON.stringify(box));

  await page.click('#langBtn');
  assert.equal(await menuOpen(), true);
  assert.equal(await page.getAttribute('#langBtn', 'aria-expanded'), 'true');
  assert.deepEqual(await page.$$eval('#langList [data-lang]', (bs) => bs.map((b) => [b.dataset.lang, b.classList.contains('cur'), b.getAttribute('aria-checked')])),
    [['zh-CN', true, 'true'], ['zh-TW', false, 'false'], ['en', false, 'false']]);
  await page.click('#langBtn');
  assert.equal(await menuOpen(), false, 'a second click closes');

  await page.click('#langBtn');
  await page.mouse.click(10, 10);
  assert.equal(await menuOpen(), false, 'a click outside closes');

  await page.click('#langBtn');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.lang), 'zh-CN', 'the current choice has the focus');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.lang), 'zh-TW');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.lang), 'en', 'Up from the first wraps around');
  await page.keyboard.press('Escape');
  assert.equal(await menuOpen(), false, 'Escape closes');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'langBtn', 'Escape gives the focus back');

  await page.click('#langBtn');
  await page.focus('#loginEmail');
  assert.equal(await menuOpen(), false, 'focus leaving closes');

  await page.click('#langBtn');
  await page.click('#langList [data-lang="en"]');
  assert.equal(await menuOpen(), false, 'a choice closes');
  assert.equal(await storage('zv_lang'), 'en');
  assert.equal(await page.textContent('#loginBtn'), 'Sign in');
  assert.equal(await page.textContent('#langCur'), 'English');
  assert.equal(await page.getAttribute('#loginPass', 'placeholder'), 'Password');
  assert.equal(await page.getAttribute('#langBtn', 'aria-label'), 'Language');
  await page.click('#langBtn');
  assert.deepEqual(await page.$$eval('#langList .cur', (bs) => bs.map((b) => b.dataset.lang)), ['en'], 'the current language is marked');
  await page.click('#langList [data-lang="zh-CN"]');
  assert.equal(await storage('zv_lang'), null, 'Simplified Chinese is the default: nothing stored');
  assert.equal(await page.textContent('#loginBtn'), '登录');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
});

test('the sign-in pages in each language, and the stored language at start-up', async () => {
  // Sign-up rules with special mail domains give the register page its hints.
  await page.route('**/v1/acct/auth_config', (route) => route.fulfill({
    contentType: 'application/json',
    body: JSON.stringify({ ok: true, data: { email_verify: true, login_email_verify: true, special_domains: ['gmail.com', '163.com'], special_register_days: 3, special_invitee_days: 0.5 } }),
  }));
  try {
    for (const lang of ['en', 'zh-TW']) {
      await page.click('#langBtn');
      await page.click(`#langList [data-lang="${lang}"]`);
      await page.click('#loginBtn');  // empty fields: the form line speaks
      await page.waitForFunction(() => document.getElementById('loginMsg').textContent !== '');
      await assertTranslated(lang, 'sign-in page');
      await page.click('#toRegister');
      await waitPage('register');
      await page.waitForSelector('#regHints:not([hidden])');
      await page.click('#registerBtn');
      await page.waitForFunction(() => document.getElementById('regMsg').textContent !== '');
      await assertTranslated(lang, 'register page');
      await world.shot(page, `lang-register-${lang}.png`);
      await page.click('#page-register .back-link');
      await page.click('#toReset');
      await waitPage('reset');
      await page.click('#resetBtn');
      await assertTranslated(lang, 'reset page');
      await page.click('#page-reset .back-link');
      await waitPage('login');
    }
    assert.equal(await page.textContent('#regHints'), '使用 Gmail / 網易163 信箱註冊即送 3 天 VIP 時長，填好友福利碼則得 12 小時 VIP 時長');
    // A reload applies the stored language before the page shows.
    await page.reload();
    await waitPage('login');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-TW');
    assert.equal(await page.textContent('#loginBtn'), '登入');
    await world.shot(page, 'lang-login-zh-TW.png');
    await page.click('#langBtn');
    await page.click('#langList [data-lang="zh-CN"]');
  } finally {
    await page.unroute('**/v1/acct/auth_config');
  }
});

// ---------- signed in: every page and dialog ----------
async function signUp() {
  const r1 = await world.call('/v1/acct/send_register_captcha', { email });
  assert.equal(r1.ok, true, JSON.stringify(r1));
  const captcha = await world.captcha(email, 'register');
  const r2 = await world.call('/v1/acct/register', { email, password, captcha, invite_code: '' });
  assert.equal(r2.ok, true, JSON.stringify(r2));
  await world.backend('/sandbox/catalogue', { vmess_nodes: world.ep.vmess_nodes });
  await page.reload();
  await waitPage('home');
}
const nav = async (n) => { await page.evaluate((x) => document.querySelector(`#nav [data-nav="${x}"]`).click(), n); };
async function pickLang(lang) {
  await nav('user');
  await waitPage('user');
  await page.selectOption('#langSel', lang);
  await page.waitForFunction((l) => document.documentElement.lang === l, lang);
}
// Visits every page, panel and dialog, checking each in the language shown.
async function visitAll(lang) {
  await nav('home');
  await waitPage('home');
  await page.waitForFunction(() => !/--/.test(document.getElementById('acctExp').textContent));
  await assertTranslated(lang, 'home');
  await page.click('#nodePill');
  await page.waitForSelector('#chooser:not([hidden]) .cgroup-h');
  await assertTranslated(lang, 'chooser');
  await world.shot(page, `lang-chooser-${lang}.png`);
  await page.fill('#nodeSearch', 'zzzz');
  await page.waitForSelector('#nodeList .empty');
  await assertTranslated(lang, 'chooser without a match');
  await page.click('#chooserBack');
  await nav('shop');
  await waitPage('shop');
  await assertTranslated(lang, 'shop');
  await nav('user');
  await waitPage('user');
  await assertTranslated(lang, 'user centre');
  await world.shot(page, `lang-user-${lang}.png`);
  for (const panel of ['info', 'orders', 'passwd', 'share', 'faq', 'ticket']) {
    await page.click(`#page-user [data-panel="${panel}"]`);
    await waitPage('sub');
    await assertTranslated(lang, `panel ${panel}`);
    await page.click('#subBack');
    await waitPage('user');
  }
  // The update dialog, offered by the version record.
  await world.backend('/sandbox/version', { record: { version: '1.0.0', mac_version: 'v99.1', mac_download_url: 'https://dl.sandbox.test/z.dmg', release_notes: '修复若干问题', site_url: 'https://www.sandbox.test' } });
  await page.click('#updRow .grow');
  await page.waitForSelector('#updateDlg:not([hidden])');
  await assertTranslated(lang, 'update dialog');
  await world.shot(page, `lang-update-${lang}.png`);
  await page.click('#updLater');
  await world.backend('/sandbox/version', { record: { version: '0.0.0' } });
  // Routing settings and the administrator dialog.
  await nav('home');
  await waitPage('home');
  await page.click('#routeCard');
  await waitPage('routeset');
  await sleep(1000);  // the page's own status answer repaints the fields first
  await page.fill('#rsSocksPort', '999');
  await page.press('#rsSocksPort', 'Enter');
  await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
  await assertTranslated(lang, 'routing settings with a toast');
  await page.evaluate(() => { document.getElementById('adminDlg').hidden = false; });
  await assertTranslated(lang, 'administrator dialog');
  await world.shot(page, `lang-admin-${lang}.png`);
  await page.click('#adminCancel');
  await page.click('#page-routeset .back');
  await waitPage('home');
}

test('every page and dialog in English and in Traditional Chinese', async () => {
  await signUp();
  for (const lang of ['en', 'zh-TW']) {
    await pickLang(lang);
    assert.equal(await storage('zv_lang'), lang);
    await visitAll(lang);
  }
  await pickLang('zh-CN');
  assert.equal(await storage('zv_lang'), null);
});

test('switching to English and back restores every text, including those written while English showed', async () => {
  await pickLang('zh-CN');
  // Things settle: the header, the version label.
  await sleep(1500);
  const before = new Map(await snapshot());
  await page.selectOption('#langSel', 'en');
  await page.waitForFunction(() => document.documentElement.lang === 'en');
  // Written while English shows: a toast, and the chooser's list.
  await page.click('#updRow .grow');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'You have the latest version');
  await nav('home');
  await waitPage('home');
  await page.click('#nodePill');
  await page.waitForSelector('#chooser:not([hidden]) .cgroup-h');
  const heads = await page.$$eval('.cgroup-h span:last-child', (s) => s.map((e) => e.textContent));
  assert.ok(heads.length && heads.every((h) => / · \d+ nodes?$/.test(h)), heads.join('|'));
  await page.click('#chooserBack');
  await nav('user');
  await waitPage('user');
  await assertTranslated('en', 'before switching back');
  await page.selectOption('#langSel', 'zh-CN');
  await page.waitForFunction(() => document.documentElement.lang === 'zh-CN');
  assert.equal(await page.textContent('#toast'), '已是最新版本', 'the toast written in English is Simplified again');
  const heads2 = await page.$$eval('.cgroup-h span:last-child', (s) => s.map((e) => e.textContent));
  assert.ok(heads2.every((h) => / · \d+ 个节点$/.test(h)), heads2.join('|'));
  assert.ok(await page.$$eval('#nodeList .nm', (s) => s.some((e) => e.textContent === '智能线路')));
  const after = new Map(await snapshot());
  // The toast and the chooser's list were written anew meanwhile: checked above.
  const changed = [...before].filter(([k, v]) => !/^#(toast|nodeList)\b/.test(k) && /[\u4e00-\u9fff]/.test(v) && after.has(k) && after.get(k) !== v);
  assert.deepEqual(changed.map(([k, v]) => [k, v, after.get(k)]), [], 'texts not restored');
  const { EN } = await mod('i18n-en.js');
  const english = new Set(Object.values(EN).map((s) => s.trim()));
  const left = [...after].filter(([, v]) => english.has(v.trim()));
  assert.deepEqual(left, [], 'English left after switching back');
  assert.equal(await page.title(), 'Zorvane');
});

test('no script error while switching languages', () => {
  assert.deepEqual(world.pageErrors || [], []);
});
