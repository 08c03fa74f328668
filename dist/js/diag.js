// The diagnostics panel: what a support request needs to know about the
// window the page runs in. Opened by five quick clicks on the version label.
import { $, now } from './util.js';
import { S } from './state.js';
import { toast } from './shell.js';

var CLICKS = 5, GAP_MS = 1500;
var taps = { n: 0, last: 0 };

function yesNo(v) { return v ? 'yes' : 'no'; }
function cssSupports(decl) {
  try { return !!(window.CSS && CSS.supports(decl)); } catch (e) { return false; }
}
function rootVar(name) { return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || '-'; }
function box(label, el) {
  if (!el) return label + ': -';
  var r = el.getBoundingClientRect();
  var f = function (x) { return String(Math.round(x * 10) / 10); };
  return label + ': x ' + f(r.left) + ' y ' + f(r.top) + ' w ' + f(r.width) + ' h ' + f(r.height);
}
export function diagnostics() {
  var se = document.scrollingElement || document.documentElement;
  // The home page is laid out for a moment when another page shows, so its
  // boxes are the ones it would have; nothing is painted in between.
  var home = $('page-home'), shown = home.classList.contains('active');
  if (!shown) home.classList.add('active');
  var boxes = [
    box('home account card', $('acctCard')),
    box('home ring', $('ring')),
    box('home node pill', $('nodePill')),
    box('home cards', document.querySelector('#page-home .cards')),
  ];
  if (!shown) home.classList.remove('active');
  return [
    'user agent: ' + navigator.userAgent,
    'viewport: ' + window.innerWidth + ' x ' + window.innerHeight + ', device pixel ratio ' + (window.devicePixelRatio || 1) +
      ', zoom ' + (document.body.style.zoom || '1'),
    'layout: available height ' + rootVar('--avail-h') + ', ring ' + rootVar('--ring') + ', navigation space ' + rootVar('--nav-space'),
    'root classes: ' + (document.documentElement.className || '-'),
    'script: AbortController ' + yesNo(typeof AbortController === 'function') +
      ', Promise.finally ' + yesNo(typeof Promise !== 'undefined' && typeof Promise.prototype.finally === 'function') +
      ', fetch ' + yesNo(typeof fetch === 'function'),
    'css: clamp ' + yesNo(cssSupports('width: clamp(1px, 2px, 3px)')) + ', min ' + yesNo(cssSupports('width: min(1px, 2px)')) +
      ', gap ' + yesNo(cssSupports('gap: 1px')) + ', grid ' + yesNo(cssSupports('display: grid')) +
      ', custom properties ' + yesNo(cssSupports('--zv-probe: 0')),
  ].concat(boxes, [
    box('navigation', $('nav')),
    'scroll size: ' + se.scrollWidth + ' x ' + se.scrollHeight + ', page ' + (S.page || '-'),
  ]).join('\n');
}

function openDiag() {
  $('diagText').textContent = diagnostics();
  $('diagDlg').hidden = false;
  $('diagCopy').focus();
}
function copyText(t) {
  var viaTextarea = function () {
    var ta = document.createElement('textarea');
    ta.value = t;
    ta.setAttribute('readonly', '');
    ta.style.position = 'fixed'; ta.style.opacity = '0';
    document.body.appendChild(ta);
    ta.select();
    var ok = false;
    try { ok = document.execCommand('copy'); } catch (e) {}
    ta.remove();
    return ok;
  };
  if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    return navigator.clipboard.writeText(t).then(function () { return true; }, viaTextarea);
  }
  return Promise.resolve(viaTextarea());
}

export function initDiag() {
  $('verLabel').addEventListener('click', function () {
    var t = now();
    taps.n = t - taps.last <= GAP_MS ? taps.n + 1 : 1;
    taps.last = t;
    if (taps.n < CLICKS) return;
    taps.n = 0;
    openDiag();
  });
  $('diagCopy').addEventListener('click', function () {
    copyText($('diagText').textContent).then(function (ok) { if (ok) toast('已复制'); else toast('复制失败', true); });
  });
  $('diagClose').addEventListener('click', function () { $('diagDlg').hidden = true; });
}
