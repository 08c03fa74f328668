// Home page: the daily check-in.
import { $, isTrue, now, text, sget, sset } from './util.js';
import { api, apiGET, errText } from './api.js';
import { S, acctId, isVip } from './state.js';
import { toast, showPage } from './shell.js';
import { renderAccount, quietSync } from './account.js';
import { updateGateForCheckin } from './update.js';

function serviceDay() {
  // The service's calendar day (UTC+08:00) whatever the device's zone.
  var d = new Date(now() + 8 * 3600 * 1000);
  var p = function (n) { return (n < 10 ? '0' : '') + n; };
  return d.getUTCFullYear() + '-' + p(d.getUTCMonth() + 1) + '-' + p(d.getUTCDate());
}
function checkinDone() {
  var a = S.account;
  if (!a) return false;
  return sget('zv_device_checkin_day') === S.checkinDay || isTrue(a.checked_today) || sget('zv_checkin_day_' + a.id) === S.checkinDay;
}
export function renderCheckin() {
  var b = $('checkinBtn'), a = S.account;
  var mins = a ? Number(a.checkin_minutes) : NaN;
  var hide = !a || isVip(a) || (a.checkin_minutes != null && mins === 0);
  b.hidden = hide;
  if (hide) return;
  var done = checkinDone();
  b.classList.toggle('done', done);
  text(b, done ? '今日已签到 ✓' : (a.checkin_minutes != null && isFinite(mins) ? '签到 +' + mins + ' 分钟' : '签到领时长'));
}
export function rollCheckinDay() {
  var d = serviceDay();
  if (d === S.checkinDay) return;
  S.checkinDay = d;
  if (S.account) {
    S.account.checked_today = 0;
    renderCheckin();
    var id = S.account.id;
    apiGET('/v1/acct/me', 10000).then(function (r) {
      if (acctId() === id && r && r.ok && r.data && r.data.user) { S.account = r.data.user; renderAccount(); }
    }, function () {});
  }
}

export function initCheckin() {
  S.checkinDay = serviceDay();
  (function initDeviceDay() {
    if (sget('zv_device_checkin_day')) return;
    var today = S.checkinDay, any = false;
    try {
      for (var i = 0; i < localStorage.length; i++) {
        var k = localStorage.key(i);
        if (k && k.indexOf('zv_checkin_day_') === 0 && localStorage.getItem(k) === today) any = true;
      }
    } catch (e) {}
    sset('zv_device_checkin_day', any ? today : '0');
  })();
  $('checkinBtn').addEventListener('click', function () {
    if (!S.account) { showPage('login'); return; }
    if (checkinDone()) { toast('今日已签到'); return; }
    if (S.checkinBusy) return;
    S.checkinBusy = true;
    var id = S.account.id, day = S.checkinDay;
    var same = function () { return acctId() === id && S.checkinDay === day; };
    updateGateForCheckin(same).then(function (go) {
      if (!go || !same()) return;
      return api('/v1/acct/checkin', {}, 10000).then(function (r) {
        if (acctId() !== id) return;
        if (r.ok) sset('zv_device_checkin_day', day);
        if (!r.ok) {
          if (String(r.msg || '').indexOf('已签到') >= 0) { sset('zv_checkin_day_' + id, day); if (S.account) S.account.checked_today = 1; renderCheckin(); quietSync(); }
          toast(r.msg || '签到失败', true);
          return;
        }
        sset('zv_checkin_day_' + id, day);
        var d = r.data || {};
        if (d.expire_time) { S.account.expire_time = d.expire_time; S.account.has_time = 1; }
        renderAccount();
        toast(d.minutes != null ? '签到成功，获得 ' + d.minutes + ' 分钟时长' : '签到成功');
        quietSync();
      }, function (e) { toast('签到失败：' + errText(e), true); });
    }).finally(function () { S.checkinBusy = false; renderCheckin(); });
  });
}
