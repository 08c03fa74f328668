// The service's web sites and client downloads: the links panel of the
// sign-in page with its download dialog, and "前往官网" in the user centre.
// The addresses come with every update check; the core opens them.
import { $, qsa } from './util.js';
import { api, errText } from './api.js';
import { toast } from './shell.js';

var hosts = {};     // link kind -> host of its address, only the ones fit to show
var site = '';      // the official site's address, for the user centre row

// An address the page may show and open: absolute, http or https, no user
// name or password (a link could otherwise dress one site up as another).
export function safeLink(s) {
  if (typeof s !== 'string' || !s.trim()) return null;
  var u;
  try { u = new URL(s.trim()); } catch (e) { return null; }
  if ((u.protocol !== 'http:' && u.protocol !== 'https:') || !u.host || u.username || u.password) return null;
  return u;
}
// The address as the row shows it: without the scheme and a trailing "/".
function bare(url) { return String(url).replace(/^https?:\/\//i, '').replace(/\/$/, ''); }

// login_links of an update check answer.
export function setLoginLinks(m) {
  hosts = {};
  if (m && typeof m === 'object') {
    Object.keys(m).forEach(function (k) {
      var u = safeLink(m[k]);
      if (u) hosts[k] = u.host;
    });
  }
  ['site', 'backup'].forEach(function (k) {
    var b = $(k === 'site' ? 'llSite' : 'llBackup');
    b.hidden = !hosts[k];
    b.querySelector('.host').textContent = hosts[k] || '';
  });
  var tiles = 0;
  qsa('#dlDlg .dl-tile').forEach(function (t) {
    t.hidden = !hosts[t.getAttribute('data-link')];
    if (!t.hidden) tiles++;
  });
  $('llDownload').hidden = tiles === 0;
  $('loginLinks').hidden = !hosts.site && !hosts.backup && tiles === 0;
  if (tiles === 0) closeDownloads();
}
// site of an update check answer, or the address the core opened.
export function setSite(url) {
  if (typeof url !== 'string' || !url.trim()) return;
  site = url.trim();
  $('siteHost').textContent = bare(site);
}

// Opens one named link through the core; the page opens the address itself
// when the core could not. One call at a time per link.
var opening = {};
function openLink(kind) {
  if (opening[kind]) return;
  opening[kind] = true;
  api('/v1/open_site', { link: kind }, 8000).then(function (r) {
    if (!r || !r.ok) { toast((r && r.msg) || '打开失败', true); return; }
    var d = r.data || {};
    if (d.opened !== true && typeof d.url === 'string' && d.url) window.open(d.url, '_blank', 'noopener');
  }, function (e) { toast('打开失败：' + errText(e), true); })
    .finally(function () { opening[kind] = false; });
}
// "前往官网": the core picks the site; the address it used shows on the row.
var siteBusy = false;
function openSite() {
  if (siteBusy) return;
  siteBusy = true;
  api('/v1/open_site', {}, 8000).then(function (r) {
    if (!r || !r.ok) { toast((r && r.msg) || '打开失败', true); return; }
    var d = r.data || {};
    setSite(d.url);
    if (d.opened !== true && site) window.open(site, '_blank', 'noopener');
  }, function (e) { toast('打开失败：' + errText(e), true); })
    .finally(function () { siteBusy = false; });
}

// ---------- the download dialog ----------
var returnFocus = null;
function visibleTiles() { return qsa('#dlDlg .dl-tile').filter(function (t) { return !t.hidden; }); }
function openDownloads() {
  var tiles = visibleTiles();
  if (!tiles.length) return;
  returnFocus = document.activeElement;
  $('dlDlg').hidden = false;
  tiles[0].focus();
}
export function closeDownloads() {
  var d = $('dlDlg');
  if (d.hidden) return;
  d.hidden = true;
  if (returnFocus && typeof returnFocus.focus === 'function' && document.contains(returnFocus)) returnFocus.focus();
  returnFocus = null;
}
// Tab and Shift+Tab stay inside: the close button and the shown tiles.
function cycleFocus(ev) {
  var ring = [$('dlClose')].concat(visibleTiles());
  var i = ring.indexOf(document.activeElement);
  var n = ring.length;
  var next = i < 0 ? (ev.shiftKey ? n - 1 : 0) : (i + (ev.shiftKey ? n - 1 : 1)) % n;
  ev.preventDefault();
  ring[next].focus();
}

export function initLinks() {
  qsa('#loginLinks [data-link]').forEach(function (b) {
    b.addEventListener('click', function () { openLink(b.getAttribute('data-link')); });
  });
  $('llDownload').addEventListener('click', openDownloads);
  qsa('#dlDlg .dl-tile').forEach(function (t) {
    t.addEventListener('click', function () { openLink(t.getAttribute('data-link')); });
  });
  $('dlClose').addEventListener('click', closeDownloads);
  $('dlDlg').addEventListener('click', function (ev) { if (ev.target === $('dlDlg')) closeDownloads(); });
  document.addEventListener('keydown', function (ev) {
    if ($('dlDlg').hidden) return;
    if (ev.key === 'Escape') { ev.preventDefault(); closeDownloads(); }
    else if (ev.key === 'Tab') cycleFocus(ev);
  });
  $('siteRow').addEventListener('click', openSite);
}
