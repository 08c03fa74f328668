// The user-centre panels: menu and rebate switch, panel page mechanics,
// paged lists, information, password, orders, invitations, invitees,
// withdrawal, FAQ with its sanitiser, tickets, and the panels in English and
// Traditional Chinese, in a 390 x 645 headless Chromium against the real
// client and the sandbox.
//
//   node uc_test.js <zorvane-client> <zv-sandbox> <screenshot folder>
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { World, waitFor, sleep } = require('./harness');

const [clientBin, sandboxBin, outDir] = process.argv.slice(2);
if (!clientBin || !sandboxBin || !outDir) {
  console.error('usage: node uc_test.js <zorvane-client> <zv-sandbox> <screenshot folder>');
  process.exit(2);
}

const world = new World({ client: clientBin, sandbox: sandboxBin, outDir });
let page;
const requests = [];

before(async () => {
  await world.start();
  page = await world.newPage();
  await world.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: world.url.replace(/\/$/, '') });
  page.on('request', (r) => {
    const u = new URL(r.url());
    requests.push({ method: r.method(), path: u.pathname, query: u.searchParams, body: r.postData() });
  });
  // The system confirmation of a withdrawal: the test answers it.
  page.on('dialog', (d) => { dialogs.push(d.message()); d[confirmAnswer ? 'accept' : 'dismiss']().catch(() => {}); });
  const r = await world.call('/v1/acct/login', demo());
  assert.equal(r.ok, true, JSON.stringify(r));
  await page.reload();
  await waitPage('home');
});

after(async () => {
  if (world.pageErrors && world.pageErrors.length) console.error('page errors:\n' + world.pageErrors.join('\n'));
  await world.close();
});

// ---------- helpers ----------
const dialogs = [];
let confirmAnswer = true;
const demo = () => ({ email: world.ep.demo_email, password: world.ep.demo_password });
const since = () => requests.length;
const sentSince = (mark, p) => requests.slice(mark).filter((r) => r.path === p);
const waitPage = (name, timeout = 15000) => page.waitForFunction((n) => {
  const s = document.querySelector('.page.active');
  return s && s.getAttribute('data-page') === n;
}, name, { timeout });
const waitToast = (want, timeout = 8000) => page.waitForFunction((w) => {
  const t = document.getElementById('toast');
  return t.classList.contains('show') && t.textContent === w;
}, want, { timeout });
const textOf = (sel) => page.locator(sel).first().textContent();
const waitText = (sel, want, timeout = 8000) => page.waitForFunction(([s, w]) => {
  const e = document.querySelector(s);
  return !!e && (w instanceof RegExp ? false : e.textContent === w);
}, [sel, want], { timeout });
const waitMatch = (sel, src, timeout = 8000) => page.waitForFunction(([s, re]) => {
  const e = document.querySelector(s);
  return !!e && new RegExp(re).test(e.textContent);
}, [sel, src], { timeout });
const nav = (n) => page.evaluate((x) => document.querySelector(`#nav [data-nav="${x}"]`).click(), n);
async function panel(name) {
  if (await page.evaluate(() => document.querySelector('.page.active').dataset.page) !== 'user') {
    await nav('user');
    await waitPage('user');
  }
  await page.click(`#page-user [data-panel="${name}"]`);
  await waitPage('sub');
}
// A control answer the test gives instead of the core, per path.
async function fake(pathGlob, answer) {
  await page.unroute(pathGlob);
  await page.route(pathGlob, (route) => {
    const u = new URL(route.request().url());
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer(u.searchParams, route.request())) }).catch(() => {});
  });
}
const ok = (data) => ({ ok: true, code: 200, msg: 'ok', data });
async function shop(body) {
  const r = await world.backend('/sandbox/shop', { email: demo().email, ...body });
  assert.equal(r.code, 200, JSON.stringify(r));
  return r;
}
async function received(p) {
  const r = await fetch(`${world.backendBase}/sandbox/received?path=${encodeURIComponent(p)}`);
  return r.json();
}
// The refresh button, once a spin still running has ended.
async function refresh() {
  await page.waitForFunction(() => !document.getElementById('subRefresh').classList.contains('spin'));
  await page.click('#subRefresh');
}

// ---------- the sanitiser ----------
test('the article sanitiser keeps formatting, safe images and links, and drops the rest', async () => {
  const cases = [
    ['<p>Hi <b>bold</b> <i>it</i></p>', '<p>Hi <b>bold</b> <i>it</i></p>'],
    ['<script>window.__x=1</script><p>a</p>', '<p>a</p>'],
    ['<img src="x" onerror="window.__x=2">', ''],
    ['<img src="https://img.example.invalid/a.png" onerror="window.__x=2" alt="a">', '<img src="https://img.example.invalid/a.png" alt="a">'],
    ['<img src="data:image/png;base64,iVBORw0KGgo=">', '<img src="data:image/png;base64,iVBORw0KGgo=">'],
    ['<img src="data:text/html;base64,PHNjcmlwdD4=">', ''],
    ['<a href="javascript:alert(1)">x</a>', '<a>x</a>'],
    ['<a href=" JaVaScRiPt:alert(1)">x</a>', '<a>x</a>'],
    ['<a href="java&#x09;script:alert(1)">x</a>', '<a>x</a>'],
    ['<a href="https://example.invalid/x" onclick="f()">go</a>', '<a href="https://example.invalid/x" target="_blank" rel="noopener noreferrer">go</a>'],
    ['<a href="/relative">r</a>', '<a>r</a>'],
    ['<iframe src="https://evil.invalid/"></iframe><p>b</p>', '<p>b</p>'],
    ['<style>body{display:none}</style><p>c</p>', '<p>c</p>'],
    ['<object data="x.swf"></object><embed src="y">', ''],
    ['<div><section><p onmouseover="f()">deep <svg><script>1</script></svg><u>u</u></p></section></div>',
      '<div><p>deep <u>u</u></p></div>'],
    ['<form action="https://evil.invalid"><input name="p"><p>in form</p></form>', ''],
    ['<span style="color: red; background-image: url(javascript:x)">c</span>', '<span style="color: red">c</span>'],
    ['<p>1 &lt; 2 &amp; <br>x</p>', '<p>1 &lt; 2 &amp; <br>x</p>'],
    ['plain text', 'plain text'],
  ];
  const got = await page.evaluate(async (cs) => {
    const { sanitizeHtml } = await import('/js/uc-faq.js');
    window.__x = 0;
    return cs.map(([html]) => {
      const d = document.createElement('div');
      d.appendChild(sanitizeHtml(html));
      return d.innerHTML;
    });
  }, cases);
  await sleep(200);
  cases.forEach(([html, want], i) => assert.equal(got[i], want, html));
  assert.equal(await page.evaluate(() => window.__x), 0, 'nothing of the article ran');
});

// ---------- password ----------
test('the password form checks its fields in order before asking the core', async () => {
  await panel('passwd');
  assert.equal(await textOf('#subTitle'), '修改密码');
  const cases = [
    [['', '', ''], '请输入原密码'],
    [['', 'abcdef', 'abcdef'], '请输入原密码'],
    [['old123', '12345', '12345'], '新密码至少 6 位'],
    [['old123', '', 'x'], '新密码至少 6 位'],
    [['old123', 'old123', 'old123'], '新密码不能与原密码相同'],
    [['old123', 'new123', 'new124'], '两次输入的新密码不一致'],
    [['old123', 'new1234', ''], '两次输入的新密码不一致'],
  ];
  const mark = since();
  for (const [[a, b, c], want] of cases) {
    await page.fill('#pwOld', a);
    await page.fill('#pwNew', b);
    await page.fill('#pwAgain', c);
    await page.click('#pwSave');
    assert.equal(await textOf('#pwMsg'), want, JSON.stringify([a, b, c]));
  }
  assert.equal(sentSince(mark, '/v1/acct/password').length, 0, 'no check failure reaches the core');
  // A wrong current password: the service's message in the line.
  await page.fill('#pwOld', 'not-the-password');
  await page.fill('#pwNew', 'abcdef1');
  await page.fill('#pwAgain', 'abcdef1');
  await page.press('#pwAgain', 'Enter');
  await page.waitForFunction(() => document.getElementById('pwMsg').textContent !== '两次输入的新密码不一致' && document.getElementById('pwMsg').textContent !== '');
  assert.equal(sentSince(mark, '/v1/acct/password').length, 1, 'Enter submits');
  assert.equal(await page.evaluate(() => document.querySelector('.page.active').dataset.page), 'sub');
  await page.click('#subBack');
  await waitPage('user');
});

// ---------- orders ----------
// Orders of a fake history of n rows, answered in the batches asked for.
function orderRows(n) {
  return Array.from({ length: n }, (_, i) => ({
    order_no: 'ZV' + String(100000 + i), name: i % 7 ? '月卡' : '', amount: (30 + i % 5).toFixed(2),
    pay_type: (i % 8) + 1, pay_time: i % 9 ? '2026-11-' + String(1 + i % 28).padStart(2, '0') + ' 10:00:00' : '',
  }));
}
async function fakeOrders(n) {
  const rows = orderRows(n);
  const asked = [];
  await fake('**/v1/acct/records?*', (q) => {
    if (q.get('kind') !== 'orders') return { ok: false, msg: 'unexpected' };
    const page = Number(q.get('page')), size = Number(q.get('size'));
    asked.push([page, size]);
    return ok({ list: rows.slice((page - 1) * size, page * size), total: n, page, size });
  });
  return asked;
}
const pagerText = () => page.evaluate(() => {
  const p = document.getElementById('ordPager');
  return p && p.isConnected && !p.hidden ? p.querySelector('.pg-at').textContent : '';
});
const shownCards = () => page.$$eval('.ord-card', (cs) => cs.filter((c) => !c.hidden).map((c) => c.querySelector('.ord-no .ord-v').textContent));

test('orders: 120 load as 50, 50 and 20 while paging past the loaded cards, "+" until the last batch', async () => {
  const asked = await fakeOrders(120);
  await panel('orders');
  await waitText('#subCount', '共 120 笔订单');
  assert.deepEqual(asked, [[1, 50]]);
  assert.equal(await page.locator('#subRefresh').isVisible(), true, 'orders have a refresh button');
  const first = await shownCards();
  assert.ok(first.length >= 1 && first.length < 50, `a screen page holds a few cards: ${first.length}`);
  assert.equal(first[0], 'ZV100000');
  // The cards of a page fit above the pager: nothing scrolls.
  const fit = await page.evaluate(() => {
    const cards = [...document.querySelectorAll('.ord-card')].filter((c) => !c.hidden);
    const last = cards[cards.length - 1].getBoundingClientRect(), pager = document.getElementById('ordPager').getBoundingClientRect();
    const app = document.getElementById('app').getBoundingClientRect();
    return { lastBottom: last.bottom, pagerTop: pager.top, pagerBottom: pager.bottom, appBottom: app.bottom };
  });
  assert.ok(fit.lastBottom <= fit.pagerTop && fit.pagerBottom <= fit.appBottom, JSON.stringify(fit));
  let txt = await pagerText();
  assert.match(txt, /^1 \/ \d+\+$/, txt);
  const perPage = first.length;
  // The pay-type labels, a missing name and a missing pay time.
  const labels = await page.$$eval('.ord-card', (cs) => cs.slice(0, 9).map((c) => [c.querySelector('.ord-nm').textContent, [...c.querySelectorAll('.ord-row')].map((r) => r.lastChild.textContent)]));
  assert.deepEqual(labels.map((l) => l[1][3]), ['USDT支付', '支付宝', '银联', '余额支付', '系统充值', '微信支付', '其他', '其他', 'USDT支付']);
  assert.equal(labels[0][0], 'VIP会员');
  assert.equal(labels[1][0], '月卡');
  assert.equal(labels[0][1][2], '--', 'no pay time shows --');
  // Copy an order number.
  await page.click('.ord-card:not([hidden]) .ord-no');
  await waitToast('订单号已复制');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'ZV100000');

  // Page forward to the last loaded card, then past it.
  const seen = new Set(first);
  let flips = 0, lastWheel = 0;
  while (asked.length < 3 || (await pagerText()).endsWith('+')) {
    const before = await pagerText();
    if (flips % 3 === 0) await page.click('#ordPager .pg-btn:last-child');
    else if (flips % 3 === 1) await page.keyboard.press('ArrowRight');
    else {
      await sleep(Math.max(0, lastWheel + 360 - Date.now()));  // one wheel page per 350 ms
      await page.mouse.move(200, 300);
      await page.mouse.wheel(0, 120);
      lastWheel = Date.now();
    }
    await page.waitForFunction((b) => {
      const p = document.getElementById('ordPager');
      return p.querySelector('.pg-at').textContent !== b;
    }, before);
    (await shownCards()).forEach((c) => seen.add(c));
    flips++;
    assert.ok(flips < 80, 'paging ends');
  }
  assert.deepEqual(asked, [[1, 50], [2, 50], [3, 50]], 'batches of 50, one at a time, in order');
  txt = await pagerText();
  assert.match(txt, /^\d+ \/ \d+$/, 'no "+" once everything is in: ' + txt);
  // Through to the last page: every order was shown once the list ended.
  for (;;) {
    const [cur, all] = (await pagerText()).split(' / ').map(Number);
    if (cur === all) break;
    await page.keyboard.press('PageDown');
    await page.waitForFunction((c) => document.querySelector('#ordPager .pg-at').textContent.startsWith(String(c + 1) + ' '), cur);
    (await shownCards()).forEach((c) => seen.add(c));
  }
  assert.equal(seen.size, 120);
  assert.equal(await page.locator('#ordPager .pg-btn:last-child').isDisabled(), true, '"下一页" is disabled at the end');
  assert.equal(asked.length, 3, 'nothing more is asked at the end');
  // Back one page with the key of the other direction; keys in a text field do nothing.
  const end = await pagerText();
  await page.keyboard.press('PageUp');
  await page.waitForFunction((e) => document.querySelector('#ordPager .pg-at').textContent !== e, end);
  // Two wheel steps in quick succession flip one page; a small step none.
  await sleep(400);
  const w0 = Number((await pagerText()).split(' / ')[0]);
  await page.mouse.wheel(0, -4);
  await sleep(50);
  assert.equal(Number((await pagerText()).split(' / ')[0]), w0, 'a wheel step under 8 units does nothing');
  await page.mouse.wheel(0, -120);
  await page.mouse.wheel(0, -120);
  await sleep(150);
  assert.equal(Number((await pagerText()).split(' / ')[0]), w0 - 1, 'one page per 350 ms');
  assert.ok(perPage > 0);
  await world.shot(page, 'uc-orders.png');
  await page.unroute('**/v1/acct/records?*');
});

test('orders: an empty history, and a failure that mentions signing in returns to sign-in', async () => {
  await fakeOrders(0);
  await panel('orders');
  await page.waitForSelector('.ord-empty');
  assert.equal(await textOf('.ord-empty-t'), '暂无订单');
  assert.equal(await textOf('.ord-empty-d'), '购买 VIP 后，订单会显示在这里');
  assert.equal(await textOf('#subCount'), '');
  await page.click('.ord-empty .btn-primary');
  await waitPage('shop');
  await fake('**/v1/acct/records?*', () => ({ ok: false, code: 401, msg: '请先登录后再查看' }));
  await panel('orders');
  await waitText('#subBody .empty', '请先登录后再查看');
  const t0 = Date.now();
  await waitPage('login', 5000);
  assert.ok(Date.now() - t0 > 800, 'after a moment');
  await page.unroute('**/v1/acct/records?*');
  await page.goto(world.url);
  await waitPage('home');
});

// ---------- paged lists ----------
test('a paged list: pager at the ends, the latest answer wins, and page 3 of a list that shrank to 12 loads page 2', async () => {
  let total = 30;
  const asked = [];
  let hold = null;  // a page whose answer the test delays
  const tickets = (page, n) => Array.from({ length: n }, (_, i) => ({ id: page * 100 + i, title: `工单 ${page}-${i}`, content: '内容内容内容', status: 0, created_at: '2026-12-01 10:00:00' }));
  await page.route('**/v1/acct/tickets?*', async (route) => {
    const q = new URL(route.request().url()).searchParams;
    const p = Number(q.get('page')), size = Number(q.get('size'));
    asked.push([p, size]);
    if (hold === p) await sleep(1500);
    const pages = Math.ceil(total / size);
    const n = p < pages ? size : p === pages ? total - (pages - 1) * size : 0;
    await route.fulfill({ contentType: 'application/json', body: JSON.stringify(ok({ list: tickets(p, n), total, page: p, size })) }).catch(() => {});
  });
  await panel('ticket');
  assert.equal(await page.locator('#subTicketsLink').isVisible(), true, 'the tickets link shows on the new-ticket panel');
  assert.equal(await page.locator('#subRefresh').isVisible(), false);
  await page.click('#subTicketsLink');
  await waitText('#subCount', '共 30 条');
  const at = () => page.evaluate(() => { const p = document.querySelector('#subBody .pager'); return p.hidden ? '' : p.querySelector('.pg-at').textContent; });
  const btns = () => page.$$eval('#subBody .pager .pg-btn', (b) => b.map((x) => x.disabled));
  assert.equal(await at(), '1 / 3');
  assert.deepEqual(await btns(), [true, false], '"上一页" disabled on the first page');
  assert.equal((await page.$$('.tk-item')).length, 10);
  // A slow answer for page 2 overtaken by later requests: it is dropped.
  hold = 2;
  await page.click('#subBody .pager .pg-btn:last-child');
  await sleep(100);
  hold = null;
  await page.click('#subBody .pager .pg-btn:last-child');
  await page.waitForFunction(() => document.querySelector('#subBody .pager .pg-at').textContent === '2 / 3');
  await page.click('#subBody .pager .pg-btn:last-child');
  await page.waitForFunction(() => document.querySelector('#subBody .pager .pg-at').textContent === '3 / 3');
  await sleep(1700);
  assert.equal(await at(), '3 / 3', 'the late answer of page 2 is dropped');
  assert.equal(await page.textContent('.tk-item .tk-title'), '工单 3-0');
  assert.deepEqual(await btns(), [false, true], '"下一页" disabled on the last page');
  // The list shrinks to 12 under page 3: a reload of the page asks page 3, then page 2.
  total = 12;
  const mark = asked.length;
  await page.click('#subRefresh');
  await page.waitForFunction(() => document.querySelector('#subBody .pager .pg-at').textContent === '2 / 2');
  assert.deepEqual(asked.slice(mark), [[3, 10], [2, 10]]);
  assert.equal(await textOf('#subCount'), '共 12 条');
  assert.equal((await page.$$('.tk-item')).length, 2);
  await waitToast('已刷新');
  // One page: no pager.
  total = 4;
  await page.click('#subRefresh');
  await page.waitForFunction(() => document.querySelector('#subBody .pager').hidden);
  assert.equal(await textOf('#subCount'), '共 4 条');
  await page.unroute('**/v1/acct/tickets?*');
  // Back from the ticket list goes to the new-ticket panel, from there to the menu.
  await page.click('#subBack');
  await page.waitForFunction(() => document.getElementById('subTitle').textContent === '提交工单');
  await page.click('#subBack');
  await waitPage('user');
});

test('the refresh button spins at least 0.6 s and toasts "已刷新"', async () => {
  await fake('**/v1/acct/articles', () => ok([{ id: 1, title: 'A' }]));
  await panel('faq');
  await page.waitForSelector('.faq-item');
  await page.waitForFunction(() => !document.getElementById('toast').classList.contains('show'), null, { timeout: 4000 });
  const t0 = Date.now();
  await page.click('#subRefresh');
  assert.equal(await page.evaluate(() => document.getElementById('subRefresh').classList.contains('spin')), true);
  await waitToast('已刷新');
  assert.ok(Date.now() - t0 >= 550, 'spun ' + (Date.now() - t0) + ' ms');
  assert.equal(await page.evaluate(() => document.getElementById('subRefresh').classList.contains('spin')), false);
  await page.unroute('**/v1/acct/articles');
  await page.click('#subBack');
  await waitPage('user');
});

// ---------- invitations ----------
const SITE = () => world.url.replace(/\/$/, '');
const shareCases = () => [
  { what: 'defaults: one day each, 30% rebates',
    data: { code: 'AB12', invited_count: 3, rebate_total: '12.00', balance: '5.00', share_url: 'https://z.test/' },
    text: '我正在使用Zorvane，官网 https://z.test/?code=AB12，注册时填写我的福利码 AB12，双方各得 1 天 VIP 时长，畅连专线，解锁全球网络。',
    rules: ['邀请好友注册时填写您的福利码，双方各得 1 天 VIP 时长，一直累加没有上限；', '好友每次充值，您将获得充值金额 30% 的返利金额；', '返利金额可直接购买 VIP 会员；', '返利余额长期有效，永不过期。'],
    more: '查看邀请记录（3）', count: '3 人 ›' },
  { what: 'special domains, both sides the same',
    data: { code: 'AB12', invited_count: 0, bonus_days: 1, rebate_rate: 20, special_domains: ['gmail.com', 'qq.com'], special_invitee_days: 2, special_inviter_days: 2, share_url: 'https://z.test/' },
    text: '我正在使用Zorvane，官网 https://z.test/?code=AB12，注册时填写我的福利码 AB12，Gmail / QQ 邮箱注册各得 2 天 VIP 时长，畅连专线，解锁全球网络。',
    rules: ['邀请好友注册时填写您的福利码，双方各得 1 天 VIP 时长，一直累加没有上限；', '好友使用 Gmail / QQ 邮箱注册并填写您的福利码，双方各得 2 天 VIP 时长，一直累加没有上限；',
      '好友每次充值，您将获得充值金额 20% 的返利金额；', '返利金额可直接购买 VIP 会员；', '返利余额长期有效，永不过期。'],
    more: '查看邀请记录', count: '0 人 ›' },
  { what: 'special domain, different days, a purchase reward, no plain bonus, no rebate',
    data: { code: 'C D', bonus_days: 0, rebate_rate: 0, buy_reward_rate: 33.33, special_domains: ['foo.test'], special_invitee_days: 0.5, special_inviter_days: 1, share_url: 'https://z.test/r?x=1' },
    text: '我正在使用Zorvane，官网 https://z.test/r?x=1&code=C%20D，注册时填写我的福利码 C D，foo.test 邮箱注册即得 12 小时 VIP 时长，畅连专线，解锁全球网络。',
    rules: ['好友使用 foo.test 邮箱注册并填写您的福利码，好友得 12 小时 VIP 时长、您得 1 天 VIP 时长，一直累加没有上限；',
      '好友每次购买 VIP，您获得所购时长 三分之一 的 VIP 时长（如买 1 个月送 10 天）；'],
    more: '查看邀请记录', count: '0 人 ›' },
  { what: 'special days falling back to the common value, equal to the bonus: no special rule',
    data: { code: 'Q', bonus_days: 1, special_domains: ['gmail.com'], special_bonus_days: 1, buy_reward_rate: 12, rebate_rate: 'x' },
    text: '我正在使用Zorvane，官网 ' + SITE() + '?code=Q，注册时填写我的福利码 Q，Gmail 邮箱注册各得 1 天 VIP 时长，畅连专线，解锁全球网络。',
    rules: ['邀请好友注册时填写您的福利码，双方各得 1 天 VIP 时长，一直累加没有上限；', '好友每次购买 VIP，您获得所购时长 12% 的 VIP 时长（如买 1 个月送 3.6 天）；',
      '好友每次充值，您将获得充值金额 30% 的返利金额；', '返利金额可直接购买 VIP 会员；', '返利余额长期有效，永不过期。'],
    more: '查看邀请记录', count: '0 人 ›' },
  { what: 'no code, no bonus',
    data: { bonus_days: 0, rebate_rate: 0, buy_reward_rate: 50 },
    text: '我正在使用Zorvane，官网 ' + SITE() + '，注册时填写我的福利码 ，畅连专线，解锁全球网络。',
    rules: ['好友每次购买 VIP，您获得所购时长 二分之一 的 VIP 时长（如买 1 个月送 15 天）；'],
    more: '查看邀请记录', count: '0 人 ›' },
];
const shareView = () => page.evaluate(() => ({
  text: document.getElementById('shText').textContent,
  rules: [...document.querySelectorAll('#shRules li')].map((l) => l.textContent),
  more: document.getElementById('shMore').textContent,
  count: document.getElementById('shInvitees').textContent,
  code: document.querySelector('.sh-val').textContent,
  rebate: [...document.querySelectorAll('.sh-rebate')].map((e) => e.textContent),
}));

test('invitations: share text, bonus and rules for each kind of terms', async () => {
  let data;
  await fake('**/v1/acct/invite', () => ok(data));
  for (const c of shareCases()) {
    data = c.data;
    await panel('share');
    await page.waitForFunction((t) => document.getElementById('shText') && document.getElementById('shText').textContent === t, c.text, { timeout: 5000 })
      .catch(() => {});
    const v = await shareView();
    assert.equal(v.text, c.text, c.what);
    assert.deepEqual(v.rules, c.rules, c.what);
    assert.equal(v.more, c.more, c.what);
    assert.equal(v.count, c.count, c.what);
    assert.equal(v.code, c.data.code || '--', c.what);
    await page.click('#subBack');
  }
  // The first case's totals, and copying.
  data = shareCases()[0].data;
  await panel('share');
  await page.waitForFunction(() => document.querySelector('.sh-val').textContent === 'AB12');
  assert.deepEqual((await shareView()).rebate, ['累计返利：¥12.00', '返利余额 ¥5.00']);
  await page.click('#shCopyCode');
  await waitToast('福利码已复制');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'AB12');
  await page.click('#shCopyAll');
  await waitToast('已复制全文');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), shareCases()[0].text);
  await world.shot(page, 'uc-share.png');
  // Where the clipboard is refused, the system copy command.
  await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error('denied')); });
  await page.click('#shCopyCode');
  await waitToast('福利码已复制');
  await page.click('#subBack');
  await page.unroute('**/v1/acct/invite');
});

test('the rebate switch: off hides the withdrawal entry, the rebate totals and the rebate rules', async () => {
  let rebateField = 0, inviteRebate = 1;
  await page.route('**/v1/acct/me', async (route) => {
    const r = await route.fetch();
    const j = await r.json();
    if (j.data && j.data.user) {
      if (rebateField == null) delete j.data.user.rebate_enabled; else j.data.user.rebate_enabled = rebateField;
    }
    await route.fulfill({ response: r, body: JSON.stringify(j) }).catch(() => {});
  });
  await fake('**/v1/acct/invite', () => ok({ ...shareCases()[0].data, rebate_enabled: inviteRebate }));
  const cases = [
    { account: 0, invite: 1, on: false, what: 'the account says off' },
    { account: 1, invite: 0, on: true, what: 'the account says on' },
    { account: null, invite: 0, on: false, what: 'no account field: the invitation data says off' },
    { account: null, invite: 1, on: true, what: 'no account field: the invitation data says on' },
  ];
  for (const c of cases) {
    rebateField = c.account; inviteRebate = c.invite;
    await page.goto(world.url);
    await waitPage('home');
    await panel('share');
    await page.waitForFunction(() => document.querySelector('.sh-val').textContent === 'AB12');
    await sleep(100);
    const v = await shareView();
    assert.equal(v.rebate.length, c.on ? 2 : 0, c.what + ': totals');
    assert.equal(v.rules.some((r) => r.includes('返利')), c.on, c.what + ': rebate rules');
    await page.click('#subBack');
    await waitPage('user');
    assert.equal(await page.locator('#ucWithdrawItem').isVisible(), c.on, c.what + ': withdrawal entry');
  }
  await page.unroute('**/v1/acct/me');
  await page.unroute('**/v1/acct/invite');
  await page.goto(world.url);
  await waitPage('home');
});

// ---------- withdrawal ----------
const ADDR = 'TXYZabcdefghijkmnopqrstuvwxyz12345';  // T and 33 Base58 characters
test('withdrawal: summary, rules, the address and amount checks, the fee line and the apply rule', async () => {
  assert.equal(ADDR.length, 34);
  let wd = { balance: '88.50', frozen: '10.00', min_amount: '10.00', enabled: 1, fee_rate: 2, address: '', pending: 0 };
  await fake('**/v1/acct/withdraw', () => ok(wd));
  await fake('**/v1/acct/records?*', (q) => ok({ list: q.get('kind') === 'withdraw' ? [
    { amount: '20.00', fee: '0.40', created_at: '2026-12-01 10:00:00', remark: '', status: 0 },
    { amount: '15.00', fee: '0', created_at: '2026-11-01 10:00:00', remark: '已打款到账', status: 1 },
    { amount: '12.00', fee: '0.24', created_at: '2026-10-01 10:00:00', remark: '地址错误', status: 2 },
  ] : [], total: 3, page: 1, size: 10 }));
  const mark = since();
  await panel('withdraw');
  await waitText('#wdBal', '¥88.50');
  assert.equal(await textOf('#wdFrozen'), '¥10.00');
  assert.equal(await textOf('#wdMin'), '¥10.00');
  assert.equal(await textOf('#wdDesc'), '提现打款到你的 USDT(TRC20) 收款地址，仅支持 TRC20（波场）网络。');
  assert.deepEqual(await page.$$eval('#wdRules li', (l) => l.map((x) => x.textContent)), [
    '单次提现不能低于 ¥10.00', '提现手续费：每次 2%，从提现金额里扣', '审核通过后，由财务人员换算成 USDT 打款到你的收款地址', '提现进度可在下方「提现记录」查看']);
  assert.equal(await textOf('#wdAddrLabel'), '未设置 · 提现前需先填写');
  assert.equal(await page.getAttribute('#wdAmount', 'placeholder'), '可提现 ¥88.50');
  await page.waitForSelector('.wd-row');
  assert.deepEqual(await page.$$eval('.wd-row', (rs) => rs.map((r) => [r.querySelector('.wd-amt').textContent, (r.querySelector('.wd-rfee') || {}).textContent || '', r.querySelector('.wd-meta').textContent, r.querySelector('.tag').textContent])), [
    ['¥20.00', '手续费 ¥0.40', '2026-12-01 10:00:00', '审核中'],
    ['¥15.00', '', '2026-11-01 10:00:00 · 已打款到账', '已打款'],
    ['¥12.00', '手续费 ¥0.24', '2026-10-01 10:00:00 · 地址错误', '已驳回']]);
  assert.equal(await page.locator('#wdApply').isDisabled(), true, 'no address: apply disabled');
  // Without an address no fee line.
  await page.fill('#wdAmount', '50');
  assert.equal(await textOf('#wdFee'), '');
  // Address checks.
  const addrCases = [
    ['', 'pw', '请填写正确的 TRC20 地址（T 开头，34 位）'],
    ['TXYZabcdefghijkmnopqrstuvwxyz1234', 'pw', '请填写正确的 TRC20 地址（T 开头，34 位）'],       // 33
    ['TXYZabcdefghijkmnopqrstuvwxyz123456', 'pw', '请填写正确的 TRC20 地址（T 开头，34 位）'],     // 35
    ['AXYZabcdefghijkmnopqrstuvwxyz12345', 'pw', '请填写正确的 TRC20 地址（T 开头，34 位）'],      // not T
    ['TXYZabcdefghijkmnopqrstuvwxyz12340', 'pw', '请填写正确的 TRC20 地址（T 开头，34 位）'],      // digit zero
    ['TXYZabcdefghijkmnOpqrstuvwxyz12345', 'pw', '请填写正确的 TRC20 地址（T 开头，34 位）'],      // O
    ['TXYZabcdefghIjkmnopqrstuvwxyz12345', 'pw', '请填写正确的 TRC20 地址（T 开头，34 位）'],      // I
    ['TXYZabcdefghijklmnopqrstuvwxyz1234', 'pw', '请填写正确的 TRC20 地址（T 开头，34 位）'],      // l
    ['TXYZabcdefghijkmnopqrstuvwxyz1234-', 'pw', '请填写正确的 TRC20 地址（T 开头，34 位）'],
    [ADDR, '', '请输入登录密码'],
  ];
  for (const [a, p, want] of addrCases) {
    await page.fill('#wdAddr', a);
    await page.fill('#wdPass', p);
    await page.click('#wdSave');
    assert.equal(await textOf('#wdAddrMsg'), want, a);
  }
  assert.equal(sentSince(mark, '/v1/acct/withdraw_address').length, 0, 'no check failure reaches the core');
  // With an address saved: the fee line, the amount checks and the confirmation.
  wd = { ...wd, address: ADDR };
  await refresh();
  await waitText('#wdAddrLabel', ADDR);
  assert.equal(await page.inputValue('#wdAddr'), ADDR, 'the field is prefilled with the saved address');
  assert.equal(await page.locator('#wdApply').isDisabled(), false);
  const feeCases = [['12.5', '本次手续费 ¥0.25'], ['100', '本次手续费 ¥2.00'], ['0', ''], ['abc', ''], ['0.1', '本次手续费 ¥0.00']];
  for (const [amt, want] of feeCases) {
    await page.fill('#wdAmount', amt);
    assert.equal(await textOf('#wdFee'), want, amt);
  }
  await page.click('#wdAll');
  assert.equal(await page.inputValue('#wdAmount'), '88.50', '"全部" fills in the balance');
  const amountCases = ['12.345', '1.', '.5', '-3', '0', '0.00', '1e3', '12,5', ''];
  const dialogsBefore = dialogs.length;
  for (const a of amountCases) {
    await page.fill('#wdAmount', a);
    await page.click('#wdApply');
    assert.equal(await textOf('#wdApplyMsg'), '请输入正确的金额（最多两位小数）', JSON.stringify(a));
  }
  assert.equal(dialogs.length, dialogsBefore, 'no confirmation for a malformed amount');
  // A refused confirmation sends nothing.
  confirmAnswer = false;
  await page.fill('#wdAmount', '12.5');
  await page.click('#wdApply');
  await waitFor('the confirmation', () => dialogs.length > dialogsBefore);
  assert.equal(dialogs[dialogs.length - 1], `确认提现 ¥12.5 到 ${ADDR}？审核期间这笔金额会被冻结。`);
  confirmAnswer = true;
  await sleep(200);
  assert.equal(sentSince(mark, '/v1/acct/withdraw_apply').length, 0);
  // Pending: the fee line says so and apply is disabled; closed withdrawals too.
  wd = { ...wd, pending: 1 };
  await refresh();
  await waitText('#wdFee', '有一笔正在审核');
  assert.equal(await page.locator('#wdApply').isDisabled(), true);
  wd = { ...wd, pending: 0, enabled: 0, fee_rate: 0 };
  await refresh();
  await waitMatch('#wdDesc', '提现暂未开放。$');
  assert.equal(await page.locator('#wdApply').isDisabled(), true);
  assert.equal((await page.$$eval('#wdRules li', (l) => l.map((x) => x.textContent)))[1], '提现不收手续费');
  await page.unroute('**/v1/acct/withdraw');
  await page.unroute('**/v1/acct/records?*');
  await page.click('#subBack');
  await waitPage('user');
});

// ---------- information ----------
const serviceTime = (ms) => new Date(ms + 8 * 3600e3).toISOString().slice(0, 19).replace('T', ' ');
test('information: type, name, e-mail and expiry with "（已过期）" once passed; the expiry opens the shop', async () => {
  const cases = [
    { q: { vip: 0, has_time: 1, expire_time: serviceTime(Date.now() - 3600e3) }, type: '普通用户', label: '到期时间', expired: true },
    { q: { vip: 0, has_time: 1, expire_time: serviceTime(Date.now() + 86400e3) }, type: '普通用户', label: '到期时间', expired: false },
  ];
  for (const c of cases) {
    const qs = new URLSearchParams({ email: demo().email, ...c.q }).toString();
    assert.equal((await world.backend(`/sandbox/account?${qs}`)).code, 200);
    await page.goto(world.url);
    await waitPage('home');
    await panel('info');
    const rows = await page.$$eval('#subBody .uc-row', (rs) => rs.map((r) => [r.querySelector('.uc-k').textContent, r.querySelector('.uc-v').textContent]));
    assert.deepEqual(rows.slice(0, 3).map((r) => r[0]), ['类　型', '用户名', '邮　箱']);
    assert.equal(rows[0][1], c.type);
    assert.equal(rows[2][1], demo().email);
    assert.equal(rows[3][0], c.label);
    assert.equal(rows[3][1], c.q.expire_time + (c.expired ? '（已过期）' : ''));
  }
  await page.click('#ucInfoExp');
  await waitPage('shop');
});

// ---------- FAQ ----------
test('FAQ: titles as text, the article with its date and its sanitised body, failures with the back link', async () => {
  const articles = [
    { id: 1, title: '<b>怎么</b>连接？<img src=x onerror="window.__faq=1">', content: '<p>先<b>登录</b></p><script>window.__faq=2</script><a href="https://example.invalid/x">帮助</a><img src="data:image/png;base64,iVBORw0KGgo=">', updated_at: '2026-12-02 08:00:00', created_at: '2026-11-01 08:00:00' },
    { id: 2, title: '没有更新时间', content: 'plain', updated_at: '', created_at: '2026-10-05 09:00:00' },
  ];
  await fake('**/v1/acct/articles', () => ok(articles.map((a) => ({ id: a.id, title: a.title }))));
  await fake('**/v1/acct/article?*', (q) => {
    const a = articles.find((x) => String(x.id) === q.get('id'));
    return a ? ok(a) : { ok: false, msg: '文章不存在' };
  });
  await page.evaluate(() => { window.__faq = 0; });
  await panel('faq');
  await page.waitForSelector('.faq-item');
  assert.deepEqual(await page.$$eval('.faq-t', (t) => t.map((x) => x.textContent)), articles.map((a) => a.title), 'titles shown as text');
  assert.equal(await page.$$eval('.faq-t *', (e) => e.length), 0, 'no markup from a title');
  assert.equal(await textOf('.faq-q'), '?');
  await page.click('.faq-item >> nth=0');
  await page.waitForSelector('#faqArticle');
  assert.equal(await textOf('.faq-title'), articles[0].title);
  assert.equal(await textOf('.faq-date'), '2026-12-02');
  assert.equal(await page.$eval('#faqBody', (b) => b.innerHTML),
    '<p>先<b>登录</b></p><a href="https://example.invalid/x" target="_blank" rel="noopener noreferrer">帮助</a><img src="data:image/png;base64,iVBORw0KGgo=">');
  await sleep(200);
  assert.equal(await page.evaluate(() => window.__faq), 0, 'nothing of the article ran');
  await world.shot(page, 'uc-faq.png');
  await page.click('#faqBack');
  await page.waitForSelector('.faq-item');
  await page.click('.faq-item >> nth=1');
  await waitText('.faq-date', '2026-10-05');
  // A failure: its text with the back link.
  articles.pop();
  await page.click('#faqBack');
  await page.click('.faq-item >> nth=1');
  await waitText('#subBody .empty.err', '文章不存在');
  assert.equal(await page.locator('#faqBack').isVisible(), true);
  await fake('**/v1/acct/articles', () => ({ ok: false, msg: '系统繁忙，请稍后再试' }));
  await refresh();
  await waitText('#subBody .empty.err', '系统繁忙，请稍后再试');
  await fake('**/v1/acct/articles', () => ok([]));
  await refresh();
  await waitText('#subBody .empty', '暂无内容');
  await page.unroute('**/v1/acct/articles');
  await page.unroute('**/v1/acct/article?*');
  await page.click('#subBack');
  await waitPage('user');
});

// ---------- tickets ----------
test('new ticket: title and content checks before asking the core', async () => {
  await panel('ticket');
  assert.equal(await page.getAttribute('#tkTitle', 'placeholder'), '一句话说明问题');
  assert.equal(await page.getAttribute('#tkTitle', 'maxlength'), '100');
  assert.equal(await page.getAttribute('#tkContent', 'maxlength'), '2000');
  const cases = [
    [['', '12345'], '标题请写 2 个字以上'],
    [[' a ', '12345'], '标题请写 2 个字以上'],
    [['标题', ''], '内容请写 5 个字以上'],
    [['标题', '  1234  '], '内容请写 5 个字以上'],
  ];
  const mark = since();
  for (const [[t, c], want] of cases) {
    await page.fill('#tkTitle', t);
    await page.fill('#tkContent', c);
    await page.click('#tkSubmit');
    assert.equal(await textOf('#tkMsg'), want, JSON.stringify([t, c]));
  }
  assert.equal(sentSince(mark, '/v1/acct/ticket').length, 0);
  await page.click('#subBack');
  await waitPage('user');
});

test('a conversation: earlier replies on demand, sending, errors in the note line, a closed ticket hides the reply form', async () => {
  const msgs = Array.from({ length: 25 }, (_, i) => ({ id: i + 1, staff: i % 2 === 1, created_at: `2026-12-01 10:${String(i).padStart(2, '0')}:00`, content: `消息 ${i + 1}` }));
  let status = 1, sendFails = false;
  const list = () => ok({ list: [{ id: 7, title: '连不上', content: '一直连不上节点', status, created_at: '2026-12-01 09:00:00', reply: '请重试', replied_at: '2026-12-01 10:24:00' }], total: 1, page: 1, size: 10 });
  await fake('**/v1/acct/tickets?*', list);
  await fake('**/v1/acct/ticket/messages?*', (q) => {
    const before = Number(q.get('before'));
    const older = before ? msgs.filter((m) => m.id < before) : msgs;
    const page = older.slice(-10);
    return ok({ messages: page, more: older.length > 10, status });
  });
  await fake('**/v1/acct/ticket/reply', (q, req) => {
    if (sendFails) return { ok: false, msg: '请勿重复提交' };
    const b = JSON.parse(req.postData());
    msgs.push({ id: msgs.length + 1, staff: false, created_at: '2026-12-01 11:00:00', content: b.content });
    return ok({});
  });
  await panel('ticket');
  await page.click('#subTicketsLink');
  await page.waitForSelector('.tk-item');
  assert.equal(await textOf('#subCount'), '共 1 条');
  assert.equal(await textOf('.tk-item .tag'), '已回复');
  assert.equal(await page.locator('.tk-prev').isVisible(), true, 'the latest reply is previewed');
  assert.equal(await textOf('.tk-prev .tk-msg-h'), '客服回复 · 2026-12-01 10:24:00');
  await page.click('.tk-view');
  await page.waitForSelector('.tk-msg');
  assert.equal(await page.locator('.tk-prev').isVisible(), false, 'the preview hides while the thread is open');
  const shown = () => page.$$eval('.tk-msg .tk-msg-c', (m) => m.map((x) => x.textContent));
  assert.deepEqual(await shown(), msgs.slice(15).map((m) => m.content));
  assert.deepEqual(await page.$$eval('.tk-msg .tk-msg-h', (m) => m.slice(0, 2).map((x) => x.textContent)), ['客服回复 · 2026-12-01 10:15:00', '会员回复 · 2026-12-01 10:16:00']);
  await page.click('.tk-older');
  await page.waitForFunction(() => document.querySelectorAll('.tk-msg').length === 20);
  await page.click('.tk-older');
  await page.waitForFunction(() => document.querySelectorAll('.tk-msg').length === 25);
  assert.deepEqual(await shown(), msgs.map((m) => m.content), 'earlier replies come before, in order');
  assert.equal(await page.locator('.tk-older').isVisible(), false, 'nothing earlier');
  // Sending: the newest messages again.
  await page.fill('.tk-thread textarea', '还是不行');
  await page.click('.tk-send');
  await page.waitForFunction(() => [...document.querySelectorAll('.tk-msg-c')].some((m) => m.textContent === '还是不行'));
  assert.equal(await page.inputValue('.tk-thread textarea'), '');
  sendFails = true;
  await page.fill('.tk-thread textarea', '再发一次');
  await page.click('.tk-send');
  await waitText('.tk-note', '请勿重复提交');
  // The ticket closes: the status tag follows the answer, the form hides.
  status = 2;
  await page.click('.tk-view');
  assert.equal(await page.locator('.tk-thread').isVisible(), false, 'the button toggles the thread');
  await page.click('.tk-view');
  await waitText('.tk-item .tag', '已关闭');
  assert.equal(await page.locator('.tk-form').isVisible(), false, 'no reply form on a closed ticket');
  assert.equal(await textOf('.tk-note'), '工单已关闭，请等待客服开启');
  await world.shot(page, 'uc-ticket-closed.png');
  // A failed load: the note line.
  await page.unroute('**/v1/acct/ticket/messages?*');
  await page.route('**/v1/acct/ticket/messages?*', (r) => r.fulfill({ status: 500, body: '' }).catch(() => {}));
  await page.click('.tk-view');
  await page.click('.tk-view');
  await waitText('.tk-note', '回复记录加载失败');
  for (const p of ['**/v1/acct/tickets?*', '**/v1/acct/ticket/messages?*', '**/v1/acct/ticket/reply']) await page.unroute(p);
  await page.click('#subBack');
  await page.click('#subBack');
  await waitPage('user');
});

// ---------- translations ----------
// Every text node and translated attribute of the body outside script,
// style and data-noi18n subtrees, minus the texts that come from the service.
function collect(service) {
  const out = [];
  const skip = (el) => el.closest('script, style, [data-noi18n]') || (service.length && el.closest(service.join(',')));
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.nodeType === 3) {
      if (!n.nodeValue.trim() || skip(n.parentElement)) continue;
      out.push([n.parentElement.id || n.parentElement.className || n.parentElement.tagName, n.nodeValue]);
    } else if (!skip(n)) {
      for (const a of ['placeholder', 'title', 'aria-label']) if (n.hasAttribute(a)) out.push([(n.id || n.tagName) + '@' + a, n.getAttribute(a)]);
    }
  }
  return out;
}
const SERVICE_TEXTS = ['.faq-t', '.faq-title', '#faqBody', '.tk-title', '.tk-content', '.tk-msg-c', '.tk-prev .tk-msg-c', '.inv-nm', '.ord-nm', '.wd-meta'];
async function assertTranslated(lang, what) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  const texts = await page.evaluate(`(${collect})(${JSON.stringify(lang === 'en' ? SERVICE_TEXTS : [])})`);
  let bad;
  if (lang === 'en') bad = texts.filter(([, t]) => /[\u4e00-\u9fff]/.test(t));
  else {
    const tw = await page.evaluate(() => import('/js/i18n-tw.js').then((m) => m.TW_CHARS));
    bad = texts.filter(([, t]) => [...t].some((c) => tw[c]));
  }
  assert.deepEqual(bad, [], `${what} in ${lang}: untranslated texts`);
}

test('every panel in English and in Traditional Chinese', async () => {
  const rows = orderRows(60);
  await fake('**/v1/acct/records?*', (q) => {
    const kind = q.get('kind'), p = Number(q.get('page')), size = Number(q.get('size'));
    if (kind === 'orders') return ok({ list: rows.slice((p - 1) * size, p * size), total: 60, page: p, size });
    if (kind === 'invitees') return ok({ list: [{ name: 'alice', invited_at: '2026-12-01 10:00:00', reward: '3.00' }, { name: '', invited_at: '2026-12-02 10:00:00' }], total: 12, page: p, size });
    return ok({ list: [{ amount: '20.00', fee: '0.40', created_at: '2026-12-01 10:00:00', remark: '已打款', status: 0 }, { amount: '9', fee: 0, created_at: '2026-12-01', status: 2 }], total: 2, page: p, size });
  });
  await fake('**/v1/acct/invite', () => ok({ code: 'AB12', invited_count: 2, rebate_total: '3.00', balance: '3.00', bonus_days: 1, buy_reward_rate: 25, special_domains: ['gmail.com'], special_invitee_days: 2, special_inviter_days: 0.5 }));
  await fake('**/v1/acct/withdraw', () => ok({ balance: '88.50', frozen: '0.00', min_amount: '10.00', enabled: 1, fee_rate: 2, address: ADDR, pending: 0 }));
  await fake('**/v1/acct/articles', () => ok([{ id: 1, title: '怎么连接' }]));
  await fake('**/v1/acct/article?*', () => ok({ id: 1, title: '怎么连接', content: '<p>先登录</p>', updated_at: '2026-12-02 08:00:00' }));
  await fake('**/v1/acct/tickets?*', () => ok({ list: [{ id: 7, title: '连不上', content: '一直连不上', status: 1, created_at: '2026-12-01 09:00:00', reply: '请重试', replied_at: '2026-12-01 10:00:00' }], total: 1, page: 1, size: 10 }));
  await fake('**/v1/acct/ticket/messages?*', () => ok({ messages: [{ id: 1, staff: true, created_at: '2026-12-01 10:00:00', content: '请重试' }], more: true, status: 1 }));
  const visits = [
    ['info', async () => page.waitForSelector('.uc-row')],
    ['passwd', async () => { await page.click('#pwSave'); await page.waitForFunction(() => document.getElementById('pwMsg').textContent !== ''); }],
    ['orders', async () => page.waitForSelector('.ord-card')],
    ['share', async () => page.waitForFunction(() => document.querySelector('.sh-val') && document.querySelector('.sh-val').textContent === 'AB12')],
    ['withdraw', async () => { await page.waitForSelector('.wd-row'); await page.fill('#wdAmount', '10'); await page.waitForFunction(() => document.getElementById('wdFee').textContent !== ''); }],
    ['faq', async () => page.waitForSelector('.faq-item')],
    ['ticket', async () => { await page.click('#tkSubmit'); }],
  ];
  for (const lang of ['en', 'zh-TW']) {
    await nav('user');
    await waitPage('user');
    await page.selectOption('#langSel', lang);
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    await assertTranslated(lang, 'menu');
    for (const [name, ready] of visits) {
      await panel(name);
      await ready();
      await assertTranslated(lang, `panel ${name}`);
      if (name === 'share') {
        await page.click('#shInvitees');
        await page.waitForSelector('.inv-row');
        await assertTranslated(lang, 'invitees');
        await page.click('#subBack');
        await page.waitForSelector('#shText');
      }
      if (name === 'faq') {
        await page.click('.faq-item');
        await page.waitForSelector('#faqArticle');
        await assertTranslated(lang, 'article');
      }
      if (name === 'ticket') {
        await page.click('#subTicketsLink');
        await page.waitForSelector('.tk-item');
        await page.click('.tk-view');
        await page.waitForSelector('.tk-msg');
        await assertTranslated(lang, 'tickets with a conversation');
        await world.shot(page, `uc-tickets-${lang}.png`);
        await page.click('#subBack');
      }
      if (name === 'withdraw') await world.shot(page, `uc-withdraw-${lang}.png`);
      await page.click('#subBack');
      await waitPage('user');
    }
  }
  await page.selectOption('#langSel', 'zh-CN');
  await page.waitForFunction(() => document.documentElement.lang === 'zh-CN');
  for (const p of ['**/v1/acct/records?*', '**/v1/acct/invite', '**/v1/acct/withdraw', '**/v1/acct/articles', '**/v1/acct/article?*', '**/v1/acct/tickets?*', '**/v1/acct/ticket/messages?*']) await page.unroute(p);
});

// ---------- through the core to the sandbox's backend ----------
test('withdrawal through the core: the address is saved, a one-decimal amount reaches the backend as typed', async () => {
  await shop({ balance: '88.50', rebate_enabled: 1, withdraw: { enabled: 1, min_amount: '10.00', fee_rate: 2, address: '', pending: 0, frozen: '0.00' }, withdraw_rows: 3 });
  await page.goto(world.url);
  await waitPage('home');
  await panel('withdraw');
  await waitText('#wdAddrLabel', '未设置 · 提现前需先填写');
  await page.waitForSelector('.wd-row');
  assert.equal((await page.$$('.wd-row')).length, 3);
  await page.fill('#wdAddr', ADDR);
  await page.fill('#wdPass', demo().password);
  await page.click('#wdSave');
  await waitText('#wdAddrMsg', '收款地址已保存');
  assert.equal(await page.inputValue('#wdPass'), '', 'the password is cleared');
  await waitText('#wdAddrLabel', ADDR);
  const saved = await received('user/withdraw/address');
  assert.ok(saved.count >= 1, JSON.stringify(saved));
  assert.equal(JSON.parse(typeof saved.body === 'string' ? saved.body : JSON.stringify(saved.body)).address, ADDR);
  await page.waitForFunction(() => !document.getElementById('wdApply').disabled);
  await page.fill('#wdAmount', '12.5');
  assert.equal(await textOf('#wdFee'), '本次手续费 ¥0.25');
  const n = dialogs.length;
  await page.click('#wdApply');
  await waitToast('提现申请已提交，等待审核打款');
  assert.equal(dialogs.length, n + 1, 'one confirmation');
  assert.equal(await page.inputValue('#wdAmount'), '', 'the amount is cleared');
  const got = await received('user/withdraw/apply');
  assert.equal(got.count, 1, JSON.stringify(got));
  const body = typeof got.body === 'string' ? JSON.parse(got.body) : got.body;
  assert.equal(String(body.amount), '12.5');
  await page.click('#subBack');
  await waitPage('user');
});

test('a ticket through the core: written, answered by support, read in the conversation, closed', async () => {
  const title = '测试工单 ' + Date.now();
  await panel('ticket');
  await page.fill('#tkTitle', title);
  await page.fill('#tkContent', '节点一直连不上，请帮忙看看');
  await page.click('#tkSubmit');
  await waitToast('工单已提交，客服会尽快处理');
  await page.waitForFunction(() => document.getElementById('subTitle').textContent === '工单列表');
  await page.waitForFunction((t) => [...document.querySelectorAll('.tk-title')].some((e) => e.textContent === t), title);
  const id = await page.evaluate((t) => [...document.querySelectorAll('.tk-item')].find((e) => e.querySelector('.tk-title').textContent === t).dataset.id, title);
  assert.ok(id, 'the new ticket is listed');
  await shop({ ticket_reply: { id: Number(id), content: '请重启客户端后再试' } });
  await refresh();
  const item = `.tk-item[data-id="${id}"]`;
  await page.waitForFunction((s) => document.querySelector(s + ' .tag') && document.querySelector(s + ' .tag').textContent === '已回复', item);
  await page.click(`${item} .tk-view`);
  await page.waitForFunction((s) => [...document.querySelectorAll(s + ' .tk-msg.staff .tk-msg-c')].some((m) => m.textContent === '请重启客户端后再试'), item);
  assert.equal(await page.locator(`${item} .tk-form`).isVisible(), true);
  await shop({ ticket_status: { id: Number(id), status: 2 } });
  await refresh();
  await page.waitForFunction((s) => document.querySelector(s + ' .tag') && document.querySelector(s + ' .tag').textContent === '已关闭', item);
  await page.click(`${item} .tk-view`);
  await page.waitForFunction((s) => document.querySelector(s + ' .tk-note') && document.querySelector(s + ' .tk-note').textContent === '工单已关闭，请等待客服开启', item);
  assert.equal(await page.locator(`${item} .tk-form`).isVisible(), false, 'a closed ticket hides the reply form');
  await page.click('#subBack');
  await page.click('#subBack');
  await waitPage('user');
});

test('orders and articles through the core', async () => {
  await shop({ orders: 120 });
  const mark = since();
  await panel('orders');
  await waitText('#subCount', '共 120 笔订单');
  const asked = sentSince(mark, '/v1/acct/records').map((r) => [r.query.get('kind'), r.query.get('page'), r.query.get('size')]);
  assert.deepEqual(asked, [['orders', '1', '50']]);
  assert.match(await page.evaluate(() => document.querySelector('#ordPager .pg-at').textContent), /\+$/);
  await page.click('#subBack');
  await panel('faq');
  await page.waitForSelector('.faq-item');
  const n = (await page.$$('.faq-item')).length;
  assert.ok(n >= 1);
  await page.evaluate(() => { window.__faq = 0; });
  for (let i = 0; i < n; i++) {
    await page.click(`.faq-item >> nth=${i}`);
    await page.waitForSelector('#faqArticle');
    const bad = await page.$eval('#faqBody', (b) => [...b.querySelectorAll('*')].filter((e) => /^(SCRIPT|STYLE|IFRAME|OBJECT|EMBED)$/.test(e.tagName)
      || [...e.attributes].some((a) => /^on/i.test(a.name) || /^\s*javascript:/i.test(a.value))).map((e) => e.outerHTML));
    assert.deepEqual(bad, []);
    const links = await page.$$eval('#faqBody a[href]', (as) => as.map((a) => [a.target, a.rel]));
    links.forEach((l) => assert.deepEqual(l, ['_blank', 'noopener noreferrer']));
    await page.click('#faqBack');
    await page.waitForSelector('.faq-item');
  }
  await sleep(200);
  assert.equal(await page.evaluate(() => window.__faq), 0);
  await page.click('#subBack');
  await waitPage('user');
});

test('invitees: badge, name, date and reward, the count line, back to the invitations', async () => {
  let rows = [{ name: 'alice', invited_at: '2026-12-01 10:00:00', reward: '3.00' }, { name: '', invited_at: '2026-12-02 10:00:00' }, { name: 'Zoë', invited_at: '', reward: '' }];
  await fake('**/v1/acct/records?*', (q) => ok({ list: q.get('kind') === 'invitees' ? rows : [], total: rows.length, page: 1, size: 10 }));
  await fake('**/v1/acct/invite', () => ok({ code: 'AB12', invited_count: rows.length }));
  await panel('share');
  await waitText('#shInvitees', '3 人 ›');
  await page.click('#shInvitees');
  await page.waitForSelector('.inv-row');
  assert.equal(await textOf('#subTitle'), '邀请记录');
  assert.equal(await textOf('#subCount'), '共邀请 3 人');
  assert.deepEqual(await page.$$eval('.inv-row', (rs) => rs.map((r) => [r.querySelector('.inv-badge').textContent, r.querySelector('.inv-nm').textContent, r.querySelector('.inv-at').textContent, r.querySelector('.inv-rw').textContent])), [
    ['A', 'alice', '2026-12-01 10:00:00', '+¥3.00'], ['?', '--', '2026-12-02 10:00:00', '+¥0.00'], ['Z', 'Zoë', '', '+¥0.00']]);
  assert.equal(await page.locator('#subRefresh').isVisible(), true);
  // Refresh reloads the invitation data and the list together.
  rows = [];
  const mark = since();
  await refresh();
  await waitText('#subBody .empty', '暂无邀请记录，快去邀请好友吧');
  assert.equal(sentSince(mark, '/v1/acct/invite').length, 1);
  assert.equal(sentSince(mark, '/v1/acct/records').length, 1);
  await page.click('#subBack');
  await page.waitForFunction(() => document.getElementById('subTitle').textContent === '邀请用户返利');
  await page.click('#subBack');
  await waitPage('user');
  await page.unroute('**/v1/acct/records?*');
  await page.unroute('**/v1/acct/invite');
});

test('back returns to the page a panel was opened from, through invitees and tickets', async () => {
  await fake('**/v1/acct/invite', () => ok({ code: 'AB12', invited_count: 0 }));
  await fake('**/v1/acct/records?*', () => ok({ list: [], total: 0, page: 1, size: 10 }));
  await nav('home');
  await waitPage('home');
  await nav('invite');
  await waitPage('sub');
  assert.equal(await textOf('#subTitle'), '邀请用户返利');
  await page.click('#shMore');
  await page.waitForFunction(() => document.getElementById('subTitle').textContent === '邀请记录');
  await page.click('#subBack');
  await page.waitForFunction(() => document.getElementById('subTitle').textContent === '邀请用户返利');
  await page.click('#subBack');
  await waitPage('home');
  await page.unroute('**/v1/acct/invite');
  await page.unroute('**/v1/acct/records?*');
  // An unknown panel: the generic title and an empty panel.
  await page.evaluate(() => import('/js/user.js').then((m) => m.ucPanel('nope')));
  await waitPage('sub');
  assert.equal(await textOf('#subTitle'), '用户中心');
  assert.equal(await textOf('#subBody .empty'), '暂无内容');
  await page.click('#subBack');
  await waitPage('home');
});

test('invitations refresh quietly on a return to the window, and a session-ended answer signs out', async () => {
  let data = { code: 'AB12', invited_count: 1 }, answer = () => ok(data);
  await fake('**/v1/acct/invite', () => answer());
  await panel('share');
  await waitText('#shInvitees', '1 人 ›');
  data = { code: 'AB12', invited_count: 4 };
  const mark = since();
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await sleep(300);
  assert.equal(sentSince(mark, '/v1/acct/invite').length, 0, 'not within 5 s of the last load');
  await sleep(5000);
  answer = () => ({ ok: false, msg: '系统繁忙，请稍后再试' });
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await waitFor('a quiet reload', () => sentSince(mark, '/v1/acct/invite').length === 1);
  await sleep(300);
  assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('show') && document.getElementById('toast').textContent), false, 'a quiet failure toasts nothing');
  answer = () => ok(data);
  await sleep(5100);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await waitText('#shInvitees', '4 人 ›');
  // A session-ended answer of an ordinary load signs out.
  answer = () => ({ ok: false, msg: '登录已过期，请重新登录' });
  await page.click('#subBack');
  await waitPage('user');
  await page.click('#page-user [data-panel="share"]');
  await waitPage('login');
  await waitToast('登录已过期，请重新登录');
  await page.unroute('**/v1/acct/invite');
  await page.goto(world.url);
  await waitPage('home');
});

test('orders: a resize splits the pages again, keeping the first card of the page in view', async () => {
  await fakeOrders(30);
  await panel('orders');
  await page.waitForSelector('.ord-card');
  await page.click('#ordPager .pg-btn:last-child');
  await page.click('#ordPager .pg-btn:last-child');
  const first = (await shownCards())[0];
  const before = (await shownCards()).length;
  await page.setViewportSize({ width: 390, height: 900 });
  await page.waitForFunction((n) => [...document.querySelectorAll('.ord-card')].filter((c) => !c.hidden).length > n, before);
  assert.ok((await shownCards()).includes(first), 'the first card of the page stays in view');
  const first2 = (await shownCards())[0];
  await page.setViewportSize({ width: 390, height: 645 });
  await page.waitForFunction((n) => [...document.querySelectorAll('.ord-card')].filter((c) => !c.hidden).length === n, before);
  assert.ok((await shownCards()).includes(first2));
  await page.unroute('**/v1/acct/records?*');
  await page.click('#subBack');
  await waitPage('user');
});

test('a password change signs out: the sign-in page and "密码修改成功，请重新登录"', async () => {
  const email = `uc-${Date.now()}@example.org`, password = 'first-pass1';
  assert.equal((await world.call('/v1/acct/send_register_captcha', { email })).ok, true);
  const captcha = await world.captcha(email, 'register');
  const r = await world.call('/v1/acct/register', { email, password, captcha, invite_code: '' });
  assert.equal(r.ok, true, JSON.stringify(r));
  await page.goto(world.url);
  await waitPage('home');
  await panel('passwd');
  await page.fill('#pwOld', password);
  await page.fill('#pwNew', 'second-pass2');
  await page.fill('#pwAgain', 'second-pass2');
  await page.click('#pwSave');
  await waitPage('login');
  await waitToast('密码修改成功，请重新登录');
  assert.deepEqual(await page.evaluate(() => ['pwOld', 'pwNew', 'pwAgain'].map((id) => document.getElementById(id)).filter(Boolean).map((e) => e.value)), ['', '', ''], 'the fields are cleared');
  const again = await world.call('/v1/acct/login', { email, password: 'second-pass2' });
  assert.equal(again.ok, true, 'the new password signs in: ' + JSON.stringify(again));
});

test('no script error on the pages', () => {
  assert.deepEqual(world.pageErrors || [], []);
});
