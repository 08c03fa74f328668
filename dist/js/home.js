// Home page: the account card, the node pill and the connect control.
import { $, isTrue, now, text } from './util.js';
import { setIcon } from './icons.js';
import { api, errText } from './api.js';
import { S, isVip, mayConnect, accountName, expiryOf } from './state.js';
import { toast, showPage } from './shell.js';
import { loadMe } from './account.js';
import { schedulePoll } from './status.js';
import { findNode, findRelayNode, isRelayId, countryOfNode, lookUpRelay } from './nodes.js';
import { flagEl, iconFlag } from './flags.js';
import { openChooser } from './chooser.js';

// The account card (the check-in button is checkin.js's).
export function renderAccountCard(a) {
  var exp = expiryOf(a);
  text($('acctName'), accountName(a));
  var t = $('acctType');
  text(t, a ? (isVip(a) ? '（VIP）' : '（普通用户）') : '');
  t.classList.toggle('vip', isVip(a));
  text($('acctExpLabel'), isVip(a) ? 'VIP到期：' : '到期时间：');
  text($('acctExp'), a ? (exp || '未开通') : '--');
}

export function paintPill() {
  var f = $('pillFlag'), lbl = $('pillLabel'), sel = S.sel, nf, label;
  var n = sel && sel !== 'auto' ? (findNode(sel) || findRelayNode(sel)) : null;
  if (sel === 'auto') { nf = iconFlag('smart', 'smart-ic'); label = '智能线路'; }
  else if (n) {
    var x = n.extra || {}, c = countryOfNode(n);
    nf = flagEl(x.flag_svg || (c && c.flag_svg), n.country);
    var city = String(n.city || ''), name = String(n.name || '');
    label = city && city !== name ? city + ' · ' + name : name;
  } else if (isRelayId(sel)) {
    nf = iconFlag('globe'); label = sel;
    lookUpRelay(sel);
  }
  else { nf = iconFlag('globe'); label = '选择节点'; }
  var key = sel + '|' + label + '|' + (n && n.extra ? String(n.extra.flag_svg || '').length : 0);
  if (f.getAttribute('data-key') !== key) {
    nf.id = 'pillFlag'; nf.setAttribute('data-key', key);
    f.parentNode.replaceChild(nf, f);
  }
  text(lbl, label);
}


// ---------- connect control ----------
export var MSG_NOTIME = '您已经没有时长，请购买VIP会员';
export var MSG_VIP = '该节点仅限 VIP 会员使用，请购买VIP会员';
export var MSG_FULL = '该节点已满载，请选择其他节点';
var MSG_UNHEALTHY = '该节点暂不可用，请选择其他节点';
var RING_C = 527.8;

export function paintRing() {
  var ring = $('ring'), bar = $('ringBar'), btn = $('powerBtn');
  var state = S.busy ? 'busy' : (S.on ? 'on' : 'off');
  if (ring.getAttribute('data-state') !== state) {
    ring.setAttribute('data-state', state);
    ring.classList.toggle('on', state === 'on');
    ring.classList.toggle('busy', state === 'busy');
    bar.setAttribute('stroke-dashoffset', state === 'on' ? '0' : (state === 'busy' ? '377.8' : String(RING_C)));
    bar.setAttribute('stroke', state === 'on' ? 'url(#gGreen)' : 'url(#gBlue)');
    setIcon(btn, state === 'on' ? 'check' : 'power');
    btn.setAttribute('aria-label', state === 'on' ? '断开' : '连接');
  }
  var line = $('stateLine');
  line.classList.toggle('on', state === 'on');
  text($('stateText'), state === 'busy' ? (S.busyText || '连接中…') : (state === 'on' ? '已连接' : '未连接'));
  paintDuration();
}
function paintDuration() {
  var s = '';
  if (S.on && !S.busy && S.since) {
    var t = Math.max(0, Math.floor((now() - S.since) / 1000));
    var p = function (n) { return (n < 10 ? '0' : '') + n; };
    s = p(Math.floor(t / 3600)) + ':' + p(Math.floor(t / 60) % 60) + ':' + p(t % 60);
  }
  text($('stateDur'), s);
}

function nodeFull(x) {
  var online = Number(x.online), max = Number(x.max_connections);
  return (max > 0 && online >= max) || Number(x.load) === 100;
}
export function powerToggle() {
  if (S.busy) {
    if (S.pending && S.pending.kind === 'connect') disconnect(true);
    return;
  }
  if (S.on) { disconnect(false); return; }
  if (now() < S.barrier) return;
  if (!S.account) { showPage('login'); toast('请先登录', true); return; }
  if (!mayConnect(S.account)) { toast(MSG_NOTIME, true); return; }
  var sel = S.sel, n = sel && sel !== 'auto' ? findNode(sel) : null;
  if (n) {
    var x = n.extra || {};
    if (x.lock === 'unhealthy') { toast(MSG_UNHEALTHY, true); return; }
    if (x.available === false) {
      toast((x.lock === 'vip' || isTrue(x.is_vip)) && !isVip(S.account) ? MSG_VIP : MSG_NOTIME, true);
      return;
    }
    if (nodeFull(x)) { toast(MSG_FULL, true); return; }
  }
  if (!sel || (sel !== 'auto' && !n && !isRelayId(sel))) {
    openChooser();
    toast('请先选择线路节点', true);
    return;
  }
  connect();
}

function finishAction(act, on) {
  if (S.pending !== act) return;
  S.pending = null;
  S.busy = false;
  if (act.kind === 'disconnect') S.barrier = now() + 1000;
  S.rev++;
  if (on && !S.on) S.since = now();
  S.on = !!on;
  paintRing();
  schedulePoll(0);
}
export function connect() {
  var act = { kind: 'connect', ctl: new AbortController() };
  S.pending = act; S.busy = true; S.busyText = '连接中…';
  S.barrier = now() + 1000;
  S.rev++;
  paintRing();
  // The core bounds a connect at 90 s and answers; the page waits a little
  // longer so that its own abort (which disconnects) never cuts it short.
  return api('/v1/connect', {}, 95000, act.ctl.signal).then(function (r) {
    if (S.pending !== act) return;
    if (!r.ok) {
      var m = String(r.error || r.msg || '连接失败');
      toast(m, true);
      if (m.indexOf('登录') >= 0) loadMe().then(function () { if (!S.account) setTimeout(function () { showPage('login'); }, 1200); });
      finishAction(act, S.on);
      return;
    }
    finishAction(act, !!r.connected);
  }, function (e) {
    if (S.pending !== act) return;
    toast('连接失败：' + errText(e), true);
    finishAction(act, S.on);
  });
}
// Resolves true when the core confirmed the disconnect.
export function disconnect(cancelling) {
  var prev = S.pending;
  var act = { kind: 'disconnect' };
  S.pending = act; S.busy = true; S.busyText = cancelling ? '取消连接…' : '断开中…';
  S.rev++;
  if (prev && prev.ctl) prev.ctl.abort();
  paintRing();
  return api('/v1/disconnect', {}, 10000).then(function (r) {
    if (!r.ok) throw new Error(String(r.msg || r.error || '断开失败'));
    finishAction(act, false);
    return S.pending === null && !S.on;
  }).catch(function (e) {
    if (S.pending === act) { toast('断开失败：' + errText(e), true); finishAction(act, S.on); }
    return false;
  });
}

export function initHome() {
  setInterval(paintDuration, 1000);
  $('powerBtn').addEventListener('click', powerToggle);
}
