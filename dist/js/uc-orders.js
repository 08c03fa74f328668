// User-centre panel: the orders. They load in batches of 50 and are split
// into screen pages so that the panel never scrolls; "下一页" past the
// loaded cards fetches the next batch.
import { $, mk, now } from './util.js';
import { apiGET, errText } from './api.js';
import { toast, showPage } from './shell.js';
import { setCount, currentPanel } from './user.js';
import { makePager, copyText } from './uc-common.js';

var BATCH = 50;
var PAY_TYPES = { 1: 'USDT支付', 2: '支付宝', 3: '银联', 4: '余额支付', 5: '系统充值', 6: '微信支付' };
export function payTypeLabel(t) { return PAY_TYPES[Number(t)] || '其他'; }

// Loaded orders, server total, whether the last batch came back empty,
// screen pages as [first, end) card indexes, current page, generation.
var O = { list: [], total: 0, ended: false, pages: [[0, 0]], page: 0, gen: 0, loading: false, box: null, cards: null, pager: null };

function fetchBatch(n) {
  return apiGET('/v1/acct/records?kind=orders&page=' + n + '&size=' + BATCH, 10000);
}
function more() { return !O.ended && O.total > O.list.length; }

function card(o) {
  var c = mk('div', 'ord-card');
  var head = mk('div', 'ord-h');
  head.append(mk('span', 'ord-nm', o.name ? String(o.name) : 'VIP会员'), mk('span', 'ord-amt num', '¥' + (o.amount != null ? String(o.amount) : '0.00')));
  c.appendChild(head);
  var line = function (k, v, cls) {
    var r = mk('div', 'ord-row' + (cls ? ' ' + cls : ''));
    r.append(mk('span', 'ord-k', k), mk('span', 'ord-v', v));
    c.appendChild(r);
    return r;
  };
  var no = String(o.order_no || '');
  var nr = line('订单号', no, 'ord-no');
  nr.title = '点击复制';
  nr.addEventListener('click', function () { copyText(no, '订单号已复制'); });
  line('支付金额', '¥' + (o.amount != null ? String(o.amount) : '0.00'));
  line('支付时间', o.pay_time ? String(o.pay_time) : '--');
  line('支付方式', payTypeLabel(o.pay_type));
  return c;
}

function emptyCard() {
  var c = mk('div', 'ord-empty');
  c.append(mk('div', 'ord-empty-t', '暂无订单'), mk('div', 'ord-empty-d', '购买 VIP 后，订单会显示在这里'));
  var b = mk('button', 'btn-primary', '去购买VIP');
  b.type = 'button';
  b.addEventListener('click', function () { showPage('shop'); });
  c.appendChild(b);
  return c;
}

// Splits the cards into screen pages and shows the current one.
function split(keepIndex) {
  if (!O.cards || !O.cards.isConnected) return;
  var kids = Array.prototype.slice.call(O.cards.children);
  kids.forEach(function (k) { k.hidden = false; });
  O.pager.hidden = false;
  var app = $('app'), head = $('subHead');
  var avail = app.clientHeight;
  var headBottom = head.offsetTop + head.offsetHeight;
  var room = avail - (headBottom + 6) - (O.pager.offsetHeight + 24);
  var pages = [], start = 0, used = 0;
  for (var i = 0; i < kids.length; i++) {
    var h = kids[i].offsetHeight + 10;
    if (i > start && used + h > room) { pages.push([start, i]); start = i; used = 0; }
    used += h;
  }
  pages.push([start, kids.length]);
  O.pages = pages;
  if (keepIndex != null) O.page = pageOf(keepIndex);
  O.page = Math.min(Math.max(0, O.page), pages.length - 1);
  paint();
}
function pageOf(index) {
  for (var p = 0; p < O.pages.length; p++) if (index >= O.pages[p][0] && index < O.pages[p][1]) return p;
  return O.pages.length - 1;
}
function paint() {
  var kids = O.cards.children, cur = O.pages[O.page];
  for (var i = 0; i < kids.length; i++) kids[i].hidden = i < cur[0] || i >= cur[1];
  O.pager.set(O.page + 1, O.pages.length, more());
  O.pager.hidden = O.pages.length <= 1 && !more();
}

function showList() {
  O.box.textContent = '';
  if (!O.list.length) { O.box.appendChild(emptyCard()); setCount(''); return; }
  setCount('共 ' + O.total + ' 笔订单');
  O.cards = mk('div', 'ord-cards');
  O.list.forEach(function (o) { O.cards.appendChild(card(o)); });
  O.box.append(O.cards, O.pager);
  split(0);
}

// Batch 1: on opening and on refresh (the old cards stay until it arrives).
function loadFirst() {
  var gen = ++O.gen;
  O.loading = true;
  return fetchBatch(1).then(function (r) {
    if (gen !== O.gen) return null;
    O.loading = false;
    if (!r || !r.ok) {
      var m = (r && r.msg) ? String(r.msg) : '订单加载失败';
      O.box.textContent = '';
      O.box.appendChild(mk('p', 'empty err', m));
      if (m.indexOf('登录') >= 0) setTimeout(function () { showPage('login'); }, 1200);
      return false;
    }
    var d = r.data || {};
    O.list = Array.isArray(d.list) ? d.list.slice() : [];
    O.total = Math.max(Number(d.total) || 0, O.list.length);
    O.ended = !O.list.length;
    O.page = 0;
    showList();
    return true;
  }, function (e) {
    if (gen !== O.gen) return null;
    O.loading = false;
    O.box.textContent = '';
    O.box.appendChild(mk('p', 'empty err', '订单加载失败：' + errText(e)));
    return false;
  });
}

function nextBatch() {
  if (O.loading || !more()) return;
  var gen = O.gen, first = O.list.length;
  O.loading = true;
  fetchBatch(Math.floor(first / BATCH) + 1).then(function (r) {
    if (gen !== O.gen) return;
    O.loading = false;
    if (!r || !r.ok) { toast((r && r.msg) || '订单加载失败', true); return; }
    var d = r.data || {};
    var list = Array.isArray(d.list) ? d.list : [];
    if (d.total != null) O.total = Number(d.total) || 0;
    if (!list.length) { O.ended = true; paint(); return; }
    list.forEach(function (o) { O.list.push(o); O.cards.appendChild(card(o)); });
    O.total = Math.max(O.total, O.list.length);
    setCount('共 ' + O.total + ' 笔订单');
    split(first);
  }, function (e) {
    if (gen !== O.gen) return;
    O.loading = false;
    toast('订单加载失败：' + errText(e), true);
  });
}

function go(delta) {
  if (!O.cards || !O.cards.isConnected) return;
  if (delta > 0) {
    if (O.page < O.pages.length - 1) { O.page++; paint(); } else nextBatch();
  } else if (O.page > 0) { O.page--; paint(); }
}

var lastWheel = 0, resizeTimer = null;
function active() { return currentPanel() === 'orders' && O.cards && O.cards.isConnected; }
function inField(t) { return !!t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName)); }

export var ordersPanel = {
  open: function (body) {
    O.gen++;
    O.loading = false;
    O.list = []; O.total = 0; O.ended = false; O.page = 0; O.pages = [[0, 0]]; O.cards = null;
    O.pager = makePager(function () { go(-1); }, function () { go(1); });
    O.pager.id = 'ordPager';
    O.box = mk('div', 'ord-box');
    O.box.appendChild(mk('p', 'empty', '加载中…'));
    body.appendChild(O.box);
    loadFirst();
  },
  refresh: function () { return loadFirst(); },
  close: function () { O.gen++; O.loading = false; }
};

export function initOrders() {
  $('page-sub').addEventListener('wheel', function (e) {
    if (!active() || Math.abs(e.deltaY) < 8) return;
    var t = now();
    if (t - lastWheel < 350) return;
    lastWheel = t;
    go(e.deltaY > 0 ? 1 : -1);
  }, { passive: true });
  document.addEventListener('keydown', function (e) {
    if (!active() || inField(e.target)) return;
    if (e.key === 'ArrowRight' || e.key === 'PageDown') { e.preventDefault(); go(1); }
    else if (e.key === 'ArrowLeft' || e.key === 'PageUp') { e.preventDefault(); go(-1); }
  });
  window.addEventListener('resize', function () {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(function () {
      if (!active()) return;
      split(O.pages[O.page] ? O.pages[O.page][0] : 0);
    }, 120);
  });
}
