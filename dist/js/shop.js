// The shop page: plans, payment methods, the first-purchase discount, and
// paying online (the payment dialog and its order-status poll) or from the
// account balance. Texts from the service are written as text, never markup.
import { $, qsa, mk, text, now } from './util.js';
import { api, apiGET, errText } from './api.js';
import { S, acctId } from './state.js';
import { toast, showPage, formMsg, withBusy } from './shell.js';
import { renderAccount, quietSync } from './account.js';

// ---------- page state ----------
var METHODS = ['alipay', 'wechat', 'usdt', 'balance'];       // switch of each tile
var ORDER_METHODS = ['alipay', 'wxpay', 'usdt'];              // method sent for tiles 0 to 2
var DEFAULT_SWITCHES = { alipay: 0, wechat: 0, usdt: 1, balance: 1 };
var BADGE_COLOURS = ['red', 'orange', 'blue', 'green'];

var shop = { plans: [], loaded: false, sel: 0, switches: null, method: 2, seq: 0, paySeq: 0 };

// The order-status poll: first 4 s after the dialog opens, then every 3 s,
// never beyond 20 minutes; 0.3 s after the window regains the focus.
export var PAY_POLL = { first: 4000, every: 3000, cap: 20 * 60 * 1000, focus: 300, closeAfterPaid: 2500 };

// ---------- numbers ----------
function num(v) { var n = Number(v); return isFinite(n) ? n : 0; }
function clamp(v, lo, hi) { return Math.min(hi, Math.max(lo, v)); }
function money(v) { return num(v).toFixed(2); }
// Cents from a yuan amount, free of the binary fraction's noise.
function cents(x) { return Math.round(Number(x.toFixed(6))); }
function pad(n) { return (n < 10 ? '0' : '') + n; }

function plan() { return shop.plans.length ? shop.plans[clamp(shop.sel, 0, shop.plans.length - 1)] : null; }
function discount(a) { return a ? clamp(num(a.first_discount), 0, 90) : 0; }
// What the chosen plan costs this account: the first-purchase discount,
// rounded to cents, at least 0.01.
export function duePrice(price, d) {
  price = num(price);
  d = clamp(num(d), 0, 90);
  if (!(d > 0)) return price;
  return Math.max(0.01, cents(price * (100 - d)) / 100);
}
function due() { var p = plan(); return p ? duePrice(p.price, discount(S.account)) : 0; }
function balance() { return S.account ? num(S.account.balance) : 0; }
function balanceShort() { return balance() < due() - 1e-9; }

// A service time (year-month-day hours:minutes:seconds, UTC+08:00) in ms, or NaN.
function serviceMs(s) {
  var m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2}))?/.exec(String(s || '').trim());
  if (!m) return NaN;
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0)) - 8 * 3600 * 1000;
}
function localTime(ms) {
  var d = new Date(ms);
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + pad(d.getHours()) + ':' + pad(d.getMinutes());
}
// The VIP end after buying the plan: from the current VIP end when it lies
// ahead, else from now.
function expectedExpiry(p) {
  var base = serviceMs(S.account && S.account.expire_time_vip), t = now();
  if (!(base > t)) base = t;
  return localTime(base + num(p.day) * 24 * 3600 * 1000);
}

// ---------- loading ----------
export function loadShop() {
  var seq = ++shop.seq;
  apiGET('/v1/acct/combos', 10000).then(function (r) {
    if (seq !== shop.seq) return;
    var list = r && r.ok && r.data && Array.isArray(r.data.combos) ? r.data.combos.filter(function (p) { return p && typeof p === 'object'; }) : [];
    shop.plans = list;
    shop.loaded = true;
    renderPlans();
  }, function (e) {
    if (seq !== shop.seq || shop.loaded) return;
    var box = $('shopPlans');
    box.textContent = '';
    box.appendChild(mk('p', 'empty err', '套餐加载失败：' + errText(e)));
  });
  apiGET('/v1/acct/pay_methods', 10000).then(function (r) {
    if (seq !== shop.seq) return;
    shop.switches = r && r.ok && r.data && typeof r.data === 'object' ? r.data : DEFAULT_SWITCHES;
    renderMethods();
  }, function () {
    if (seq !== shop.seq) return;
    shop.switches = DEFAULT_SWITCHES;
    renderMethods();
  });
}

// ---------- rendering ----------
function renderPlans() {
  var box = $('shopPlans');
  box.textContent = '';
  if (!shop.plans.length) {
    box.appendChild(mk('p', 'empty', '暂无套餐'));
    renderSummary();
    return;
  }
  shop.sel = clamp(shop.sel, 0, shop.plans.length - 1);
  shop.plans.forEach(function (p, i) {
    var card = mk('button', 'plan');
    card.type = 'button';
    card.setAttribute('data-plan', String(i));
    var tag = p.tag == null ? '' : String(p.tag);
    var colour = BADGE_COLOURS.indexOf(String(p.tag_color || '')) >= 0 ? String(p.tag_color) : 'red';
    if (tag) {
      card.appendChild(mk('span', 'badge ' + colour, tag));
      if (colour === 'red') card.classList.add('hot');
    }
    card.appendChild(mk('span', 'pname', p.name ? String(p.name) : '套餐 ' + (i + 1)));
    var price = num(p.price), day = num(p.day);
    card.appendChild(mk('span', 'pprice num', price.toFixed(1) + '元'));
    card.appendChild(mk('s', 'pref num', '¥' + (price * 1.5).toFixed(2)));
    card.appendChild(mk('span', 'pday num', (day ? (price / day).toFixed(2) : '--') + '元/天'));
    card.addEventListener('click', function () { shop.sel = i; renderSelection(); renderSummary(); });
    box.appendChild(card);
  });
  renderSelection();
  renderSummary();
}
function renderSelection() {
  qsa('#shopPlans .plan').forEach(function (c) { c.classList.toggle('sel', Number(c.getAttribute('data-plan')) === shop.sel); });
}

// Banner, amount, expected expiry, balance tag and the buy button: whatever
// depends on the account, the plan or the method.
function renderSummary() {
  var a = S.account, p = plan();
  var set = a ? Math.round(clamp(num(a.first_discount_set), 0, 90) * 100) / 100 : 0;
  var promo = $('shopPromo');
  promo.hidden = !(set > 0);
  if (set > 0) text(promo, '🎁 首购享' + set + '%折扣');
  var amt = $('shopAmount');
  amt.textContent = '';
  if (!p) {
    amt.textContent = '--';
    text($('shopExpiry'), '--');
  } else {
    var d = due(), full = num(p.price);
    if (cents(d * 100) !== cents(full * 100)) amt.appendChild(mk('s', 'was', '¥' + money(full)));
    amt.appendChild(mk('span', 'due', '¥' + money(d)));
    text($('shopExpiry'), expectedExpiry(p));
  }
  text($('payBalance'), '¥' + money(balance()));
  qsa('#payGrid [data-pay="3"]').forEach(function (t) { t.classList.toggle('short', !!p && balanceShort()); });
  var buy = $('buyBtn');
  if (!buy.disabled) text(buy, '去支付');
}
function switches() { return shop.switches || DEFAULT_SWITCHES; }
function enabled(i) { return num(switches()[METHODS[i]]) === 1; }
function renderMethods() {
  var shown = [0, 1, 2, 3].filter(enabled);
  var grid = $('payGrid');
  qsa('[data-pay]', grid).forEach(function (t) {
    var i = Number(t.getAttribute('data-pay'));
    t.hidden = shown.indexOf(i) < 0;
    t.classList.toggle('sel', i === shop.method);
  });
  grid.hidden = !shown.length;
  grid.style.gridTemplateColumns = 'repeat(' + Math.max(1, shown.length) + ', 1fr)';
  $('payNone').hidden = shown.length > 0;
  if (shown.length && shown.indexOf(shop.method) < 0) { shop.method = shown[0]; return renderMethods(); }
  renderSummary();
}
// Called with every re-render of the account.
export function renderShopAccount() { renderSummary(); }

// ---------- buying ----------
function shopMsg(msg, ok) { formMsg($('shopMsg'), msg, ok); }
function buy() {
  shopMsg('');
  if (!enabled(shop.method)) { shopMsg('暂无可用的支付方式'); return; }
  if (shop.method < 3) { payOnline(ORDER_METHODS[shop.method]); return; }
  var p = plan();
  if (!p) { toast('请选择套餐'); return; }
  if (!S.account) { showPage('login'); return; }
  var d = due();
  if (balanceShort()) { shopMsg('余额不足，可邀请好友获得返利'); toast('余额不足', true); return; }
  var b = balance();
  text($('balAmount'), '¥' + money(d));
  text($('balLine'), '当前余额 ¥' + money(b) + '，支付后剩余 ¥' + money(Math.max(0, cents((b - d) * 100) / 100)));
  $('balDlg').hidden = false;
  $('balOk').focus();
}

function payBalance() {
  $('balDlg').hidden = true;
  var p = plan(), id = acctId();
  if (!p) { toast('请选择套餐'); return; }
  var price = due();
  return withBusy($('buyBtn'), '支付中…', function () {
    return api('/v1/acct/buy_balance', { combo_id: num(p.id) }, 10000).then(function (r) {
      if (!r || !r.ok) { var m = (r && r.msg) || '支付失败'; shopMsg(m); toast(m, true); return; }
      var d = r.data || {}, a = S.account;
      if (a && a.id === id) {
        if (d.expire_time_vip) a.expire_time_vip = d.expire_time_vip;
        a.is_vip = 1;
        a.first_discount = 0;
        if (d.balance != null && d.balance !== '') a.balance = String(d.balance);
        renderAccount();
      }
      var exp = d.expire_time_vip ? String(d.expire_time_vip) : '';
      if (exp) shopMsg('支付成功，VIP 有效期至 ' + exp, true);
      renderSummary();
      text($('paidExpiry'), exp ? 'VIP 有效期至 ' + exp : 'VIP 已开通');
      var left = d.balance != null && d.balance !== '' ? d.balance : (a && a.balance != null && a.balance !== '' ? a.balance : null);
      text($('paidSum'), '本次支付 ¥' + money(price) + (left != null ? '，剩余余额 ¥' + money(left) : ''));
      $('paidDlg').hidden = false;
      $('paidOk').focus();
      quietSync();
    }, function (e) { var m = '支付失败：' + errText(e); shopMsg(m); toast(m, true); });
  });
}

// ---------- online payment ----------
var pay = { order: null, method: 'usdt', state: '', timer: null, opened: 0, seq: 0, inflight: null };
var PAY_LOOK = {
  usdt: { title: 'USDT 支付', icon: 'U', colour: '#26a17b' },
  alipay: { title: '支付宝支付', icon: '支', colour: '#1677ff' },
  wxpay: { title: '微信支付', icon: '微', colour: '#07c160' }
};

function payOnline(method) {
  var p = plan();
  if (!p) { toast('请选择套餐'); return; }
  if (!S.account) { showPage('login'); return; }
  return withBusy($('buyBtn'), '创建订单中…', function () {
    return api('/v1/acct/create_order', { combo_id: num(p.id), method: method }, 20000).then(function (r) {
      if (!r || !r.ok) { var m = (r && r.msg) || '下单失败'; shopMsg(m); toast(m, true); return; }
      openPayDialog(r.data || {});
    }, function (e) { var m = '下单失败：' + errText(e); shopMsg(m); toast(m, true); });
  });
}

function openPayDialog(o) {
  stopPoll();
  var method = Object.prototype.hasOwnProperty.call(PAY_LOOK, o.method) ? String(o.method) : 'usdt';
  var look = PAY_LOOK[method];
  pay.seq++;
  pay.order = o.order_no != null ? String(o.order_no) : '';
  pay.method = method;
  pay.state = 'waiting';
  pay.opened = now();
  pay.inflight = null;
  text($('payTitle'), look.title);
  var ic = $('payIcon');
  text(ic, look.icon);
  ic.style.background = look.colour;
  text($('payAmount'), '¥' + (o.amount != null ? String(o.amount) : ''));
  var usdt = o.actual_amount != null ? String(o.actual_amount) : '';
  $('payUsdt').hidden = !usdt;
  text($('payUsdt'), usdt ? '需支付 ' + usdt + ' USDT' : '');
  text($('payName'), o.name != null ? String(o.name) : '');
  text($('payOrder'), pay.order);
  setPayState('waiting', '等待支付…');
  var tip;
  if (o.opened === false) tip = '没能自动打开浏览器，请点「重新打开付款页」。';
  else if (method === 'usdt') tip = '已在浏览器中打开付款页面，按页面提示转账 USDT，到账后会自动开通 VIP。';
  else tip = '已在浏览器中打开付款页面，请用' + (method === 'alipay' ? '支付宝' : '微信') + '完成付款，到账后会自动开通 VIP。';
  text($('payTip'), tip);
  $('payCheck').disabled = false;
  $('payDlg').hidden = false;
  schedulePoll(PAY_POLL.first);
}
function setPayState(state, label) {
  var box = $('payState');
  box.classList.toggle('ok', state === 'paid');
  box.classList.toggle('bad', state === 'failed');
  text($('payStateText'), label);
}
function payOpen() { return !$('payDlg').hidden; }
function stopPoll() { clearTimeout(pay.timer); pay.timer = null; }
function schedulePoll(ms) {
  stopPoll();
  if (!payOpen() || pay.state !== 'waiting') return;
  if (now() + ms - pay.opened > PAY_POLL.cap) return;
  var seq = pay.seq;
  pay.timer = setTimeout(function () {
    pay.timer = null;
    pollOnce().then(function () { if (seq === pay.seq) schedulePoll(PAY_POLL.every); });
  }, ms);
}
// One order-status request at a time; resolves with the status seen
// ('pending' for failures), after the dialog took it in.
function pollOnce() {
  if (pay.inflight) return pay.inflight;
  var seq = pay.seq, order = pay.order;
  var p = apiGET('/v1/acct/order_status?order_no=' + encodeURIComponent(order), 10000).then(function (r) {
    var st = r && r.ok && r.data && typeof r.data.status === 'string' ? r.data.status : 'pending';
    if (seq === pay.seq) settle(st, r && r.data ? r.data : {});
    return st;
  }, function () { return 'pending'; }).finally(function () { if (pay.inflight === p) pay.inflight = null; });
  pay.inflight = p;
  return p;
}
function settle(st, d) {
  if (pay.state !== 'waiting') return;
  if (st === 'paid') paid(d);
  else if (st === 'expired' || st === 'cancelled') {
    pay.state = 'failed';
    stopPoll();
    pay.order = null;
    setPayState('failed', '订单已过期，请重新下单');
    $('payCheck').disabled = true;
    text($('payTip'), '订单超时未支付，请关闭窗口后重新下单。');
  }
}
function paid(d) {
  var seq = pay.seq;
  pay.state = 'paid';
  stopPoll();
  pay.order = null;
  setPayState('paid', '支付成功，VIP 已开通');
  $('payCheck').disabled = true;
  text($('payTip'), '感谢购买，可以关闭此窗口。');
  toast('支付成功，VIP 已开通');
  var id = acctId();
  Promise.resolve(quietSync()).then(function () {
    var a = S.account;
    var exp = d.expire_time_vip ? String(d.expire_time_vip) : (a && a.id === id && a.expire_time_vip ? String(a.expire_time_vip) : '');
    if (exp) shopMsg('支付成功，VIP 有效期至 ' + exp, true);
    renderSummary();
  });
  setTimeout(function () { if (seq === pay.seq && pay.state === 'paid') closePay(); }, PAY_POLL.closeAfterPaid);
}
function closePay() {
  stopPoll();
  var waiting = pay.state === 'waiting';
  $('payDlg').hidden = true;
  if (waiting) shopMsg('订单未完成支付，付款后可在「我的订单」中查看', true);
}
function checkNow() {
  return withBusy($('payCheck'), '查询中…', function () {
    var seq = pay.seq;
    return pollOnce().then(function (st) {
      if (seq === pay.seq && st !== 'paid' && st !== 'expired' && st !== 'cancelled') toast('暂未收到付款，请稍后再试');
    });
  }).then(function () { if (pay.state !== 'waiting') $('payCheck').disabled = true; });
}
function reopen() {
  var order = $('payOrder').textContent;
  if (pay.order) order = pay.order;
  return api('/v1/acct/open_pay', { order_no: order }, 10000).then(function (r) {
    if (!r || !r.ok) { toast((r && r.msg) || '打开失败', true); return; }
    if (!r.data || r.data.opened !== true) toast('打开失败', true);
  }, function (e) { toast('打开失败：' + errText(e), true); });
}

export function initShop() {
  $('buyBtn').addEventListener('click', buy);
  qsa('#payGrid [data-pay]').forEach(function (t) {
    t.addEventListener('click', function () { shop.method = Number(t.getAttribute('data-pay')); shopMsg(''); renderMethods(); });
  });
  $('balCancel').addEventListener('click', function () { $('balDlg').hidden = true; });
  $('balOk').addEventListener('click', payBalance);
  $('paidOk').addEventListener('click', function () { $('paidDlg').hidden = true; showPage('home'); });
  $('payCheck').addEventListener('click', checkNow);
  $('payReopen').addEventListener('click', reopen);
  $('payClose').addEventListener('click', closePay);
  window.addEventListener('focus', function () {
    if (payOpen() && pay.state === 'waiting' && !pay.inflight) schedulePoll(PAY_POLL.focus);
  });
  renderMethods();
}
