// Pieces the user-centre panels share: the rebate switch, paged lists and
// their pager, copying to the clipboard, number and time helpers.
import { mk, isTrue } from './util.js';
import { errText } from './api.js';
import { S } from './state.js';
import { toast } from './shell.js';
import { tr } from './i18n.js';

// On unless the account (or, without that field, the account's own
// invitation data) says 0.
export function rebateOn() {
  var a = S.account;
  if (a && a.rebate_enabled != null) return isTrue(a.rebate_enabled);
  var inv = S.invite;
  if (inv && a && inv.acct === a.id && inv.data && inv.data.rebate_enabled != null) return isTrue(inv.data.rebate_enabled);
  return true;
}

export function num(v) { var n = Number(v); return isFinite(n) ? n : 0; }
export function cents(n) { return (Math.round(num(n) * 100 + 1e-9) / 100).toFixed(2); }
// A service time (year-month-day hours:minutes:seconds, UTC+08:00) as epoch ms.
export function serviceTime(s) {
  var m = /^(\d{4})-(\d{1,2})-(\d{1,2})(?:[ T](\d{1,2}):(\d{2})(?::(\d{2}))?)?/.exec(String(s || ''));
  if (!m) return NaN;
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +(m[4] || 0) - 8, +(m[5] || 0), +(m[6] || 0));
}

// The failure text of a list: thrown error, then msg, then the word alone.
export function failText(e, r, word) {
  word = word || '加载失败';
  if (e) return word + '：' + errText(e);
  return (r && r.msg) ? String(r.msg) : word;
}

// A pager: "上一页", page " / " pages, "下一页". set(page, pages, mark) paints it.
export function makePager(onPrev, onNext) {
  var box = mk('div', 'pager');
  var prev = mk('button', 'pg-btn', '上一页'), next = mk('button', 'pg-btn', '下一页');
  prev.type = next.type = 'button';
  var at = mk('span', 'pg-at num');
  box.append(prev, at, next);
  prev.addEventListener('click', function () { if (!prev.disabled) onPrev(); });
  next.addEventListener('click', function () { if (!next.disabled) onNext(); });
  box.set = function (page, pages, more) {
    at.textContent = page + ' / ' + pages + (more ? '+' : '');
    prev.disabled = page <= 1;
    next.disabled = page >= pages && !more;
  };
  box.prev = prev; box.next = next;
  return box;
}

// A list of 10 rows a page. fetchPage(page, size) answers the envelope;
// render(list, data) paints the rows; fail(text) shows a failure. Only the
// answer of the latest request is used.
export function pagedList(o) {
  var st = { page: 1, pages: 1, total: 0, seq: 0 };
  var pager = makePager(function () { load(st.page - 1); }, function () { load(st.page + 1); });
  pager.hidden = true;
  function load(page) {
    if (page == null) page = st.page;
    page = Math.max(1, Math.floor(num(page)) || 1);
    var my = ++st.seq;
    return Promise.resolve().then(function () { return o.fetchPage(page, 10); }).then(function (r) {
      if (my !== st.seq) return null;
      if (!r || r.ok === false) { o.fail(failText(null, r)); return false; }
      var d = r.data || {};
      var list = Array.isArray(d.list) ? d.list : [];
      var total = Math.max(0, num(d.total));
      var size = num(d.size) > 0 ? num(d.size) : 10;
      var pages = Math.max(1, Math.ceil(total / size));
      // The list shrank under the page asked for: show its last page.
      if (!list.length && total > 0 && page > 1 && pages < page) return load(pages);
      st.page = page; st.pages = pages; st.total = total;
      o.render(list, d, total);
      pager.set(page, pages, false);
      pager.hidden = pages <= 1;
      return true;
    }, function (e) {
      if (my !== st.seq) return null;
      o.fail(failText(e));
      return false;
    });
  }
  return { load: load, pager: pager, state: st, cancel: function () { st.seq++; } };
}

// Copies text; where the clipboard is refused, a hidden field and the
// system's copy command.
export function copyText(s, done) {
  var fallback = function () {
    var ta = document.createElement('textarea');
    ta.value = s;
    ta.setAttribute('readonly', '');
    ta.style.cssText = 'position:fixed;left:-9999px;top:0;opacity:0';
    document.body.appendChild(ta);
    ta.select();
    var ok = false;
    try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
    ta.remove();
    if (ok) toast(done); else toast('复制失败', true);
  };
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(s).then(function () { toast(done); }, fallback);
      return;
    }
  } catch (e) {}
  fallback();
}

// A confirmation of the system, in the language shown.
export function confirmText(s) { return window.confirm(tr(s)); }
