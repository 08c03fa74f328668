// The sign-in pages: sign-in, register and password reset.
import { $, qsa, sget, sset } from './util.js';
import { setIcon } from './icons.js';
import { api, apiGET, errText } from './api.js';
import { S } from './state.js';
import { toast, formMsg, withBusy, showPage } from './shell.js';
import { clearSession, loadMe } from './account.js';
import { closeDownloads } from './links.js';

function checkEmail(v) {
  if (!v) return '请输入邮箱';
  if (!/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(v)) return '邮箱格式不正确';
  return '';
}
function checkCaptcha(v) { return /^[A-Za-z0-9]{4,8}$/.test(v) ? '' : '请输入邮件中的验证码'; }

var auth = { email_verify: false, login_email_verify: false };
var authLoad = null;
export function loadAuthConfig() {
  if (authLoad) return authLoad;
  authLoad = apiGET('/v1/acct/auth_config', 10000).then(function (r) {
    auth = r && r.ok && r.data ? r.data : { email_verify: false, login_email_verify: false };
  }, function () {
    auth = { email_verify: false, login_email_verify: false };
  }).then(function () {
    $('loginCapRow').hidden = auth.login_email_verify !== true;
    $('regCapRow').hidden = auth.email_verify !== true;
    renderRegHints();
  }).finally(function () { authLoad = null; });
  return authLoad;
}
var MAIL_NAMES = { 'gmail.com': 'Gmail', 'qq.com': 'QQ', '163.com': '网易163', '126.com': '网易126', 'outlook.com': 'Outlook', 'hotmail.com': 'Hotmail', 'icloud.com': 'iCloud', 'yahoo.com': 'Yahoo' };
// Duration of a bonus given in days: "3 天", "12 小时", "1.5 天".
export function durationText(d) {
  if (Number.isInteger(d) && d >= 1) return d + ' 天';
  var h = d * 24;
  if (Math.abs(h - Math.round(h)) < 1e-9) return Math.round(h) + ' 小时';
  return (Math.round(d * 100) / 100) + ' 天';
}
// The special mail domains as the texts name them: "Gmail / QQ 邮箱".
export function mailLabel(doms) {
  return doms.map(function (d) { d = String(d).trim().toLowerCase().replace(/^@/, ''); return MAIL_NAMES[d] || d; }).join(' / ') + ' 邮箱';
}
function renderRegHints() {
  var doms = Array.isArray(auth.special_domains) ? auth.special_domains.filter(function (s) { return typeof s === 'string' && s.trim(); }) : [];
  var R = Number(auth.special_register_days) || 0;
  var I = Number(auth.special_invitee_days != null ? auth.special_invitee_days : auth.special_bonus_days) || 0;
  var hints = [];
  if (doms.length) {
    var label = mailLabel(doms);
    if (R > 0) hints.push('使用 ' + label + '注册即送 ' + durationText(R) + ' VIP 时长');
    if (I > 0) hints.push((R > 0 ? '填好友福利码则得 ' : '使用 ' + label + '注册并填好友福利码即得 ') + durationText(I) + ' VIP 时长');
  }
  var el = $('regHints');
  el.textContent = hints.join('，');
  el.hidden = !hints.length;
}

function captchaButton(btn, emailInput, path, line) {
  var countdown = null;
  btn.addEventListener('click', function () {
    if (btn.disabled) return;
    var email = emailInput.value.trim();
    var m = checkEmail(email);
    if (m) { formMsg(line, m); emailInput.focus(); return; }
    btn.disabled = true;
    btn.textContent = '发送中…';
    var restore = function () { btn.disabled = false; btn.textContent = '获取验证码'; };
    api(path, { email: email }, 20000).then(function (r) {
      if (!r.ok) { formMsg(line, r.msg || '发送失败'); restore(); return; }
      formMsg(line, '验证码已发送至邮箱，10 分钟内有效', true);
      var left = 60;
      btn.textContent = left + 's 后重发';
      clearInterval(countdown);
      countdown = setInterval(function () {
        left--;
        if (left <= 0) { clearInterval(countdown); restore(); return; }
        btn.textContent = left + 's 后重发';
      }, 1000);
    }, function (e) { formMsg(line, '发送失败：' + errText(e)); restore(); });
  });
}

function doLogin() {
  var btn = $('loginBtn'), line = $('loginMsg');
  if (btn.disabled) return;
  var email = $('loginEmail').value.trim(), pass = $('loginPass').value, cap = $('loginCaptcha').value.trim();
  var m = checkEmail(email);
  if (!m && !pass) m = '请输入密码';
  if (!m && auth.login_email_verify === true) m = checkCaptcha(cap);
  if (m) { formMsg(line, m); return; }
  formMsg(line, '');
  var remember = $('loginRemember').checked;
  withBusy(btn, '登录中…', function () {
    return api('/v1/acct/login', { email: email, password: pass, captcha: cap }, 10000).then(function (r) {
      if (!r.ok) { formMsg(line, r.msg || '登录失败'); return; }
      $('loginPass').value = ''; $('loginCaptcha').value = '';
      if (!remember) {
        sset('zv_email', '');
        return loadMe().then(function () { showPage('home'); });
      }
      sset('zv_email', email);
      return loadMe().then(function () {
        if (S.account) { showPage('home'); return; }
        showPage('login');
        $('loginEmail').value = email;
        toast('请登录');
      });
    }, function (e) { formMsg(line, '登录失败：' + errText(e)); });
  });
}

var referral = { code: '', offered: false, sent: '' };
export function prefillInvite() {
  var f = $('regCode');
  if (f.value) return;
  if (referral.queryCode) { f.value = referral.queryCode.slice(0, 16); return; }
  if (referral.code && !referral.offered && sget('zv_windows_referral_used') !== referral.code) {
    referral.offered = true;
    f.value = referral.code;
    return;
  }
  var stored = sget('zv_invite_code');
  if (stored) f.value = stored.slice(0, 16);
}
function doRegister() {
  var btn = $('registerBtn'), line = $('regMsg');
  if (btn.disabled) return;
  var email = $('regEmail').value.trim(), cap = $('regCaptcha').value.trim();
  var p1 = $('regPass').value, p2 = $('regPass2').value;
  var code = $('regCode').value.replace(/\s+/g, '').toUpperCase();
  var m = checkEmail(email);
  if (!m && auth.email_verify === true) m = checkCaptcha(cap);
  if (!m && p1.length < 6) m = '密码至少 6 位';
  if (!m && p1 !== p2) m = '两次输入的密码不一致';
  if (m) { formMsg(line, m); return; }
  formMsg(line, '');
  withBusy(btn, '注册中…', function () {
    return api('/v1/acct/register', { email: email, password: p1, captcha: cap, invite_code: code }, 10000).then(function (r) {
      if (!r.ok) { formMsg(line, r.msg || '注册失败'); return; }
      if (referral.offered && referral.code && code === referral.code) sset('zv_windows_referral_used', referral.code);
      $('regPass').value = ''; $('regPass2').value = ''; $('regCode').value = ''; $('regCaptcha').value = '';
      sset('zv_email', email);
      $('loginEmail').value = email;
      return loadMe().then(function () {
        var done = '注册成功，已自动登录';
        if (S.account) { showPage('home'); toast(done); return; }
        showPage('login');
        toast(done.split('，')[0] + '，请登录');
      });
    }, function (e) { formMsg(line, '注册失败：' + errText(e)); });
  });
}

function doReset() {
  var btn = $('resetBtn'), line = $('resetMsg');
  if (btn.disabled) return;
  var email = $('resetEmail').value.trim(), cap = $('resetCaptcha').value.trim(), pass = $('resetPass').value;
  var m = checkEmail(email) || checkCaptcha(cap) || (pass.length < 6 ? '新密码至少 6 位' : '');
  if (m) { formMsg(line, m); return; }
  formMsg(line, '');
  withBusy(btn, '提交中…', function () {
    return api('/v1/acct/reset', { email: email, captcha: cap, password: pass }, 10000).then(function (r) {
      if (!r.ok) { formMsg(line, r.msg || '重置失败'); return; }
      $('resetCaptcha').value = ''; $('resetPass').value = '';
      if (S.account) clearSession();
      $('loginEmail').value = email;
      $('loginPass').value = '';
      showPage('login');
      toast('密码已重置，请用新密码登录');
    }, function (e) { formMsg(line, '重置失败：' + errText(e)); });
  });
}

// Enter submits the form whose field has the focus.
function onEnter(ids, fn) {
  ids.forEach(function (id) {
    $(id).addEventListener('keydown', function (e) {
      if (e.key !== 'Enter' || e.isComposing || e.keyCode === 229) return;
      e.preventDefault();
      fn();
    });
  });
}

export function closeLoginExtras() { closeDownloads(); /* the language menu closes here too */ }

// The sign-in e-mail: the remembered account, else the one the core knows.
export function prefillEmail() {
  var saved = sget('zv_email');
  if (saved) { $('loginEmail').value = saved; return; }
  apiGET('/v1/status', 3000).then(function (st) {
    if (st && st.api_email && !$('loginEmail').value) $('loginEmail').value = String(st.api_email);
  }, function () {});
}

export function initSignin() {
  // The forms are never submitted: their buttons and the Enter key act instead.
  ['loginForm', 'registerForm', 'resetForm'].forEach(function (id) {
    $(id).addEventListener('submit', function (e) { e.preventDefault(); });
  });
  qsa('[data-eye]').forEach(function (b) {
    setIcon(b, 'eye');
    b.addEventListener('click', function () {
      var inp = $(b.getAttribute('data-eye'));
      var show = inp.type === 'password';
      inp.type = show ? 'text' : 'password';
      setIcon(b, show ? 'eyeoff' : 'eye');
      b.setAttribute('aria-label', show ? '隐藏密码' : '显示密码');
    });
  });

  $('toRegister').addEventListener('click', function () { showPage('register'); });
  $('toReset').addEventListener('click', function () {
    if (!$('resetEmail').value) $('resetEmail').value = $('loginEmail').value.trim();
    showPage('reset');
  });
  captchaButton($('loginCapBtn'), $('loginEmail'), '/v1/acct/send_login_captcha', $('loginMsg'));
  captchaButton($('regCapBtn'), $('regEmail'), '/v1/acct/send_register_captcha', $('regMsg'));
  captchaButton($('resetCapBtn'), $('resetEmail'), '/v1/acct/send_captcha', $('resetMsg'));
  $('loginBtn').addEventListener('click', doLogin);
  (function readQuery() {
    var q;
    try { q = new URLSearchParams(location.search); } catch (e) { return; }
    referral.queryCode = (q.get('code') || '').trim();
    if (location.hostname === '127.0.0.1') {
      var w = (q.get('win_ref') || '').trim().toUpperCase();
      if (/^[A-Z0-9]{4,16}$/.test(w)) referral.code = w;
    }
  })();
  $('registerBtn').addEventListener('click', doRegister);
  $('resetBtn').addEventListener('click', doReset);
  onEnter(['loginEmail', 'loginPass'], doLogin);
  onEnter(['regEmail', 'regPass', 'regPass2', 'regCode'], doRegister);
  onEnter(['resetCaptcha', 'resetPass'], doReset);
}
