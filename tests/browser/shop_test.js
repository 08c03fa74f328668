// The shop page: plan cards, the first-purchase price, the payment tiles,
// paying from the balance and online (the payment dialog, its order-status
// poll and the payment page the client opens), the home page's check-in,
// and the shop in English and Traditional Chinese, in a 390 x 645 headless
// Chromium against the real client and the sandbox.
//
//   node shop_test.js <zorvane-client> <zv-sandbox> <screenshot folder>
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { World, waitFor, sleep } = require('./harness');

const [clientBin, sandboxBin, outDir] = process.argv.slice(2);
if (!clientBin || !sandboxBin || !outDir) {
  console.error('usage: node shop_test.js <zorvane-client> <zv-sandbox> <screenshot folder>');
  process.exit(2);
}
const DIST = path.join(__dirname, '..', '..', 'dist', 'js');

const world = new World({ client: clientBin, sandbox: sandboxBin, outDir });
let page;
const requests = [];
const email = `shop${Date.now() % 1e8}@zorvane.test`;
const password = 'shop-pass-1';

before(async () => {
  await world.start();
  page = await world.newPage();
  page.on('request', (r) => requests.push({ at: Date.now(), method: r.method(), path: new URL(r.url()).pathname, query: new URL(r.url()).search, body: r.postData() }));
});
after(async () => {
  if (world.pageErrors && world.pageErrors.length) console.error('page errors:\n' + world.pageErrors.join('\n'));
  await world.close();
});

// ---------- helpers ----------
const waitPage = (name, timeout = 15000) => page.waitForFunction((n) => {
  const s = document.querySelector('.page.active');
  return s && s.getAttribute('data-page') === n;
}, name, { timeout });
const textOf = (sel) => page.locator(sel).textContent();
const waitText = (sel, want, timeout = 10000) => page.waitForFunction(([s, w]) => {
  const e = document.querySelector(s);
  return e && e.textContent === w;
}, [sel, want], { timeout });
// err: also wait for the toast to be (true) or not be (false) an error one,
// so that a toast of the same text still showing from a step before does
// not count.
const waitToast = (want, timeout = 8000, err = undefined) => page.waitForFunction(([w, e]) => {
  const t = document.getElementById('toast');
  return t.classList.contains('show') && t.textContent === w && (e === null || t.classList.contains('err') === e);
}, [want, err === undefined ? null : err], { timeout });
const toastState = () => page.evaluate(() => {
  const t = document.getElementById('toast');
  return { shown: t.classList.contains('show'), text: t.textContent, err: t.classList.contains('err') };
});
const since = () => requests.length;
const sentSince = (mark, p) => requests.slice(mark).filter((r) => r.path === p);
// Lets the page's script and the translation observer take in what just happened.
const tick = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
const callModule = (mod, fn, ...args) => page.evaluate(([m, f, a]) => import(`/js/${m}.js`).then((x) => x[f](...a)), [mod, fn, args]);
const nav = (n) => page.evaluate((x) => document.querySelector(`#nav [data-nav="${x}"]`).click(), n);

// The sandbox's shop controls and what its backend last received on a path.
async function shopCtl(body) {
  const r = await world.backend('/sandbox/shop', { email, ...body });
  assert.equal(r.code, 200, JSON.stringify(r));
  return r;
}
async function received(p) {
  const r = await world.backend(`/sandbox/received?path=${encodeURIComponent(p)}`);
  return r.data || r;
}
const DEFAULT_COMBOS = [
  { id: 1, name: '月卡', price: '30.00', day: 30, tag: '热销', tag_color: 'red' },
  { id: 2, name: '季卡', price: '78.00', day: 90, tag: '推荐', tag_color: 'orange' },
  { id: 3, name: '半年卡', price: '148.00', day: 180, tag: '超值', tag_color: 'blue' },
  { id: 4, name: '年卡', price: '268.00', day: 365, tag: '最划算', tag_color: 'green' },
  { id: 5, name: '周卡', price: '9.90', day: 7, tag: '', tag_color: '' },
];
const ALL_METHODS = { alipay: 1, wechat: 1, usdt: 1, balance: 1 };

// Enter the shop (again): it reloads plans and payment methods; resolves
// once both answers were taken in.
async function openShop() {
  const combos = page.waitForResponse('**/v1/acct/combos');
  const methods = page.waitForResponse('**/v1/acct/pay_methods');
  await callModule('shell', 'showPage', 'shop');
  await (await combos).finished();
  await (await methods).finished();
  await tick();
}
// The account as the backend has it now, taken in by the page.
async function syncAccount() {
  await callModule('account', 'quietSync');
  await tick();
}
const shopView = () => page.evaluate(() => {
  const t = (e) => (e ? e.textContent : null);
  const vis = (id) => !document.getElementById(id).hidden;
  return {
    plans: [...document.querySelectorAll('#shopPlans .plan')].map((c) => {
      const b = c.querySelector('.badge');
      return {
        badge: t(b), colour: b ? b.className.replace('badge', '').trim() : null, hot: c.classList.contains('hot'), sel: c.classList.contains('sel'),
        name: t(c.querySelector('.pname')), price: t(c.querySelector('.pprice')), ref: t(c.querySelector('.pref')), day: t(c.querySelector('.pday')),
        struck: getComputedStyle(c.querySelector('.pref')).textDecorationLine,
      };
    }),
    empty: t(document.querySelector('#shopPlans .empty')),
    promo: vis('shopPromo') ? t(document.getElementById('shopPromo')) : null,
    was: t(document.querySelector('#shopAmount .was')),
    due: t(document.querySelector('#shopAmount .due')),
    amount: t(document.getElementById('shopAmount')),
    expiry: t(document.getElementById('shopExpiry')),
    tiles: [...document.querySelectorAll('#payGrid [data-pay]')].filter((e) => !e.hidden).map((e) => e.getAttribute('data-pay')),
    chosen: [...document.querySelectorAll('#payGrid .sel')].map((e) => e.getAttribute('data-pay')),
    columns: getComputedStyle(document.getElementById('payGrid')).gridTemplateColumns.split(' ').length,
    grid: vis('payGrid'), none: vis('payNone'),
    short: document.querySelector('#payGrid [data-pay="3"]').classList.contains('short'),
    balance: t(document.getElementById('payBalance')),
    buy: t(document.getElementById('buyBtn')),
    msg: t(document.getElementById('shopMsg')), msgOk: document.getElementById('shopMsg').classList.contains('ok'),
  };
});
const payView = () => page.evaluate(() => {
  const t = (id) => document.getElementById(id).textContent;
  return {
    open: !document.getElementById('payDlg').hidden,
    title: t('payTitle'), icon: t('payIcon'), colour: getComputedStyle(document.getElementById('payIcon')).backgroundColor,
    amount: t('payAmount'), usdt: document.getElementById('payUsdt').hidden ? null : t('payUsdt'),
    name: t('payName'), order: t('payOrder'), state: t('payStateText'), tip: t('payTip'),
    check: t('payCheck'), checkOff: document.getElementById('payCheck').disabled,
    buttons: [t('payCheck'), t('payReopen'), t('payClose')],
  };
});
const chooseTile = (i) => page.click(`#payGrid [data-pay="${i}"]`);
const choosePlan = (i) => page.click(`#shopPlans .plan[data-plan="${i}"]`);
// A local wall time the way the shop writes it.
function localMinute(ms) {
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, '0');
  const s = new Date(d.toLocaleString('en-US', { timeZone: 'Asia/Shanghai' }));
  return `${s.getFullYear()}-${p(s.getMonth() + 1)}-${p(s.getDate())} ${p(s.getHours())}:${p(s.getMinutes())}`;
}
// A service time (UTC+08:00 wall time) in ms.
const serviceMs = (s) => Date.parse(s.replace(' ', 'T') + '+08:00');

async function signUp() {
  const r1 = await world.call('/v1/acct/send_register_captcha', { email });
  assert.equal(r1.ok, true, JSON.stringify(r1));
  const captcha = await world.captcha(email, 'register');
  const r2 = await world.call('/v1/acct/register', { email, password, captcha, invite_code: '' });
  assert.equal(r2.ok, true, JSON.stringify(r2));
  await page.reload();
  await waitPage('home');
}

// ---------- the home page's check-in ----------
test('check-in on the home page adds time, then reads "今日已签到 ✓"', async () => {
  await signUp();
  await waitText('#checkinBtn', '签到领时长');
  await shopCtl({ checkin_minutes: 30 });
  await syncAccount();
  await waitText('#checkinBtn', '签到 +30 分钟');
  const before = await textOf('#acctExp');
  const mark = since();
  await page.click('#checkinBtn');
  await waitToast('签到成功，获得 30 分钟时长');
  assert.equal((await toastState()).err, false);
  assert.equal(sentSince(mark, '/v1/acct/checkin').length, 1);
  await waitText('#checkinBtn', '今日已签到 ✓');
  // A year of time credit ahead: the half hour is added to its end.
  const after = await textOf('#acctExp');
  assert.equal(serviceMs(after) - serviceMs(before), 30 * 60e3, `${before} → ${after}`);
  // Done today: no second request.
  await page.click('#checkinBtn');
  await waitToast('今日已签到');
  assert.equal(sentSince(mark, '/v1/acct/checkin').length, 1);
  // A device without its records and a stale account record asks; the
  // service's refusal marks the day done.
  await page.evaluate(() => { localStorage.clear(); return import('/js/state.js').then((m) => { m.S.account.checked_today = 0; }); });
  await callModule('checkin', 'renderCheckin');
  await waitText('#checkinBtn', '签到 +30 分钟');
  await page.click('#checkinBtn');
  await waitToast('今日已签到', 8000, true);
  assert.equal(sentSince(mark, '/v1/acct/checkin').length, 2);
  await waitText('#checkinBtn', '今日已签到 ✓');
  assert.equal(await textOf('#acctExp'), after, 'no time added twice');
});

// ---------- plans ----------
test('plans: badges, names, prices, the struck reference price and the price per day', async () => {
  await shopCtl({ combos: DEFAULT_COMBOS, pay_methods: ALL_METHODS, balance: '0.00', first_discount: 0, first_discount_set: 0 });
  await syncAccount();
  await nav('shop');
  await waitPage('shop');
  await openShop();
  const v = await shopView();
  assert.deepEqual(v.plans.map((p) => [p.badge, p.colour, p.hot, p.name, p.price, p.ref, p.day]), [
    ['热销', 'red', true, '月卡', '30.0元', '¥45.00', '1.00元/天'],
    ['推荐', 'orange', false, '季卡', '78.0元', '¥117.00', '0.87元/天'],
    ['超值', 'blue', false, '半年卡', '148.0元', '¥222.00', '0.82元/天'],
    ['最划算', 'green', false, '年卡', '268.0元', '¥402.00', '0.73元/天'],
    [null, null, false, '周卡', '9.9元', '¥14.85', '1.41元/天'],
  ]);
  assert.ok(v.plans.every((p) => p.struck === 'line-through'));
  assert.deepEqual(v.plans.map((p) => p.sel), [true, false, false, false, false], 'the first plan is chosen at first');
  assert.equal(v.amount, '¥30.00');
  assert.equal(v.promo, null);
  assert.equal(v.buy, '去支付');
  // The expected expiry: no VIP yet, so from now.
  const t = Date.now();
  assert.ok([localMinute(t + 30 * 86400e3), localMinute(t + 30 * 86400e3 - 60e3)].includes(v.expiry), v.expiry);
  await choosePlan(3);
  const v2 = await shopView();
  assert.deepEqual(v2.plans.map((p) => p.sel), [false, false, false, true, false]);
  assert.equal(v2.amount, '¥268.00');
  assert.ok([localMinute(t + 365 * 86400e3), localMinute(Date.now() + 365 * 86400e3)].includes(v2.expiry), v2.expiry);
  await world.shot(page, 'shop-plans.png');
  // The choice survives a reload of the plans, clamped to the last plan.
  await openShop();
  assert.deepEqual((await shopView()).plans.map((p) => p.sel), [false, false, false, true, false]);
  await shopCtl({ combos: DEFAULT_COMBOS.slice(0, 2) });
  await openShop();
  assert.deepEqual((await shopView()).plans.map((p) => p.sel), [false, true]);
});

test('plans: a name carrying markup shows as text; fallbacks for a missing name, colour and day count', async () => {
  const hostile = '<b>x</b><img src=x onerror="window.__pwned=1">';
  await shopCtl({ combos: [
    { id: 11, name: hostile, price: '12.00', day: 0, tag: '<i>新</i>', tag_color: 'purple' },
    { id: 12, name: '', price: '5', day: 5, tag: '', tag_color: 'green' },
  ] });
  await openShop();
  await sleep(200);
  const v = await shopView();
  assert.deepEqual(v.plans.map((p) => [p.badge, p.colour, p.hot, p.name, p.price, p.ref, p.day]), [
    ['<i>新</i>', 'red', true, hostile, '12.0元', '¥18.00', '--元/天'],
    [null, null, false, '套餐 2', '5.0元', '¥7.50', '1.00元/天'],
  ]);
  assert.equal(await page.locator('#shopPlans img, #shopPlans b, #shopPlans i').count(), 0, 'no element from the name');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // No plans at all.
  await shopCtl({ combos: [] });
  await openShop();
  const e = await shopView();
  assert.deepEqual([e.plans.length, e.empty, e.amount, e.expiry], [0, '暂无套餐', '--', '--']);
  await page.click('#buyBtn');
  await waitToast('请选择套餐');
});

test('first-purchase discount: banner and due price, clamped to 0–90 and never below 0.01', async () => {
  const cases = [
    { price: '30.00', d: 50, set: 50, promo: '🎁 首购享50%折扣', was: '¥30.00', due: '¥15.00' },
    { price: '30.00', d: 95, set: 95, promo: '🎁 首购享90%折扣', was: '¥30.00', due: '¥3.00' },
    { price: '30.00', d: 0, set: 12.5, promo: '🎁 首购享12.5%折扣', was: null, due: '¥30.00' },
    { price: '30.00', d: -5, set: -5, promo: null, was: null, due: '¥30.00' },
    { price: '0.02', d: 90, set: 90, promo: '🎁 首购享90%折扣', was: '¥0.02', due: '¥0.01' },
    { price: '0.01', d: 50, set: 50, promo: '🎁 首购享50%折扣', was: null, due: '¥0.01' },
    { price: '9.90', d: 33, set: 33.333, promo: '🎁 首购享33.33%折扣', was: '¥9.90', due: '¥6.63' },
  ];
  let last = '';
  for (const c of cases) {
    if (c.price !== last) {
      await shopCtl({ combos: [{ id: 21, name: 'P', price: c.price, day: 30, tag: '', tag_color: '' }] });
      await openShop();
      last = c.price;
    }
    await shopCtl({ first_discount: c.d, first_discount_set: c.set });
    await syncAccount();
    const v = await shopView();
    assert.deepEqual({ promo: v.promo, was: v.was, due: v.due }, { promo: c.promo, was: c.was, due: c.due }, JSON.stringify(c));
  }
  await shopCtl({ first_discount: 0, first_discount_set: 0 });
});

// ---------- payment tiles ----------
test('payment tiles: only enabled methods, one column each, the first visible one chosen; none: the buy button only reports', async () => {
  await shopCtl({ combos: DEFAULT_COMBOS, pay_methods: ALL_METHODS, first_discount: 0, first_discount_set: 0 });
  await syncAccount();
  await openShop();
  let v = await shopView();
  assert.deepEqual([v.tiles, v.chosen, v.columns, v.grid, v.none], [['0', '1', '2', '3'], ['2'], 4, true, false], 'USDT first');
  await chooseTile(0);
  assert.deepEqual((await shopView()).chosen, ['0']);
  await shopCtl({ pay_methods: { alipay: 0, wechat: 1, usdt: 0, balance: 1 } });
  await openShop();
  v = await shopView();
  assert.deepEqual([v.tiles, v.chosen, v.columns], [['1', '3'], ['1'], 2], 'alipay gone: the first visible one');
  // No method at all.
  await shopCtl({ pay_methods: { alipay: 0, wechat: 0, usdt: 0, balance: 0 } });
  await openShop();
  v = await shopView();
  assert.deepEqual([v.grid, v.none], [false, true]);
  assert.equal(await textOf('#payNone'), '暂无可用的支付方式');
  const mark = since();
  await page.click('#buyBtn');
  await waitText('#shopMsg', '暂无可用的支付方式');
  await sleep(300);
  assert.equal(sentSince(mark, '/v1/acct/create_order').length + sentSince(mark, '/v1/acct/buy_balance').length, 0);
  // The methods call failing: USDT and balance only.
  await shopCtl({ pay_methods_fail: true });
  await openShop();
  v = await shopView();
  assert.deepEqual([v.tiles, v.chosen, v.columns, v.grid, v.none], [['2', '3'], ['2'], 2, true, false]);
  await shopCtl({ pay_methods_fail: false, pay_methods: ALL_METHODS });
});

// ---------- balance payment ----------
test('balance payment: short balance refused; enough: confirmation, success dialog, account updated', async () => {
  await shopCtl({ balance: '5.00', combos: DEFAULT_COMBOS, pay_methods: ALL_METHODS });
  await syncAccount();
  await openShop();
  await choosePlan(0);
  await chooseTile(3);
  let v = await shopView();
  assert.deepEqual([v.balance, v.short], ['¥5.00', true]);
  let mark = since();
  await page.click('#buyBtn');
  await waitToast('余额不足');
  assert.equal((await toastState()).err, true);
  assert.equal(await textOf('#shopMsg'), '余额不足，可邀请好友获得返利');
  assert.equal(await page.locator('#balDlg').isVisible(), false);
  // Exactly the price is enough.
  await shopCtl({ balance: '30.00' });
  await syncAccount();
  v = await shopView();
  assert.deepEqual([v.balance, v.short, v.buy], ['¥30.00', false, '去支付']);
  await shopCtl({ balance: '100.00', first_discount: 50, first_discount_set: 50 });
  await syncAccount();
  await page.click('#buyBtn');
  await page.waitForSelector('#balDlg:not([hidden])');
  assert.deepEqual(await page.evaluate(() => ['balTitle', 'balAmount', 'balLine', 'balCancel', 'balOk'].map((id) => document.getElementById(id).textContent)),
    ['确定使用余额支付？', '¥15.00', '当前余额 ¥100.00，支付后剩余 ¥85.00', '取消', '确定']);
  await page.click('#balCancel');
  assert.equal(await page.locator('#balDlg').isVisible(), false);
  await sleep(200);
  assert.equal(sentSince(mark, '/v1/acct/buy_balance').length, 0, 'cancel sends nothing');
  mark = since();
  await page.route('**/v1/acct/buy_balance', async (r) => { await sleep(600); r.continue().catch(() => {}); });
  try {
    await page.click('#buyBtn');
    await page.click('#balOk');
    assert.equal(await page.locator('#balDlg').isVisible(), false);
    assert.deepEqual(await page.evaluate(() => { const b = document.getElementById('buyBtn'); return [b.textContent, b.disabled]; }), ['支付中…', true]);
    await page.waitForSelector('#paidDlg:not([hidden])');
  } finally {
    await page.unroute('**/v1/acct/buy_balance');
  }
  assert.equal(sentSince(mark, '/v1/acct/buy_balance').length, 1);
  assert.equal((await received('user/buy_balance')).body.combo_id, 1);
  const exp = (await textOf('#paidExpiry')).replace(/^VIP 有效期至 /, '');
  assert.ok(serviceMs(exp) > Date.now() + 29 * 86400e3, exp);
  assert.equal(await textOf('#paidTitle'), '支付成功');
  assert.equal(await textOf('#paidSum'), '本次支付 ¥15.00，剩余余额 ¥85.00');
  v = await shopView();
  assert.deepEqual([v.msg, v.msgOk], [`支付成功，VIP 有效期至 ${exp}`, true]);
  assert.deepEqual([v.balance, v.was, v.due, v.promo], ['¥85.00', null, '¥30.00', '🎁 首购享50%折扣'], 'the discount is used up');
  // The expected expiry now counts from the VIP end.
  assert.equal(v.expiry, localMinute(serviceMs(exp) + 30 * 86400e3));
  await world.shot(page, 'shop-balance-paid.png');
  await page.click('#paidOk');
  await waitPage('home');
  assert.equal(await textOf('#acctType'), '（VIP）');
  assert.equal(await textOf('#acctExp'), exp);
  assert.equal(await page.locator('#checkinBtn').isVisible(), false, 'no check-in for VIP');
  await shopCtl({ first_discount: 0, first_discount_set: 0 });
});

// ---------- online payment ----------
async function orderOnline(tile) {
  // A dialog a failed step left open.
  if (await page.locator('#payDlg').isVisible()) await page.click('#payClose');
  await nav('shop');
  await waitPage('shop');
  await openShop();
  await chooseTile(tile);
  const mark = since();
  const made = page.waitForResponse('**/v1/acct/create_order');
  await page.click('#buyBtn');
  const r = await (await made).json();
  assert.equal(r.ok, true, JSON.stringify(r));
  await page.waitForSelector('#payDlg:not([hidden])');
  return { mark, opened: Date.now(), order: r.data };
}
const statusPolls = (mark, order) => sentSince(mark, '/v1/acct/order_status').filter((q) => q.query === `?order_no=${encodeURIComponent(order)}`);

test('online payment with USDT: payment page opened, dialog texts, paid → success, closes after 2.5 s', async () => {
  await shopCtl({ combos: DEFAULT_COMBOS, pay_methods: ALL_METHODS });
  const before = world.opened().length;
  const { mark, opened, order } = await orderOnline(2);
  assert.deepEqual((await received('user/create_order')).body, { combo_id: 1, method: 'usdt' });
  assert.ok(order.payment_url.startsWith('http://') && order.payment_url.endsWith(`/pay/${order.order_no}`), order.payment_url);
  await waitFor('the payment page opened', () => world.opened().length > before, { timeout: 5000 });
  assert.deepEqual(world.opened().slice(before), [order.payment_url]);
  const d = await payView();
  assert.deepEqual(d, {
    open: true, title: 'USDT 支付', icon: 'U', colour: d.colour, amount: `¥${order.amount}`,
    usdt: order.actual_amount ? `需支付 ${order.actual_amount} USDT` : null, name: '月卡', order: order.order_no,
    state: '等待支付…', tip: '已在浏览器中打开付款页面，按页面提示转账 USDT，到账后会自动开通 VIP。',
    check: '我已完成支付', checkOff: false, buttons: ['我已完成支付', '重新打开付款页', '关闭'],
  });
  assert.ok(order.actual_amount, 'a USDT order carries its USDT amount');
  await world.shot(page, 'shop-pay-usdt.png');
  // The first poll comes 4 s after the dialog opened.
  await waitFor('the first poll', () => statusPolls(mark, order.order_no).length >= 1, { timeout: 8000 });
  assert.ok(statusPolls(mark, order.order_no)[0].at - opened >= 3500, 'not before 4 s');
  // When the success state showed and when the dialog closed, as the page saw it.
  await page.evaluate(() => {
    const t = window.__payTimes = {};
    const dlg = document.getElementById('payDlg'), st = document.getElementById('payStateText');
    new MutationObserver(() => {
      if (!t.paid && st.textContent === '支付成功，VIP 已开通') t.paid = performance.now();
      if (t.paid && !t.closed && dlg.hidden) t.closed = performance.now();
    }).observe(dlg, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await shopCtl({ order: { order_no: order.order_no, status: 'paid' } });
  await waitText('#payStateText', '支付成功，VIP 已开通', 8000);
  const p = await payView();
  assert.deepEqual([p.checkOff, p.tip], [true, '感谢购买，可以关闭此窗口。']);
  await waitToast('支付成功，VIP 已开通');
  await page.waitForFunction(() => /^支付成功，VIP 有效期至 \d{4}-/.test(document.getElementById('shopMsg').textContent));
  await page.waitForSelector('#payDlg', { state: 'hidden', timeout: 8000 });
  const times = await page.evaluate(() => window.__payTimes);
  assert.ok(times.closed - times.paid >= 2400 && times.closed - times.paid < 6000, `closed ${times.closed - times.paid} ms after the success`);
  // Polling has stopped.
  const n = statusPolls(mark, order.order_no).length;
  await sleep(3500);
  assert.equal(statusPolls(mark, order.order_no).length, n);
});

test('online payment with Alipay: reopen reaches the opener again; pending check; expired → failed state', async () => {
  const before = world.opened().length;
  const { mark, order } = await orderOnline(0);
  assert.deepEqual((await received('user/create_order')).body, { combo_id: 1, method: 'alipay' });
  const d = await payView();
  assert.deepEqual([d.title, d.icon, d.colour, d.usdt, d.tip], ['支付宝支付', '支', 'rgb(22, 119, 255)', null,
    '已在浏览器中打开付款页面，请用支付宝完成付款，到账后会自动开通 VIP。']);
  await waitFor('the payment page opened', () => world.opened().length === before + 1, { timeout: 5000 });
  await page.click('#payReopen');
  await waitFor('the payment page opened again', () => world.opened().length === before + 2, { timeout: 5000 });
  assert.deepEqual(world.opened().slice(before), [order.payment_url, order.payment_url]);
  await sleep(300);
  assert.equal((await toastState()).err, false, 'no failure toast');
  // The manual check while the order waits (its answer held back a moment).
  await page.route('**/v1/acct/order_status*', async (r) => { await sleep(600); r.continue().catch(() => {}); });
  try {
    await page.click('#payCheck');
    assert.deepEqual(await page.evaluate(() => { const b = document.getElementById('payCheck'); return [b.textContent, b.disabled]; }), ['查询中…', true]);
    await waitToast('暂未收到付款，请稍后再试');
    assert.deepEqual((await payView()).check, '我已完成支付');
  } finally {
    await page.unroute('**/v1/acct/order_status*');
  }
  assert.ok(statusPolls(mark, order.order_no).length >= 1);
  await shopCtl({ order: { order_no: order.order_no, status: 'expired' } });
  await waitText('#payStateText', '订单已过期，请重新下单', 8000);
  const p = await payView();
  assert.deepEqual([p.open, p.checkOff, p.tip], [true, true, '订单超时未支付，请关闭窗口后重新下单。']);
  await world.shot(page, 'shop-pay-expired.png');
  const n = statusPolls(mark, order.order_no).length;
  await sleep(3500);
  assert.equal(statusPolls(mark, order.order_no).length, n, 'no poll after expiry');
  assert.equal((await payView()).open, true, 'an expired order stays until closed');
  await page.click('#payClose');
  assert.equal((await payView()).open, false);
  assert.equal(await textOf('#shopMsg'), '', 'no hint for an expired order');
});

test('online payment with WeChat: focus polls at once; closing while waiting stops polling and leaves the hint', async () => {
  const { mark, order } = await orderOnline(1);
  assert.deepEqual((await received('user/create_order')).body, { combo_id: 1, method: 'wxpay' });
  const d = await payView();
  assert.deepEqual([d.title, d.icon, d.colour, d.tip], ['微信支付', '微', 'rgb(7, 193, 96)', '已在浏览器中打开付款页面，请用微信完成付款，到账后会自动开通 VIP。']);
  await waitFor('the first poll', () => statusPolls(mark, order.order_no).length >= 1, { timeout: 8000 });
  await sleep(300);
  const n = statusPolls(mark, order.order_no).length;
  const focusAt = Date.now();
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await waitFor('a poll after the focus', () => statusPolls(mark, order.order_no).length > n, { timeout: 3000 });
  assert.ok(statusPolls(mark, order.order_no)[n].at - focusAt < 2000, 'polled soon after the focus, before the next 3 s step');
  await page.click('#payClose');
  assert.deepEqual(await page.evaluate(() => { const m = document.getElementById('shopMsg'); return [m.textContent, m.classList.contains('ok')]; }),
    ['订单未完成支付，付款后可在「我的订单」中查看', true]);
  const m = statusPolls(mark, order.order_no).length;
  await sleep(3500);
  assert.equal(statusPolls(mark, order.order_no).length, m, 'no poll after closing');
  // The payment page can no longer be reopened once the order left "pending".
  await shopCtl({ order: { order_no: order.order_no, status: 'cancelled' } });
});

test('online payment: a link the client cannot open; polling ends at the cap; an order that fails shows the service message', async () => {
  // An order whose payment link is no web address: nothing is opened.
  await shopCtl({ payment_url: 'javascript:alert(1)//{order_no}' });
  await page.evaluate(() => import('/js/shop.js').then((m) => { m.PAY_POLL.cap = 5000; }));
  const before = world.opened().length;
  try {
    const { mark, order } = await orderOnline(2);
    assert.equal(order.opened, false);
    assert.equal((await payView()).tip, '没能自动打开浏览器，请点「重新打开付款页」。');
    await page.click('#payReopen');
    await waitToast('支付链接已失效，请重新下单');
    assert.equal((await toastState()).err, true);
    await sleep(8000);
    assert.equal(statusPolls(mark, order.order_no).length, 1, 'one poll at 4 s, none after the cap');
    assert.equal(world.opened().length, before, 'nothing opened');
    await page.click('#payClose');
  } finally {
    await page.evaluate(() => import('/js/shop.js').then((m) => { m.PAY_POLL.cap = 20 * 60 * 1000; }));
    await shopCtl({ payment_url: '' });
  }
  // A refusal of the service shows its message in the line and as an error toast.
  await page.route('**/v1/acct/create_order', async (r) => {
    await sleep(600);
    r.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: false, msg: '套餐不存在' }) }).catch(() => {});
  });
  try {
    await page.click('#buyBtn');
    assert.deepEqual(await page.evaluate(() => { const b = document.getElementById('buyBtn'); return [b.textContent, b.disabled]; }), ['创建订单中…', true]);
    await waitToast('套餐不存在');
    assert.equal((await toastState()).err, true);
    assert.equal(await textOf('#shopMsg'), '套餐不存在');
    assert.equal(await textOf('#buyBtn'), '去支付');
  } finally {
    await page.unroute('**/v1/acct/create_order');
  }
});

// ---------- languages ----------
// Every text node and translated attribute under the given roots.
function collect(roots) {
  const out = [];
  for (const sel of roots) {
    const root = document.querySelector(sel);
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
    for (let n = walker.currentNode; n; n = walker.nextNode()) {
      if (n.nodeType === 3) {
        if (n.nodeValue.trim() && !n.parentElement.closest('[data-noi18n]')) out.push([sel + ' ' + (n.parentElement.id || n.parentElement.className), n.nodeValue]);
      } else for (const a of ['placeholder', 'title', 'aria-label']) if (n.hasAttribute(a)) out.push([sel + '@' + a, n.getAttribute(a)]);
    }
  }
  return out;
}
async function assertTranslated(lang, what, roots, least = 3) {
  await tick();
  const texts = await page.evaluate(`(${collect})(${JSON.stringify(roots)})`);
  assert.ok(texts.length >= least, `${what}: ${texts.length} texts`);
  let bad;
  if (lang === 'en') bad = texts.filter(([, t]) => /[\u4e00-\u9fff]/.test(t));
  else {
    const { TW_CHARS } = await import(pathToFileURL(path.join(DIST, 'i18n-tw.js')).href);
    bad = texts.filter(([, t]) => [...t].some((c) => TW_CHARS[c]));
  }
  assert.deepEqual(bad, [], `${what} in ${lang}: untranslated texts`);
  return texts;
}

test('the shop and its dialogs in English and Traditional Chinese', async () => {
  await shopCtl({ combos: DEFAULT_COMBOS, pay_methods: ALL_METHODS, balance: '500.00', first_discount: 20, first_discount_set: 20 });
  for (const lang of ['en', 'zh-TW']) {
    await page.evaluate((l) => import('/js/i18n.js').then((m) => m.chooseLang(l)), lang);
    await syncAccount();
    await nav('shop');
    await waitPage('shop');
    await openShop();
    await choosePlan(0);
    await chooseTile(3);
    await assertTranslated(lang, 'shop', ['#page-shop', '#nav']);
    // Balance: confirmation and result.
    await page.click('#buyBtn');
    await page.waitForSelector('#balDlg:not([hidden])');
    await assertTranslated(lang, 'balance confirmation', ['#balDlg']);
    await page.click('#balOk');
    await page.waitForSelector('#paidDlg:not([hidden])');
    await assertTranslated(lang, 'balance payment done', ['#paidDlg', '#shopMsg']);
    await world.shot(page, `shop-paid-${lang}.png`);
    await page.click('#paidOk');
    await waitPage('home');
    // Online (USDT, then Alipay): waiting, the manual check's toast, then
    // expired (seen at once through a focus poll).
    const tile = lang === 'en' ? 2 : 0;
    const { order } = await orderOnline(tile);
    await assertTranslated(lang, `payment dialog ${tile}`, ['#payDlg']);
    await page.click('#payCheck');
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    await assertTranslated(lang, 'pending toast', ['#toast'], 1);
    await shopCtl({ order: { order_no: order.order_no, status: 'expired' } });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.waitForFunction(() => document.getElementById('payCheck').disabled && document.getElementById('payState').classList.contains('bad'), null, { timeout: 8000 });
    await assertTranslated(lang, 'expired order', ['#payDlg']);
    await world.shot(page, `shop-pay-${tile}-${lang}.png`);
    await page.click('#payClose');
    // Nothing to pay with.
    await shopCtl({ pay_methods: { alipay: 0, wechat: 0, usdt: 0, balance: 0 } });
    await openShop();
    await page.click('#buyBtn');
    await page.waitForFunction(() => document.getElementById('shopMsg').textContent !== '');
    await assertTranslated(lang, 'no payment method', ['#page-shop']);
    await shopCtl({ pay_methods: ALL_METHODS });
    if (lang === 'en') {
      assert.equal(await textOf('#buyBtn'), 'Pay');
      assert.equal(await textOf('#payNone'), 'No payment method available');
    } else {
      assert.equal(await textOf('#buyBtn'), '去支付');
      assert.equal(await textOf('#payNone'), '暫無可用的支付方式');
    }
  }
  await page.evaluate(() => import('/js/i18n.js').then((m) => m.chooseLang('zh-CN')));
  assert.equal(await textOf('#payNone'), '暂无可用的支付方式');
});

test('no script error on the way', () => {
  assert.deepEqual(world.pageErrors || [], []);
});
