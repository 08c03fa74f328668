// The brand record of brand.js merged over built-in defaults (a missing
// brand.js still gives a working page), the document title, the logo and
// the brand's short name in the markup.
import { $, qsa } from './util.js';

var BRAND = { short: 'Zorvane', name: 'Zorvane', nameEn: 'Zorvane' };
// The built-in logo, or the brand's SVG data URI.
var LOGO = '<svg viewBox="0 0 64 64"><defs><linearGradient id="lg" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#7aa0ff"/><stop offset="1" stop-color="#2f6bff"/></linearGradient></defs><circle cx="32" cy="32" r="32" fill="url(#lg)"/><path d="M21 21h22L22 43h22" fill="none" stroke="#fff" stroke-width="5.5" stroke-linecap="round" stroke-linejoin="round"/></svg>';

export function applyBrand() {
  var b = window.ZV_BRAND;
  if (b && typeof b === 'object') for (var k in b) if (Object.prototype.hasOwnProperty.call(b, k) && b[k] != null && b[k] !== '') BRAND[k] = b[k];
  document.title = String(BRAND.short);
  var brandLogo = typeof BRAND.logo === 'string' && /^data:image\/svg\+xml[;,]/i.test(BRAND.logo) ? BRAND.logo : '';
  qsa('[data-logo]').forEach(function (el) {
    if (brandLogo) { var img = document.createElement('img'); img.alt = ''; img.src = brandLogo; el.appendChild(img); }
    else el.innerHTML = LOGO;
  });
  if (brandLogo) $('pageIcon').href = brandLogo;
  qsa('[data-brand-short]').forEach(function (el) { el.textContent = String(BRAND.short); });
}
