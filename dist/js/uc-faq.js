// User-centre panel: FAQ articles, and the sanitiser their HTML bodies pass
// through before they are shown.
import { mk } from './util.js';
import { apiGET } from './api.js';
import { failText } from './uc-common.js';

// ---------- sanitiser ----------
// Formatting elements are rebuilt with their allowed attributes; elements
// whose content is code or a foreign document go entirely; any other
// element is replaced by its children.
var KEEP = ('p br hr b strong i em u s strike del ins sub sup small mark span div font h1 h2 h3 h4 h5 h6 ul ol li ' +
  'blockquote pre code table thead tbody tfoot tr th td caption colgroup col figure figcaption a img').split(' ');
var DROP = ('script style iframe frame frameset object embed applet link meta base noscript template svg math ' +
  'form input button select textarea option video audio source track canvas portal head title').split(' ');
var ATTRS = { '*': ['align', 'title'], img: ['src', 'alt', 'width', 'height'], a: ['href'], td: ['colspan', 'rowspan'], th: ['colspan', 'rowspan'], ol: ['start'], font: ['color'] };
var STYLE_PROPS = ['color', 'background-color', 'text-align', 'font-weight', 'font-style', 'text-decoration', 'font-size'];

// An absolute http(s) address (or, for images, a data: image); '' otherwise.
function safeUrl(v, img) {
  var s = String(v || '').trim();
  if (img && /^data:image\/(png|gif|jpe?g|webp|bmp);/i.test(s)) return s;
  var u;
  try { u = new URL(s); } catch (e) { return ''; }
  return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : '';
}
// Only the formatting properties of an inline style, and none with a url().
function safeStyle(v) {
  var probe = document.createElement('span');
  probe.setAttribute('style', v);
  var out = [];
  for (var i = 0; i < STYLE_PROPS.length; i++) {
    var val = probe.style.getPropertyValue(STYLE_PROPS[i]);
    if (val && !/url\s*\(|expression\s*\(|[<>\\]/i.test(val)) out.push(STYLE_PROPS[i] + ': ' + val);
  }
  return out.join('; ');
}
function copyNode(src, into) {
  if (src.nodeType === 3) { into.appendChild(document.createTextNode(src.nodeValue)); return; }
  if (src.nodeType !== 1) return;
  var tag = src.localName;
  if (src.namespaceURI !== 'http://www.w3.org/1999/xhtml' || DROP.indexOf(tag) >= 0) return;
  if (KEEP.indexOf(tag) < 0) { copyKids(src, into); return; }
  var el = document.createElement(tag);
  var allowed = ATTRS['*'].concat(ATTRS[tag] || []);
  for (var i = 0; i < src.attributes.length; i++) {
    var a = src.attributes[i], name = a.name.toLowerCase();
    if (name === 'style') { var st = safeStyle(a.value); if (st) el.setAttribute('style', st); continue; }
    if (allowed.indexOf(name) < 0) continue;
    if (name === 'src' || name === 'href') {
      var u = safeUrl(a.value, tag === 'img');
      if (u) el.setAttribute(name, u);
      continue;
    }
    el.setAttribute(name, a.value);
  }
  if (tag === 'img' && !el.hasAttribute('src')) return;
  if (tag === 'a' && el.hasAttribute('href')) { el.setAttribute('target', '_blank'); el.setAttribute('rel', 'noopener noreferrer'); }
  copyKids(src, el);
  into.appendChild(el);
}
function copyKids(src, into) { for (var c = src.firstChild; c; c = c.nextSibling) copyNode(c, into); }

// The article's HTML as a fragment of this document with only what is allowed.
export function sanitizeHtml(html) {
  var doc = new DOMParser().parseFromString('<!doctype html><body>' + String(html == null ? '' : html), 'text/html');
  var frag = document.createDocumentFragment();
  copyKids(doc.body, frag);
  return frag;
}

// ---------- the panel ----------
var F = null;
function backLink() {
  var b = mk('button', 'link faq-back', '‹ 返回列表');
  b.type = 'button';
  b.id = 'faqBack';
  b.addEventListener('click', function () { if (!F) return; F.article = null; F.seq++; showList(); if (!F.list) loadList(); });
  return b;
}
function showList() {
  var f = F;
  if (!f) return;
  f.box.textContent = '';
  if (f.err) { f.box.appendChild(mk('p', 'empty err', f.err)); return; }
  if (!f.list) { f.box.appendChild(mk('p', 'empty', '加载中…')); return; }
  if (!f.list.length) { f.box.appendChild(mk('p', 'empty', '暂无内容')); return; }
  var list = mk('div', 'list faq-list');
  f.list.forEach(function (a) {
    var it = mk('button', 'item faq-item');
    it.type = 'button';
    it.append(mk('span', 'faq-q', '?'), mk('span', 'grow faq-t', a.title != null ? String(a.title) : ''));
    it.addEventListener('click', function () { openArticle(a.id); });
    list.appendChild(it);
  });
  f.box.appendChild(list);
}
function loadList() {
  var f = F, my = ++f.seq;
  return apiGET('/v1/acct/articles', 10000).then(function (r) {
    if (f !== F || my !== f.seq) return null;
    if (!r || !r.ok) { f.err = failText(null, r); f.list = null; showList(); return false; }
    f.err = '';
    f.list = Array.isArray(r.data) ? r.data : (r.data && Array.isArray(r.data.list) ? r.data.list : []);
    if (!f.article) showList();
    return true;
  }, function (e) {
    if (f !== F || my !== f.seq) return null;
    f.err = failText(e); f.list = null;
    if (!f.article) showList();
    return false;
  });
}
function openArticle(id) {
  var f = F, my = ++f.seq;
  f.article = id;
  f.box.textContent = '';
  f.box.appendChild(mk('p', 'empty', '加载中…'));
  apiGET('/v1/acct/article?id=' + encodeURIComponent(id), 10000).then(function (r) {
    if (f !== F || my !== f.seq) return;
    f.box.textContent = '';
    if (!r || !r.ok) { f.box.append(backLink(), mk('p', 'empty err', failText(null, r))); return; }
    var a = r.data || {};
    var art = mk('article', 'faq-art');
    art.id = 'faqArticle';
    var when = String(a.updated_at || a.created_at || '').slice(0, 10);
    var body = mk('div', 'faq-body');
    body.id = 'faqBody';
    body.appendChild(sanitizeHtml(a.content));
    art.append(mk('h3', 'faq-title', a.title != null ? String(a.title) : ''), mk('div', 'faq-date num', when), body);
    f.box.append(backLink(), art);
  }, function (e) {
    if (f !== F || my !== f.seq) return;
    f.box.textContent = '';
    f.box.append(backLink(), mk('p', 'empty err', failText(e)));
  });
}

export var faqPanel = {
  open: function (body) {
    F = { box: mk('div', 'faq-box'), list: null, err: '', seq: 0, article: null };
    body.appendChild(F.box);
    showList();
    loadList();
  },
  refresh: function () { F.article = null; showList(); return loadList(); },
  close: function () { F = null; }
};
