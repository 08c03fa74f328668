// Country flags: the service's SVG when it is safe to draw, else a coloured badge.
import { mk } from './util.js';
import { icon } from './icons.js';

var FLAG_COLORS = { US: '#e8453c', HK: '#e0356e', TW: '#f25b74', JP: '#e07b7b', SG: '#2fbf71', KR: '#2f77f5', DE: '#f5a023', FR: '#8a70f0', NL: '#f59d23', CA: '#f25b74', AU: '#35b89a', CN: '#e8453c', RU: '#5a7089', IN: '#f59d23', BR: '#2fbb8f', TR: '#e0356e' };
var FLAG_PALETTE = ['#e8453c', '#f25b74', '#2f77f5', '#2fbf71', '#f5a023', '#8a70f0', '#0aa2c0'];
function flagColor(code) {
  var c = String(code || '').toUpperCase();
  if (FLAG_COLORS[c]) return FLAG_COLORS[c];
  var h = 0;
  for (var i = 0; i < c.length; i++) h = (Math.imul(h, 31) + c.charCodeAt(i)) >>> 0;
  return FLAG_PALETTE[h % 7];
}
// A flag from the service is drawn only when it is an SVG document without
// scripts, "javascript:" or event handlers, and even then never inline: it
// becomes the data: URL of an <img>, an image document of its own where
// no script runs, no outside resource is loaded, its <style> reaches only
// itself and its links cannot be followed. The checked document is the one
// serialised (parsed once, never re-parsed from the service's text).
var flagCache = {};
function safeFlag(svg) {
  if (typeof svg !== 'string' || !svg) return null;
  if (Object.prototype.hasOwnProperty.call(flagCache, svg)) return flagCache[svg];
  var out = null;
  var raw = svg.trim();
  if (raw.length < 200000 && /<svg[\s>]/i.test(raw) && !/<script/i.test(raw) && !/javascript\s*:/i.test(raw) && !/[\s"'\/]on[a-z]+\s*=/i.test(raw)) {
    try {
      var doc = new DOMParser().parseFromString(raw, 'image/svg+xml');
      var root = doc.documentElement;
      if (root && root.localName === 'svg' && root.namespaceURI === 'http://www.w3.org/2000/svg' && !doc.getElementsByTagName('parsererror').length) {
        var ok = true, all = [root].concat(Array.prototype.slice.call(root.getElementsByTagName('*')));
        for (var i = 0; i < all.length && ok; i++) {
          var el = all[i], ln = String(el.localName).toLowerCase();
          if (ln === 'script' || ln === 'foreignobject' || ln === 'iframe' || ln === 'embed' || ln === 'object') { ok = false; break; }
          // Animations could write a handler or a link after the check.
          var target = String(el.getAttribute('attributeName') || '').trim().toLowerCase();
          if (target && (target.indexOf('on') === 0 || /href$/.test(target))) { ok = false; break; }
          for (var j = 0; j < el.attributes.length; j++) {
            var at = el.attributes[j], an = String(at.name).toLowerCase();
            var av = String(at.value).replace(/[\u0000-\u0020\u007f]+/g, '').toLowerCase();
            if (an.indexOf('on') === 0 || av.indexOf('javascript:') >= 0) { ok = false; break; }
          }
        }
        if (ok) {
          // Fill the round badge whatever the picture's own proportions.
          root.setAttribute('preserveAspectRatio', 'xMidYMid slice');
          root.removeAttribute('width'); root.removeAttribute('height');
          out = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(new XMLSerializer().serializeToString(root));
        }
      }
    } catch (e) { out = null; }
  }
  flagCache[svg] = out;
  return out;
}
export function flagEl(svg, code, cls) {
  var box = mk('span', 'flag' + (cls ? ' ' + cls : ''));
  var url = safeFlag(svg);
  if (url) {
    var img = document.createElement('img');
    img.alt = '';
    img.draggable = false;
    img.src = url;
    box.appendChild(img);
  } else {
    var c = String(code || '').trim().toUpperCase();
    box.classList.add('badge');
    box.style.background = flagColor(c);
    box.textContent = c ? c.slice(0, 3) : '??';
  }
  return box;
}
export function iconFlag(name, cls) {
  var box = mk('span', 'flag icon' + (cls ? ' ' + cls : ''));
  box.innerHTML = icon(name);
  return box;
}
