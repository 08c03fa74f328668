// The update check, its dialog, and when the page may prompt: never while
// a non-VIP account still has time credit, and once more when that runs out.
import { $, now, sget } from './util.js';
import { api, apiGET, errText } from './api.js';
import { S, isVip } from './state.js';
import { toast, withBusy } from './shell.js';
import { setLoginLinks, setSite, closeDownloads } from './links.js';

// offered: the version in the dialog; dismissed: the one "稍后再说" put off;
// until: the end of the time credit that put prompts off (ms, 0 for none).
var upd = { inflight: null, offered: '', dismissed: '', until: 0 };
function bareVersion(v) { return String(v || '').replace(/^[vV]/, ''); }

// The backend writes times as UTC+08:00 wall time: "YYYY-MM-DD hh:mm:ss".
function serviceTime(s) {
  var m = /^\s*(\d{4})-(\d{1,2})-(\d{1,2})(?:[ T](\d{1,2}):(\d{2})(?::(\d{2}))?)?\s*$/.exec(String(s || ''));
  if (!m) return NaN;
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +(m[4] || 0), +(m[5] || 0), +(m[6] || 0)) - 8 * 3600 * 1000;
}
// True while a signed-in non-VIP account has time credit left; the page
// remembers when that ends.
function postponed() {
  var a = S.account;
  if (!a || isVip(a)) return false;
  var t = serviceTime(a.expire_time);
  if (!(t > now())) return false;
  upd.until = t;
  return true;
}

// One request at a time: a check started while another is in flight shares
// its answer. A failure hides the dots; only the manual check hears of it
// (the others read it as no answer).
function request() {
  if (!upd.inflight) {
    var p = apiGET('/v1/update/check', 8000).then(function (r) {
      var d = (r && r.data) || {};
      var has = !!(r && r.ok && d.has_update === true);
      $('updDot').hidden = !has; $('updDot2').hidden = !has;
      if (r && r.ok) {
        $('verLabel').textContent = d.current ? 'v' + bareVersion(d.current) : '--';
        setSite(d.site);
        setLoginLinks(d.login_links);
      }
      return r;
    }, function (e) { $('updDot').hidden = true; $('updDot2').hidden = true; throw e; });
    upd.inflight = p;
    p.catch(function () {}).then(function () { if (upd.inflight === p) upd.inflight = null; });
  }
  return upd.inflight;
}
// kind "manual" rejects on a failed request; any other resolves null then.
export function updateCheck(kind) {
  var p = request();
  return kind === 'manual' ? p : p.catch(function () { return null; });
}
// The check that may show the dialog on its own: after boot, when the
// account service comes back on the sign-in page, and when the time credit
// ran out (force: then even a dismissed version shows).
export function promptCheck(force) {
  if (S.checkinBusy || postponed()) return Promise.resolve();
  return updateCheck('prompt').then(function (r) {
    if (!r || !r.ok || !r.data || r.data.has_update !== true) return;
    if (!force && bareVersion(r.data.latest) === upd.dismissed) return;
    if (S.checkinBusy || postponed()) return;
    showUpdate(r.data);
  });
}
// At the end of each status poll: the time credit that put prompts off ran
// out while the user is looking.
export function postponedCheckDue() {
  if (!upd.until || now() < upd.until || S.checkinBusy || document.hidden) return;
  upd.until = 0;
  promptCheck(true);
}
function showUpdate(d) {
  var latest = bareVersion(d.latest), cur = bareVersion(d.current);
  upd.offered = latest;
  $('updVer').textContent = 'v' + latest + '（当前 v' + cur + '）';
  $('updNotes').textContent = d.release_notes ? String(d.release_notes) : '发现新版本，建议立即更新。';
  closeDownloads();
  $('updateDlg').hidden = false;
}
// Before a check-in: resolves true when the check-in may go on. same() tells
// whether the account and the day are still the ones the check-in is for.
export function updateGateForCheckin(same) {
  var a = S.account;
  if (a && sget('zv_checkin_day_' + a.id) && postponed()) return Promise.resolve(true);
  return updateCheck('gate').then(function (r) {
    if (!same()) return false;
    if (!r || !r.ok || !r.data || r.data.has_update !== true) return true;
    if (bareVersion(r.data.latest) === upd.dismissed) return true;
    showUpdate(r.data);
    return false;
  });
}

// The "检查新版本" row: one check at a time; a dismissed version shows again.
var manual = false;
function manualCheck() {
  if (manual) return;
  manual = true;
  updateCheck('manual').then(function (r) {
    if (!r) { toast('检查失败', true); return; }
    if (!r.ok) { toast(r.msg || '检查失败', true); return; }
    var d = r.data || {};
    if (!d.latest) toast('无法获取最新版本信息', true);
    else if (d.has_update === true) showUpdate(d);
    else toast('已是最新版本');
  }, function (e) { toast('检查失败：' + errText(e), true); })
    .finally(function () { manual = false; });
}

export function initUpdate() {
  $('updRow').addEventListener('click', function (ev) {
    // The version label is the diagnostics panel's switch, not the check's.
    if (ev.target && ev.target.id === 'verLabel') return;
    manualCheck();
  });
  $('updLater').addEventListener('click', function () { upd.dismissed = upd.offered; $('updateDlg').hidden = true; });
  $('updDownload').addEventListener('click', function () {
    var b = $('updDownload');
    withBusy(b, b.textContent, function () {
      return api('/v1/update/download', {}, 10000).then(function (r) {
        if (r.ok && r.data && r.data.opened === true) { toast('已在浏览器中打开下载地址'); upd.dismissed = upd.offered; $('updateDlg').hidden = true; }
        else if (r.ok) toast('打开下载失败', true);
        else toast(r.msg || '打开下载失败', true);
      }, function (e) { toast(errText(e), true); });
    });
  });
}
