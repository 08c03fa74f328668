// The status loop: one poll of the core at a time, painting what it answers.
import { $, now, text } from './util.js';
import { api } from './api.js';
import { S } from './state.js';
import { showPage } from './shell.js';
import { endSession, loadMe, quietRefresh, quietSync } from './account.js';
import { loadAuthConfig } from './signin.js';
import { paintPill, paintRing } from './home.js';
import { rollCheckinDay } from './checkin.js';
import { renderChooser } from './chooser.js';
import { loadShop } from './shop.js';
import { promptCheck, postponedCheckDue } from './update.js';
import { shareQuiet } from './uc-share.js';

var poll = { timer: null, running: false, again: false, last: null };
export function schedulePoll(ms) {
  if (poll.running) { if (ms === 0) poll.again = true; return; }
  clearTimeout(poll.timer);
  poll.timer = null;
  if (document.hidden) return;
  poll.timer = setTimeout(refresh, ms);
}
function fmtRate(r) {
  r = Math.max(0, Number(r) || 0);
  return r >= 1048576 ? (r / 1048576).toFixed(2) + ' m/s' : (r / 1024).toFixed(1) + ' k/s';
}
var groupFmt = (function () {
  try { return new Intl.NumberFormat('en-US', { maximumFractionDigits: 1 }); } catch (e) { return null; }
})();
function fmtUsed(bytes) {
  var k = bytes / 1024;
  return '已用 ' + (groupFmt ? groupFmt.format(k) : String(Math.round(k * 10) / 10)) + 'K';
}
function refresh() {
  if (poll.running) return;
  poll.running = true;
  poll.timer = null;
  rollCheckinDay();
  var selBefore = S.sel, revBefore = S.rev;
  api('/v1/status', {}, 5000).then(function (st) {
    if (S.apiDown || (Number(st.process_id) > 0 && S.pid > 0 && Number(st.process_id) !== S.pid)) {
      // The core restarted: start over with its state.
      location.reload();
      return 'reload';
    }
    if (Number(st.process_id) > 0) S.pid = Number(st.process_id);
    applyStatus(st, selBefore, revBefore);
    quietRefresh(60000);
    shareQuiet(60000);
  }, function () {
    S.apiDown = true;
  }).then(function (res) {
    poll.running = false;
    if (res === 'reload') return;
    postponedCheckDue();
    var soon = poll.again;
    poll.again = false;
    schedulePoll(soon ? 0 : (S.on || S.page === 'home' ? 1000 : 3000));
  });
}
function applyStatus(st, selBefore, revBefore) {
  var ac = st.api_connecting === true;
  $('apiNotice').hidden = !ac;
  document.body.classList.toggle('api-offline', ac);
  var was = S.apiConnecting;
  S.apiConnecting = ac;
  if (was && !ac) {
    loadAuthConfig();
    loadMe().then(function () {
      if (S.page === 'login') { if (S.account) showPage('home'); else promptCheck(false); }
      else if (S.page === 'shop') loadShop();
    });
  }
  if (st.kicked && S.account) { endSession(String(st.kicked)); }
  if (S.account && S.sel === selBefore && typeof st.selected_node === 'string' && st.selected_node !== S.sel) {
    var old = S.sel;
    S.sel = st.selected_node;
    paintPill();
    if (!$('chooser').hidden) renderChooser(true);
    if (old.indexOf('api-') === 0 && S.sel === 'auto') quietSync();
  }
  // traffic
  var u = st.usage || {};
  var down = Number(u.down_bytes) || 0, up = Number(u.up_bytes) || 0, t = performance.now();
  var dr = 0, ur = 0;
  if (u.down_rate != null && u.up_rate != null) { dr = Number(u.down_rate) || 0; ur = Number(u.up_rate) || 0; }
  else if (poll.last) {
    var dt = Math.max(0.25, (t - poll.last.t) / 1000);
    dr = Math.max(0, (down - poll.last.d) / dt); ur = Math.max(0, (up - poll.last.u) / dt);
  }
  poll.last = { t: t, d: down, u: up };
  text($('rateDown'), '↓ ' + fmtRate(dr));
  text($('rateUp'), '↑ ' + fmtRate(ur));
  text($('usedTotal'), fmtUsed(down + up));
  // connection state, unless a power action runs or ran meanwhile
  if (!S.busy && S.rev === revBefore) {
    var on = !!(st.connected && st.connected.connected === true);
    if (on && !S.on) S.since = now();
    S.on = on;
    paintRing();
  }
  text($('routeMode'), st.mode === 'tun' ? '全局路由' : '智能路由');
}

export function initStatus() {
  document.addEventListener('visibilitychange', function () {
    if (document.hidden) { clearTimeout(poll.timer); poll.timer = null; return; }
    schedulePoll(0);
    quietRefresh(5000);
  });
}
