// User-centre panels: invitations and rebates (`share`) and the invitees.
import { mk, now } from './util.js';
import { apiGET, errText, SESSION_ENDED } from './api.js';
import { S, acctId } from './state.js';
import { toast } from './shell.js';
import { endSession } from './account.js';
import { durationText, mailLabel } from './signin.js';
import { ucPanel, setCount, currentPanel, paintRebate } from './user.js';
import { rebateOn, num, pagedList, copyText } from './uc-common.js';

// A count of days or a percentage: the value when it is a non-negative
// number, else the default.
function nonNeg(v, def) { var n = Number(v); return v != null && v !== '' && isFinite(n) && n >= 0 ? n : def; }
function dec2(n) { return String(Math.round(n * 100) / 100); }
function brandShort() { var b = window.ZV_BRAND || {}; return String(b.short || document.title || ''); }

// Everything the card, the share text and the rules need from the data.
export function inviteTerms(d) {
  d = d || {};
  var doms = Array.isArray(d.special_domains) ? d.special_domains.filter(function (s) { return typeof s === 'string' && s.trim(); }) : [];
  var sp = d.special_bonus_days;
  return {
    code: d.code ? String(d.code) : '',
    B: nonNeg(d.bonus_days, 1),
    rate: nonNeg(d.rebate_rate, 30),
    doms: doms,
    S: num(d.special_invitee_days != null ? d.special_invitee_days : sp),
    T: num(d.special_inviter_days != null ? d.special_inviter_days : sp),
    R: num(d.buy_reward_rate)
  };
}
export function shareText(d, origin) {
  var t = inviteTerms(d);
  var site = d && d.share_url ? String(d.share_url) : origin;
  if (t.code) site += (site.indexOf('?') >= 0 ? '&' : '?') + 'code=' + encodeURIComponent(t.code);
  var bonus = '';
  if (t.doms.length && t.S > 0) bonus = '，' + mailLabel(t.doms) + '注册' + (t.S === t.T ? '各得 ' : '即得 ') + durationText(t.S) + ' VIP 时长';
  else if (t.B > 0) bonus = '，双方各得 ' + durationText(t.B) + ' VIP 时长';
  return '我正在使用' + brandShort() + '，官网 ' + site + '，注册时填写我的福利码 ' + t.code + bonus + '，畅连专线，解锁全球网络。';
}
function shareWord(R) {
  if (Math.abs(R - 33.33) <= 0.05) return '三分之一';
  if (Math.abs(R - 50) <= 0.05) return '二分之一';
  if (Math.abs(R - 25) <= 0.05) return '四分之一';
  return dec2(R) + '%';
}
// The rules list, (a) to (f), as shown.
export function shareRules(d, rebate) {
  var t = inviteTerms(d), out = [];
  if (t.B > 0) out.push('邀请好友注册时填写您的福利码，双方各得 ' + durationText(t.B) + ' VIP 时长，一直累加没有上限；');
  if (t.doms.length && (t.S > 0 || t.T > 0) && !(t.S === t.B && t.T === t.B)) {
    var rw;
    if (t.S === t.T) rw = '双方各得 ' + durationText(t.S) + ' VIP 时长';
    else {
      var parts = [];
      if (t.S > 0) parts.push('好友得 ' + durationText(t.S) + ' VIP 时长');
      if (t.T > 0) parts.push('您得 ' + durationText(t.T) + ' VIP 时长');
      rw = parts.join('、');
    }
    out.push('好友使用 ' + mailLabel(t.doms) + '注册并填写您的福利码，' + rw + '，一直累加没有上限；');
  }
  if (t.R > 0) {
    out.push('好友每次购买 VIP，您获得所购时长 ' + shareWord(t.R) + ' 的 VIP 时长（如买 1 个月送 ' + durationText(Math.round(30 * t.R) / 100) + '）；');
  }
  var rate = rebate ? t.rate : 0;
  if (rate > 0) {
    out.push('好友每次充值，您将获得充值金额 ' + dec2(rate) + '% 的返利金额；', '返利金额可直接购买 VIP 会员；', '返利余额长期有效，永不过期。');
  }
  return out;
}

// ---------- loading the invitation data ----------
var L = { seq: 0, pending: false, last: 0, acct: null };
function loadInvite(quietly) {
  if (!S.account) return Promise.resolve(false);
  var id = S.account.id, my = ++L.seq;
  L.pending = true; L.acct = id; L.last = now();
  var done = function () { if (my === L.seq) L.pending = false; };
  return apiGET('/v1/acct/invite', 10000).then(function (r) {
    done();
    if (my !== L.seq || acctId() !== id) return null;
    if (!r || !r.ok) {
      if (r && !r.api_connecting && SESSION_ENDED.indexOf(r.msg) >= 0) { endSession(r.msg); return false; }
      if (!quietly) toast((r && r.msg) || '加载失败', true);
      return false;
    }
    S.invite = { acct: id, data: r.data || {} };
    paintRebate();
    if (currentPanel() === 'share') renderShare();
    return true;
  }, function (e) {
    done();
    if (my !== L.seq || acctId() !== id) return null;
    if (!quietly) toast('加载失败：' + errText(e), true);
    return false;
  });
}
// From the status loop (60 s) and on a return to the window (5 s).
export function shareQuiet(interval) {
  if (currentPanel() !== 'share' || L.pending || !S.account || document.hidden) return;
  if (L.acct === S.account.id && now() - L.last < interval) return;
  loadInvite(true);
}

// ---------- the share panel ----------
var box = null;
function data() { var inv = S.invite; return inv && S.account && inv.acct === S.account.id ? inv.data : null; }
function renderShare() {
  if (!box) return;
  var d = data() || {}, on = rebateOn(), t = inviteTerms(d);
  var count = Math.max(0, Math.floor(num(d.invited_count)));
  box.textContent = '';
  var cardEl = mk('div', 'sh-card');
  var top = mk('div', 'sh-top');
  var codeBox = mk('div', 'sh-code');
  codeBox.append(mk('div', 'sh-lab', '我的福利码'), mk('div', 'sh-val num', t.code || '--'));
  var copy = mk('button', 'sh-copy', '点击复制');
  copy.type = 'button';
  copy.id = 'shCopyCode';
  copy.addEventListener('click', function () { if (t.code) copyText(t.code, '福利码已复制'); });
  top.append(codeBox, copy);
  cardEl.appendChild(top);
  var stats = mk('div', 'sh-stats');
  var inv = mk('div', 'sh-stat');
  var go = mk('button', 'sh-link num', count + ' 人 ›');
  go.type = 'button';
  go.id = 'shInvitees';
  go.addEventListener('click', function () { ucPanel('invitees'); });
  inv.append(mk('span', 'sh-k', '累计成功邀请：'), go);
  stats.appendChild(inv);
  if (on) {
    var tot = mk('div', 'sh-stat sh-rebate');
    tot.append(mk('span', 'sh-k', '累计返利：'), mk('span', 'num', '¥' + (d.rebate_total != null ? String(d.rebate_total) : '0.00')));
    var bal = mk('div', 'sh-stat sh-rebate');
    bal.append(mk('span', 'sh-k', '返利余额 '), mk('span', 'num', '¥' + (d.balance != null ? String(d.balance) : '0.00')));
    stats.append(tot, bal);
  }
  cardEl.appendChild(stats);
  box.appendChild(cardEl);

  var txt = shareText(d, location.origin);
  var sbox = mk('div', 'sh-text');
  var p = mk('p', null, txt);
  p.id = 'shText';
  var all = mk('button', 'btn-ghost', '复制全文');
  all.type = 'button';
  all.id = 'shCopyAll';
  all.addEventListener('click', function () { copyText(txt, '已复制全文'); });
  sbox.append(p, all);
  box.appendChild(sbox);

  var rules = shareRules(d, on);
  if (rules.length) {
    var ul = mk('ul', 'sh-rules');
    ul.id = 'shRules';
    rules.forEach(function (r) { ul.appendChild(mk('li', null, r)); });
    box.appendChild(ul);
  }
  var more = mk('button', 'link sh-more', '查看邀请记录' + (count > 0 ? '（' + count + '）' : ''));
  more.type = 'button';
  more.id = 'shMore';
  more.addEventListener('click', function () { ucPanel('invitees'); });
  box.appendChild(more);
}

export var sharePanel = {
  open: function (body) {
    box = mk('div', 'sh-box');
    body.appendChild(box);
    renderShare();
    loadInvite(false);
  },
  rebate: function () { renderShare(); },
  close: function () { box = null; }
};

// ---------- invitees ----------
function inviteeRow(v) {
  var r = mk('div', 'inv-row');
  var name = v.name ? String(v.name) : '';
  r.appendChild(mk('span', 'inv-badge', name ? name.charAt(0).toUpperCase() : '?'));
  var mid = mk('div', 'grow');
  mid.append(mk('div', 'inv-nm', name || '--'), mk('div', 'inv-at num', v.invited_at ? String(v.invited_at) : ''));
  r.append(mid, mk('span', 'inv-rw num', '+¥' + (v.reward != null && v.reward !== '' ? String(v.reward) : '0.00')));
  return r;
}
var invList = null;
export var inviteesPanel = {
  open: function (body) {
    var rows = mk('div', 'list inv-list');
    rows.appendChild(mk('p', 'empty', '加载中…'));
    invList = pagedList({
      fetchPage: function (page, size) { return apiGET('/v1/acct/records?kind=invitees&page=' + page + '&size=' + size, 10000); },
      render: function (list, d, total) {
        rows.textContent = '';
        setCount('共邀请 ' + total + ' 人');
        if (!list.length) { rows.appendChild(mk('p', 'empty', '暂无邀请记录，快去邀请好友吧')); return; }
        list.forEach(function (v) { rows.appendChild(inviteeRow(v)); });
      },
      fail: function (m) { rows.textContent = ''; rows.appendChild(mk('p', 'empty err', m)); }
    });
    body.append(rows, invList.pager);
    invList.load(1);
  },
  refresh: function () {
    return Promise.all([loadInvite(true), invList.load()]).then(function (a) { return a[1] === true; });
  },
  close: function () { if (invList) invList.cancel(); }
};

export function initShare() {
  window.addEventListener('focus', function () { shareQuiet(5000); });
  document.addEventListener('visibilitychange', function () { if (!document.hidden) shareQuiet(5000); });
}