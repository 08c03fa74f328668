// User-centre panel: commission withdrawal (summary, rules, payout address,
// request, history).
import { mk, isTrue } from './util.js';
import { api, apiGET, errText } from './api.js';
import { toast, formMsg, withBusy } from './shell.js';
import { num, cents, pagedList, failText, confirmText } from './uc-common.js';

// A TRC20 address: "T" and 33 characters of the Base58 alphabet.
export function validTrc20(a) { return /^T[1-9A-HJ-NP-Za-km-z]{33}$/.test(a); }
// Digits with at most two decimals, above zero.
export function validAmount(s) { return /^\d+(\.\d{1,2})?$/.test(s) && Number(s) > 0; }
var STATUS = { 0: '审核中', 1: '已打款', 2: '已驳回' };

var W = null;  // the open panel's elements and data

function field(id, ph, type) {
  var f = mk('label', 'field');
  var i = mk('input');
  i.id = id;
  i.placeholder = ph;
  i.type = type || 'text';
  i.autocomplete = type === 'password' ? 'current-password' : 'off';
  i.spellcheck = false;
  f.appendChild(i);
  return f;
}
function stat(label, id) {
  var s = mk('div', 'wd-stat');
  var v = mk('div', 'wd-v num', '--');
  v.id = id;
  s.append(v, mk('div', 'wd-k', label));
  return s;
}

function build(body) {
  var w = { d: null };
  var sum = mk('div', 'wd-sum');
  sum.append(stat('可用余额', 'wdBal'), stat('提现中（冻结）', 'wdFrozen'), stat('最低提现', 'wdMin'));
  w.desc = mk('p', 'wd-desc');
  w.desc.id = 'wdDesc';
  w.rules = mk('ul', 'wd-rules');
  w.rules.id = 'wdRules';
  var addr = mk('div', 'wd-form');
  var al = mk('div', 'wd-lab');
  al.append(mk('span', null, '收款地址'), (w.addrLabel = mk('span', 'wd-addr num')));
  w.addrLabel.id = 'wdAddrLabel';
  var af = field('wdAddr', 'TRC20 收款地址（T 开头）'), pf = field('wdPass', '登录密码', 'password');
  w.addr = af.firstChild; w.pass = pf.firstChild;
  w.save = mk('button', 'btn-ghost wd-btn', '保存地址');
  w.save.type = 'button';
  w.save.id = 'wdSave';
  w.addrMsg = mk('p', 'form-msg');
  w.addrMsg.id = 'wdAddrMsg';
  addr.append(al, af, pf, w.save, w.addrMsg);

  var ap = mk('div', 'wd-form');
  var aml = mk('div', 'wd-lab');
  aml.append(mk('span', null, '提现金额'), (w.fee = mk('span', 'wd-fee num')));
  w.fee.id = 'wdFee';
  var amf = mk('label', 'field');
  w.amount = mk('input');
  w.amount.id = 'wdAmount';
  w.amount.inputMode = 'decimal';
  w.amount.autocomplete = 'off';
  w.all = mk('button', 'wd-all', '全部');
  w.all.type = 'button';
  w.all.id = 'wdAll';
  amf.append(w.amount, w.all);
  w.apply = mk('button', 'btn-primary', '申请提现');
  w.apply.type = 'button';
  w.apply.id = 'wdApply';
  w.applyMsg = mk('p', 'form-msg');
  w.applyMsg.id = 'wdApplyMsg';
  ap.append(aml, amf, w.apply, w.applyMsg);

  var hist = mk('div', 'wd-hist');
  hist.appendChild(mk('div', 'group-t', '提现记录'));
  w.rows = mk('div', 'list wd-rows');
  w.rows.id = 'wdRows';
  w.list = pagedList({
    fetchPage: function (page, size) { return apiGET('/v1/acct/records?kind=withdraw&page=' + page + '&size=' + size, 10000); },
    render: function (list) {
      w.rows.textContent = '';
      if (!list.length) { w.rows.appendChild(mk('p', 'empty', '暂无提现记录')); return; }
      list.forEach(function (x) { w.rows.appendChild(histRow(x)); });
    },
    fail: function (m) { w.rows.textContent = ''; w.rows.appendChild(mk('p', 'empty err', m)); }
  });
  hist.append(w.rows, w.list.pager);

  body.append(sum, w.desc, w.rules, addr, ap, hist);
  w.amount.addEventListener('input', function () { paintFee(); });
  w.all.addEventListener('click', function () {
    var b = num(w.d && w.d.balance);
    if (b > 0) { w.amount.value = String(w.d.balance); paintFee(); }
  });
  w.save.addEventListener('click', saveAddress);
  w.apply.addEventListener('click', applyWithdraw);
  return w;
}

function histRow(x) {
  var r = mk('div', 'wd-row');
  var left = mk('div', 'grow');
  var top = mk('div', 'wd-row-t');
  top.appendChild(mk('span', 'wd-amt num', '¥' + (x.amount != null ? String(x.amount) : '0.00')));
  if (num(x.fee) > 0) top.appendChild(mk('span', 'wd-rfee num', '手续费 ¥' + String(x.fee)));
  left.appendChild(top);
  var meta = (x.created_at ? String(x.created_at) : '') + (x.remark ? ' · ' + String(x.remark) : '');
  left.appendChild(mk('div', 'wd-meta', meta));
  var st = Number(x.status);
  var tag = mk('span', 'tag st-' + (STATUS[st] ? st : 'x'), STATUS[st] || '审核中');
  r.append(left, tag);
  return r;
}

function hasAddress() { return !!(W && W.d && W.d.address); }
function pending() { return !!(W && W.d && Number(W.d.pending) === 1); }
function paintFee() {
  if (!W) return;
  var s = '';
  if (pending()) s = '有一笔正在审核';
  else if (hasAddress()) {
    var a = Number(W.amount.value), f = num(W.d && W.d.fee_rate);
    if (a > 0 && f > 0) s = '本次手续费 ¥' + cents(a * f / 100);
  }
  W.fee.textContent = s;
}
function render() {
  if (!W) return;
  var d = W.d || {};
  var enabled = isTrue(d.enabled);
  var v = function (x, none) { return x == null || x === '' ? none : '¥' + String(x); };
  document.getElementById('wdBal').textContent = v(d.balance, '¥0.00');
  document.getElementById('wdFrozen').textContent = v(d.frozen, '¥0.00');
  document.getElementById('wdMin').textContent = d.min_amount == null || d.min_amount === '' ? '--' : '¥' + String(d.min_amount);
  W.desc.textContent = '';
  W.desc.appendChild(mk('span', null, '提现打款到你的 USDT(TRC20) 收款地址，仅支持 TRC20（波场）网络。'));
  if (!enabled) W.desc.appendChild(mk('span', 'wd-closed', '提现暂未开放。'));
  W.rules.textContent = '';
  var fee = num(d.fee_rate);
  [
    '单次提现不能低于 ¥' + (d.min_amount != null && d.min_amount !== '' ? String(d.min_amount) : '0.00'),
    fee > 0 ? '提现手续费：每次 ' + String(Math.round(fee * 100) / 100) + '%，从提现金额里扣' : '提现不收手续费',
    '审核通过后，由财务人员换算成 USDT 打款到你的收款地址',
    '提现进度可在下方「提现记录」查看'
  ].forEach(function (t) { W.rules.appendChild(mk('li', null, t)); });
  W.addrLabel.textContent = d.address ? String(d.address) : '未设置 · 提现前需先填写';
  if (!W.addr.value && d.address) W.addr.value = String(d.address);
  W.amount.placeholder = '可提现 ¥' + (d.balance != null && d.balance !== '' ? String(d.balance) : '0.00');
  W.apply.disabled = !(enabled && d.address && Number(d.pending) !== 1);
  paintFee();
}

// The withdrawal data, then the history (page 1, or the current page).
function load(firstPage) {
  var w = W;
  return apiGET('/v1/acct/withdraw', 10000).then(function (r) {
    if (w !== W) return null;
    if (!r || !r.ok) { w.rows.textContent = ''; w.rows.appendChild(mk('p', 'empty err', failText(null, r))); return false; }
    w.d = r.data || {};
    render();
    return w.list.load(firstPage ? 1 : undefined);
  }, function (e) {
    if (w !== W) return null;
    w.rows.textContent = '';
    w.rows.appendChild(mk('p', 'empty err', failText(e)));
    return false;
  });
}

function saveAddress() {
  var w = W, a = w.addr.value.trim(), p = w.pass.value;
  if (!validTrc20(a)) { formMsg(w.addrMsg, '请填写正确的 TRC20 地址（T 开头，34 位）'); return; }
  if (!p) { formMsg(w.addrMsg, '请输入登录密码'); return; }
  formMsg(w.addrMsg, '');
  withBusy(w.save, '保存中…', function () {
    return api('/v1/acct/withdraw_address', { address: a, password: p }, 10000).then(function (r) {
      if (!r || !r.ok) { formMsg(w.addrMsg, (r && r.msg) || '保存失败'); return; }
      w.pass.value = '';
      formMsg(w.addrMsg, '收款地址已保存', true);
      if (w === W) { w.addr.value = ''; return load(false); }
    }, function (e) { formMsg(w.addrMsg, '保存失败：' + errText(e)); });
  });
}

function applyWithdraw() {
  var w = W, amt = w.amount.value.trim();
  if (w.apply.disabled) return;
  if (!validAmount(amt)) { formMsg(w.applyMsg, '请输入正确的金额（最多两位小数）'); render(); return; }
  formMsg(w.applyMsg, '');
  if (!confirmText('确认提现 ¥' + amt + ' 到 ' + String(w.d.address) + '？审核期间这笔金额会被冻结。')) { render(); return; }
  withBusy(w.apply, '提交中…', function () {
    return api('/v1/acct/withdraw_apply', { amount: amt }, 10000).then(function (r) {
      if (!r || !r.ok) { formMsg(w.applyMsg, (r && r.msg) || '提交失败'); return; }
      w.amount.value = '';
      toast('提现申请已提交，等待审核打款');
      if (w === W) return load(true);
    }, function (e) { formMsg(w.applyMsg, '提交失败：' + errText(e)); });
  }).then(function () { if (w === W) render(); });
}

export var withdrawPanel = {
  open: function (body) {
    W = build(body);
    W.rows.appendChild(mk('p', 'empty', '加载中…'));
    render();
    load(true);
  },
  refresh: function () { return load(false); },
  close: function () { if (W) W.list.cancel(); W = null; }
};
