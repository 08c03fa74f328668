// The update check and its dialog.
import { $ } from './util.js';
import { api, apiGET, errText } from './api.js';
import { S } from './state.js';
import { toast, withBusy } from './shell.js';

var upd = { inflight: null, offered: '', dismissed: '' };
export function updateCheck(kind) {
  if (!upd.inflight) {
    upd.inflight = apiGET('/v1/update/check', 8000).then(function (r) {
      var d = (r && r.data) || {};
      var has = !!(r && r.ok && d.has_update === true);
      $('updDot').hidden = !has; $('updDot2').hidden = !has;
      if (r && r.ok) $('verLabel').textContent = d.current ? 'v' + String(d.current).replace(/^[vV]/, '') : '--';
      return r;
    }, function () { $('updDot').hidden = true; $('updDot2').hidden = true; return null; })
      .finally(function () { upd.inflight = null; });
  }
  var p = upd.inflight;
  if (kind !== 'prompt') return p;
  return p.then(function (r) {
    if (S.checkinBusy || !r || !r.ok || !r.data || r.data.has_update !== true) return;
    var latest = String(r.data.latest || '').replace(/^[vV]/, '');
    if (latest && latest === upd.dismissed) return;
    showUpdate(r.data);
  });
}
function showUpdate(d) {
  var latest = String(d.latest || '').replace(/^[vV]/, ''), cur = String(d.current || '').replace(/^[vV]/, '');
  upd.offered = latest;
  $('updVer').textContent = 'v' + latest + '（当前 v' + cur + '）';
  $('updNotes').textContent = d.release_notes ? String(d.release_notes) : '发现新版本，建议立即更新。';
  $('updateDlg').hidden = false;
}
// Before a check-in: true when the check-in may go on.
export function updateGateForCheckin() {
  return updateCheck('silent').then(function (r) {
    if (!r || !r.ok || !r.data || r.data.has_update !== true) return true;
    var latest = String(r.data.latest || '').replace(/^[vV]/, '');
    if (latest && latest === upd.dismissed) return true;
    showUpdate(r.data);
    return false;
  }, function () { return true; });
}

// The "检查新版本" row: one check at a time; a dismissed version shows again.
var manual = false;
function manualCheck() {
  if (manual) return;
  manual = true;
  updateCheck('silent').then(function (r) {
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
