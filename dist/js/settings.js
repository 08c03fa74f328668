// Settings: the theme (chosen in the user centre) and the routing settings page.
import { $, qsa, sget, sset } from './util.js';
import { api, apiGET, errText } from './api.js';
import { showPage, toast } from './shell.js';
import { schedulePoll } from './status.js';

var darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
function themeChoice() { var t = sget('zv_theme'); return t === 'dark' || t === 'system' ? t : 'light'; }
export function applyTheme() {
  var t = themeChoice();
  var dark = t === 'dark' || (t === 'system' && !!darkQuery && darkQuery.matches);
  document.documentElement.classList.toggle('dark', dark);
  qsa('#themeSeg button').forEach(function (b) { b.classList.toggle('cur', b.getAttribute('data-theme') === t); });
}

// ---------- the routing settings page ----------
// The view: filled from the status on entering; every change saves at once
// and rolls back when saving fails.
var V = { mode: 'smart', lan: true, china: true, socks: false, sp: 1080, hp: 1081 };
var modeBusy = false;

function portOf(port, addr, dflt) {
  if (typeof port === 'number' && port > 0) return port;
  var m = /:(\d+)$/.exec(String(addr || ''));
  return m ? Number(m[1]) : dflt;
}
function paint() {
  $('rsSmart').classList.toggle('cur', V.mode === 'smart');
  $('rsGlobal').classList.toggle('cur', V.mode === 'global');
  $('rsLan').checked = V.lan;
  $('rsChina').checked = V.china;
  $('rsSocks').checked = V.socks;
  $('rsSocksPort').value = String(V.sp);
  $('rsHttpPort').value = String(V.hp);
  $('routeMode').textContent = V.mode === 'global' ? '全局路由' : '智能路由';
}
function fill(st) {
  var s5 = st.socks5 || {};
  V.mode = st.mode === 'tun' ? 'global' : 'smart';
  V.lan = st.allow_lan !== false;
  V.china = st.bypass_china !== false;
  V.socks = s5.enabled === true;
  V.sp = portOf(s5.port, s5.addr, 1080);
  V.hp = portOf(s5.http_port, s5.http_addr, 1081);
  paint();
}
function reread() {
  return api('/v1/status', {}, 10000).then(function (st) { if (st) fill(st); }, function () {});
}
function lineErr(t) { $('rsErr').textContent = t || ''; }
// One setting through /v1/set_mode; resolves with the answer, rejects with
// the error text.
function saveMode(body) {
  return api('/v1/set_mode', body, 10000).then(function (r) {
    if (r && r.ok === false) throw new Error(r.error || r.msg || '保存失败');
    return r || {};
  });
}
function saveSwitch(key, field) {
  var before = V[key];
  V[key] = $(field).checked;
  paint();
  var body = {};
  body[key === 'lan' ? 'allow_lan' : 'bypass_china'] = V[key];
  saveMode(body).then(function () { lineErr(''); }, function (e) {
    V[key] = before;
    paint();
    lineErr('保存失败：' + errText(e));
    toast('保存失败', true);
  });
}
function toSmart() {
  if (modeBusy || V.mode === 'smart') return;
  modeBusy = true;
  V.mode = 'smart';
  paint();
  toast('正在切换为智能路由…');
  saveMode({ mode: 'socks' }).then(function () { lineErr(''); toast('已切换为智能路由'); }, function (e) {
    V.mode = 'global';
    paint();
    lineErr('保存失败：' + errText(e));
    toast('保存失败', true);
  }).finally(function () { modeBusy = false; });
}
function toGlobal() {
  if (modeBusy || V.mode === 'global') return;
  modeBusy = true;
  V.mode = 'global';
  paint();
  toast('正在启用全局路由…');
  var back = function () { V.mode = 'smart'; paint(); };
  api('/v1/set_mode', { mode: 'tun' }, 10000).then(function (r) {
    r = r || {};
    if (r.need_admin === true) { back(); $('adminDlg').hidden = false; return; }
    if (r.ok === false) {
      var t = r.error || r.msg || '切换失败';
      back(); lineErr(t); toast(t, true); return;
    }
    lineErr('');
    toast('已切换为全局路由');
  }, function (e) {
    back(); lineErr('切换失败：' + errText(e)); toast('切换失败', true);
  }).finally(function () { modeBusy = false; });
}
function sleepMs(ms) { return new Promise(function (res) { setTimeout(res, ms); }); }
// The core comes back with administrator rights, then global routing goes on.
function elevate() {
  var ok = $('adminOk');
  if (ok.disabled) return;
  ok.disabled = true;
  var wasUp = false;
  apiGET('/v1/status', 3000).then(function (st) { wasUp = !!(st && st.connected && st.connected.connected); }, function () {})
    .then(function () {
      return api('/v1/elevate', {}, 15000).then(function (r) {
        if (r && r.ok === false) { $('adminDlg').hidden = true; toast(r.msg || '未获得管理员权限', true); return false; }
        return true;
      }, function () { return true; });  // the old core has already gone
    })
    .then(function (go) {
      if (!go) return;
      $('adminDlg').hidden = true;
      toast('正在以管理员身份重启客户端…');
      var until = Date.now() + 45000;
      var wait = function () {
        if (Date.now() > until) return Promise.resolve(false);
        return apiGET('/v1/status', 1500).then(function (st) { return !!(st && st.elevated === true); }, function () { return false; })
          .then(function (up) { return up ? true : sleepMs(600).then(wait); });
      };
      return sleepMs(1200).then(wait).then(function (up) {
        if (!up) { toast('重启超时，请稍后重试', true); return; }
        return saveMode({ mode: 'tun' }).then(function () {
          var after = wasUp ? api('/v1/connect', {}, 20000).catch(function () {}) : Promise.resolve();
          return after.then(reread).then(function () { schedulePoll(0); toast('已切换为全局路由'); });
        }, function (e) { toast('切换失败：' + errText(e), true); });
      });
    })
    .finally(function () { ok.disabled = false; });
}
function s5Answer(r, fallback) {
  if (!r || r.ok === false) throw new Error((r && r.msg) || fallback);
  return r.data || {};
}
function toggleSocks() {
  var before = V.socks;
  V.socks = $('rsSocks').checked;
  paint();
  api('/v1/socks5', { enabled: V.socks }, 10000).then(function (r) {
    var d = s5Answer(r, '开启失败');
    V.socks = d.enabled === true;
    if (d.port != null) { V.sp = d.port; V.hp = d.http_port; }
    paint();
    toast(V.socks ? '本地代理已开启' : '本地代理已关闭');
  }).catch(function (e) { V.socks = before; paint(); toast(errText(e), true); });
}
function savePorts() {
  var sp = $('rsSocksPort').value.trim(), hp = $('rsHttpPort').value.trim();
  var okPort = function (p) { return /^\d{4,5}$/.test(p) && Number(p) >= 1024 && Number(p) <= 65535; };
  if (!okPort(sp) || !okPort(hp)) { toast('端口范围为 1024-65535', true); reread(); return; }
  if (sp === hp) { toast('SOCKS5 和 HTTP 代理端口不能相同', true); reread(); return; }
  api('/v1/socks5', { addr: '127.0.0.1:' + sp, http_addr: '127.0.0.1:' + hp }, 10000).then(function (r) {
    var d = s5Answer(r, '端口无效');
    V.sp = d.port != null ? d.port : Number(sp);
    V.hp = d.http_port != null ? d.http_port : Number(hp);
    V.socks = d.enabled === true;
    paint();
    toast(V.socks ? '端口已生效' : '端口已保存');
  }).catch(function (e) { toast(errText(e), true); reread(); });
}

export function loadRouteset() {
  applyTheme();
  lineErr('');
  reread();
}

export function initSettings() {
  if (darkQuery && darkQuery.addEventListener) darkQuery.addEventListener('change', applyTheme);
  qsa('#themeSeg button').forEach(function (b) {
    b.addEventListener('click', function () { var t = b.getAttribute('data-theme'); sset('zv_theme', t === 'light' ? '' : t); applyTheme(); });
  });
  $('routeCard').addEventListener('click', function () { showPage('routeset'); });
  $('rsSmart').addEventListener('click', toSmart);
  $('rsGlobal').addEventListener('click', toGlobal);
  $('rsLan').addEventListener('change', function () { saveSwitch('lan', 'rsLan'); });
  $('rsChina').addEventListener('change', function () { saveSwitch('china', 'rsChina'); });
  $('rsSocks').addEventListener('change', toggleSocks);
  ['rsSocksPort', 'rsHttpPort'].forEach(function (id) {
    $(id).addEventListener('change', savePorts);
    $(id).addEventListener('keydown', function (ev) { if (ev.key === 'Enter') $(id).blur(); });
  });
  $('adminCancel').addEventListener('click', function () { $('adminDlg').hidden = true; });
  $('adminOk').addEventListener('click', elevate);
}
