// Small DOM helpers and the guarded local storage the page modules share.
import { sourceText } from './i18n.js';

export function $(id) { return document.getElementById(id); }
export function qsa(sel, root) { return Array.prototype.slice.call((root || document).querySelectorAll(sel)); }
export function isTrue(v) { return v === 1 || v === true || v === '1'; }
export function now() { return Date.now(); }
// Compared with the Simplified source, so that a translated text is not rewritten.
export function text(el, s) { if (sourceText(el) !== s) el.textContent = s; }
export function mk(tag, cls, txt) {
  var e = document.createElement(tag);
  if (cls) e.className = cls;
  if (txt != null) e.textContent = txt;
  return e;
}

// Local storage: a failing store reads as empty and ignores writes.
export function sget(k) { try { var v = window.localStorage.getItem(k); return v == null ? '' : String(v); } catch (e) { return ''; } }
export function sset(k, v) {
  try { if (v == null || v === '') window.localStorage.removeItem(k); else window.localStorage.setItem(k, String(v)); } catch (e) {}
}
