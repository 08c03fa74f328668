// Settings: the theme (chosen in the user centre) and the routing settings page.
import { $, qsa, mk, sget, sset } from './util.js';
import { showPage } from './shell.js';

var darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
function themeChoice() { var t = sget('zv_theme'); return t === 'dark' || t === 'system' ? t : 'light'; }
export function applyTheme() {
  var t = themeChoice();
  var dark = t === 'dark' || (t === 'system' && !!darkQuery && darkQuery.matches);
  document.documentElement.classList.toggle('dark', dark);
  qsa('#themeSeg button').forEach(function (b) { b.classList.toggle('cur', b.getAttribute('data-theme') === t); });
}

// The routing settings page (its content comes with later work).
export function loadRouteset() {
  var body = $('routesetBody');
  if (!body.firstChild) body.appendChild(mk('p', 'empty', '分流设置即将开放'));
}

export function initSettings() {
  if (darkQuery && darkQuery.addEventListener) darkQuery.addEventListener('change', applyTheme);
  qsa('#themeSeg button').forEach(function (b) {
    b.addEventListener('click', function () { var t = b.getAttribute('data-theme'); sset('zv_theme', t === 'light' ? '' : t); applyTheme(); });
  });
  $('routeCard').addEventListener('click', function () { showPage('routeset'); });
}
