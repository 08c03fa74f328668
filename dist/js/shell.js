// The shell: toasts and form lines, busy buttons, layout and page switching.
import { $, qsa } from './util.js';
import { S } from './state.js';
import { quietRefresh } from './account.js';
import { schedulePoll } from './status.js';
import { loadAuthConfig, prefillInvite, closeLoginExtras } from './signin.js';
import { loadShop } from './shop.js';
import { ucPanel } from './user.js';
import { applyTheme, loadRouteset } from './settings.js';
import { updateCheck } from './update.js';
import { sourceText, closeLangMenu, paintLangPickers } from './i18n.js';

// ---------- toasts and form lines ----------
var toastTimer = null;
export function toast(msg, err) {
  var t = $('toast');
  t.textContent = String(msg);
  t.classList.toggle('err', !!err);
  t.classList.toggle('bottom', !$('chooser').hidden);
  t.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(function () { t.classList.remove('show'); }, 2400);
}
export function formMsg(el, msg, ok) { el.textContent = msg || ''; el.classList.toggle('ok', !!ok); }

export function withBusy(btn, label, action) {
  if (btn.disabled) return Promise.resolve();
  var old = sourceText(btn);  // the Simplified source, whatever the language shown
  btn.disabled = true;
  btn.textContent = label;
  var done = function () { btn.disabled = false; btn.textContent = old; };
  var p;
  try { p = Promise.resolve(action()); } catch (e) { p = Promise.reject(e); }
  return p.then(function (v) { done(); return v; }, function (e) { done(); throw e; });
}

// ---------- layout ----------
var layout = { zoom: 1, h: 661 };
export function applyLayout() {
  var w = window.innerWidth || 390, h = window.innerHeight || 645;
  var z;
  if (w <= 400) z = Math.max(0.85, w / 400);
  else z = Math.min(1.5, Math.max(1, Math.min(w / 400, h / 720)));
  layout.zoom = z;
  document.body.style.zoom = String(z);
  var avail = h / z;
  layout.h = avail;
  var root = document.documentElement.style;
  root.setProperty('--avail-h', avail.toFixed(2) + 'px');
  root.setProperty('--ring', Math.round(Math.min(168, Math.max(110, avail * 0.25))) + 'px');
  // Sign-in pages: the design at 720 px, about 55% of it at 520 px.
  var k = Math.min(1, Math.max(0.55, 1 - (720 - avail) / 200 * 0.45));
  root.setProperty('--k', k.toFixed(3));
  document.body.classList.toggle('compact', w / z < 360 || avail < 520);
  measureNav();
}
function measureNav() {
  var nav = $('nav');
  if (!document.body.classList.contains('with-nav')) return;
  var r = nav.getBoundingClientRect();
  if (!r.height) return;
  var bottom = parseFloat(getComputedStyle(nav).bottom) || 0;
  document.documentElement.style.setProperty('--nav-space', Math.round(nav.offsetHeight + bottom + 14) + 'px');
}

// ---------- pages ----------
var PAGES = ['login', 'register', 'reset', 'home', 'shop', 'user', 'sub', 'routeset'];
var NAV_PAGES = ['home', 'shop', 'user'];
export function showPage(name) {
  if (PAGES.indexOf(name) < 0) return;
  var prev = S.page;
  if (prev === 'login' && name !== 'login') { closeLoginExtras(); closeLangMenu(false); }
  PAGES.forEach(function (p) { $('page-' + p).classList.toggle('active', p === name); });
  S.page = name;
  qsa('.scroll').forEach(function (s) { s.scrollTop = 0; });
  var withNav = NAV_PAGES.indexOf(name) >= 0;
  document.body.classList.toggle('with-nav', withNav);
  qsa('#nav [data-nav]').forEach(function (b) { b.classList.toggle('cur', b.getAttribute('data-nav') === name); });
  if (withNav) measureNav();
  if (name === 'shop') loadShop();
  if (name === 'routeset') loadRouteset();
  if (name === 'login' || name === 'register') loadAuthConfig();
  if (name === 'register') prefillInvite();
  if (name === 'user' || name === 'routeset') paintLangPickers();
  if (name === 'user') { applyTheme(); updateCheck('silent'); }
  if (name === 'home' || name === 'shop' || name === 'user' || name === 'sub') quietRefresh(5000);
  schedulePoll(0);
}

export function initShell() {
  window.addEventListener('resize', applyLayout);
  qsa('[data-go]').forEach(function (b) { b.addEventListener('click', function () { showPage(b.getAttribute('data-go')); }); });
  qsa('#nav [data-nav]').forEach(function (b) {
    b.addEventListener('click', function () {
      var n = b.getAttribute('data-nav');
      if (n === 'invite') ucPanel('share'); else showPage(n);
    });
  });
}
