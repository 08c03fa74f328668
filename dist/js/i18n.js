// Languages: the page is written in Simplified Chinese and translated in
// place into Traditional Chinese or English. Every text node and the
// placeholder, title and aria-label attributes keep their Simplified source
// beside the last value written here, so that a switch back restores them
// and a new value written by the page's script becomes the new source.
import { $, qsa, sget, sset } from './util.js';
import { EN, FAIL_WORDS, EN_WORDS } from './i18n-en.js';
import { TW_PHRASES, TW_CHARS } from './i18n-tw.js';

export var LANGS = ['zh-CN', 'zh-TW', 'en'];
var ATTRS = ['placeholder', 'title', 'aria-label'];
var IDEO = /[\u4e00-\u9fff]/;
var WORTH = /[\u4e00-\u9fff\uff08\uff09]/;  // an ideograph or a full-width parenthesis

var cur = 'zh-CN';
export function langChoice() { var l = sget('zv_lang'); return l === 'zh-TW' || l === 'en' ? l : 'zh-CN'; }
export function currentLang() { return cur; }

// ---------- Traditional Chinese ----------
export function toTW(s) {
  for (var i = 0; i < TW_PHRASES.length; i++) s = s.split(TW_PHRASES[i][0]).join(TW_PHRASES[i][1]);
  var out = '';
  for (var j = 0; j < s.length; j++) { var c = s[j]; out += TW_CHARS[c] || c; }
  return out;
}

// ---------- English ----------
var brandShort = '', brandEn = '';
function plural(n, one, many) { return n + ' ' + (Number(n) === 1 ? one : many); }
// "3 天", "12 小时", "1.5 天" as written by the page's duration texts.
function duration(s) {
  var m = /^\s*(\d+(?:\.\d+)?)\s*(天|小时)\s*$/.exec(s);
  if (!m) return enText(s);
  return m[2] === '天' ? plural(m[1], 'day', 'days') : plural(m[1], 'hour', 'hours');
}
// A mail label: provider names joined by " / ".
function mailLabel(s) { return s.split(' / ').map(function (p) { return enText(p); }).join(' / '); }
function share(s) { return { '三分之一': 'one third', '二分之一': 'half', '四分之一': 'a quarter' }[s] || s; }
function rewards(s) {
  return s.split('、').map(function (p) {
    var m;
    if ((m = /^双方各得 (.+) VIP 时长$/.exec(p))) return 'you both get ' + duration(m[1]) + ' of VIP time';
    if ((m = /^好友得 (.+) VIP 时长$/.exec(p))) return 'your friend gets ' + duration(m[1]) + ' of VIP time';
    if ((m = /^您得 (.+) VIP 时长$/.exec(p))) return 'you get ' + duration(m[1]) + ' of VIP time';
    return enText(p);
  }).join(' and ');
}
function shareBonus(s) {
  if (!s) return '';
  var m;
  if ((m = /^，双方各得 (.+) VIP 时长$/.exec(s))) return ', and we both get ' + duration(m[1]) + ' of VIP time';
  if ((m = /^，(.+?) ?邮箱注册(各得|即得) (.+) VIP 时长$/.exec(s))) {
    return ', sign up with ' + mailLabel(m[1]) + ' email and ' + (m[2] === '各得' ? 'we both get ' : 'get ') + duration(m[3]) + ' of VIP time';
  }
  return enText(s);
}
var WITH_DETAIL = {
  '无法获取版本信息': 'Could not get the version information', '无法连接账号服务': 'Could not reach the account service',
  '无法打开浏览器': 'Could not open the browser', '无法获取链接': 'Could not get the link',
  '无法定位客户端程序': 'Could not find the client program', '节点连接失败': 'Node connection failed',
  'MCP/1 授权续期失败': 'MCP/1 authorisation renewal failed', '所有线路都失败了': 'All lines failed'
};
// A detail of several lines, such as "  - <reason>" under "所有线路都失败了:".
function detail(s) {
  return s.split('\n').map(function (l) {
    var m = /^(\s*(?:- )?)([\s\S]*)$/.exec(l);
    return m[1] + toEN(m[2]);
  }).join('\n');
}
// Texts with values: a full match and what it becomes.
var PATTERNS = [
  [/^(\d+)s 后重发$/, function (m) { return 'Resend in ' + m[1] + 's'; }],
  [/^(.+) · (\d+) 个节点$/, function (m) { return words(m[1]) + ' · ' + plural(m[2], 'node', 'nodes'); }],
  [/^(\d+(?:\.\d+)?) (天|小时)$/, function (m) { return duration(m[0]); }],
  [/^(\d+) 分钟$/, function (m) { return plural(m[1], 'minute', 'minutes'); }],
  [/^我正在使用(.+)，官网 (\S+)，注册时填写我的福利码 (\S*?)(，.+)?，畅连专线，解锁全球网络。$/, function (m) {
    return 'I\'m using ' + enText(m[1]) + '. Website: ' + m[2] + '. Enter my welfare code ' + m[3] + ' when you sign up' + shareBonus(m[4]) + '. Dedicated lines that unlock the global network.';
  }],
  [/^确认提现 ¥(\S+) 到 (\S+)？审核期间这笔金额会被冻结。$/, function (m) { return 'Withdraw ¥' + m[1] + ' to ' + m[2] + '? The amount is frozen during the review.'; }],
  [/^本次手续费 ¥(\S+)$/, function (m) { return 'Fee this time ¥' + m[1]; }],
  [/^提现手续费：每次 (\S+)%，从提现金额里扣$/, function (m) { return 'Withdrawal fee: ' + m[1] + '% each time, taken from the amount'; }],
  [/^单次提现不能低于 ¥(\S+)$/, function (m) { return 'Each withdrawal is at least ¥' + m[1]; }],
  [/^可提现 ¥(\S+)$/, function (m) { return 'Up to ¥' + m[1]; }],
  [/^手续费 ¥(\S+)$/, function (m) { return 'Fee ¥' + m[1]; }],
  [/^当前余额 ¥(\S+)，支付后剩余 ¥(\S+)$/, function (m) { return 'Balance ¥' + m[1] + ', ¥' + m[2] + ' left after paying'; }],
  [/^本次支付 ¥(\S+?)(?:，剩余余额 ¥(\S+))?$/, function (m) { return 'Paid ¥' + m[1] + (m[2] != null ? ', balance left ¥' + m[2] : ''); }],
  [/^支付成功，VIP 有效期至 (.+)$/, function (m) { return 'Paid, VIP valid until ' + m[1]; }],
  [/^VIP 有效期至 (.+)$/, function (m) { return 'VIP valid until ' + m[1]; }],
  [/^签到 \+(\d+) 分钟$/, function (m) { return 'Check in +' + plural(m[1], 'minute', 'minutes'); }],
  [/^签到成功，获得 (\d+) 分钟时长$/, function (m) { return 'Checked in: ' + plural(m[1], 'minute', 'minutes') + ' added'; }],
  [/^已用 (.+)$/, function (m) { return 'Used ' + m[1]; }],
  [/^连接成功率 (\S+)%$/, function (m) { return 'Success rate ' + m[1] + '%'; }],
  [/^共 (\d+) 笔订单$/, function (m) { return plural(m[1], 'order', 'orders'); }],
  [/^共 (\d+) 条$/, function (m) { return plural(m[1], 'ticket', 'tickets'); }],
  [/^共邀请 (\d+) 人$/, function (m) { return plural(m[1], 'invitee', 'invitees'); }],
  [/^(\d+) 人 ›$/, function (m) { return plural(m[1], 'person', 'people') + ' ›'; }],
  [/^查看邀请记录（(\d+)）$/, function (m) { return 'View invitations (' + m[1] + ')'; }],
  [/^套餐 (\d+)$/, function (m) { return 'Plan ' + m[1]; }],
  [/^节点 (\S+)$/, function (m) { return 'Node ' + m[1]; }],
  [/^(\d+(?:\.\d+)?) ?元$/, function (m) { return m[1] + ' yuan'; }],
  [/^(\S+) ?元\/天$/, function (m) { return m[1] + ' yuan/day'; }],
  [/^需支付 (\S+) USDT$/, function (m) { return 'Pay ' + m[1] + ' USDT'; }],
  [/^v(\S*)（当前 v(\S*)）$/, function (m) { return 'v' + m[1] + ' (current v' + m[2] + ')'; }],
  [/^🎁 首购享(\S+)%折扣$/, function (m) { return '🎁 ' + m[1] + '% off your first purchase'; }],
  [/^(.+?VIP 时长)，(.+?VIP 时长)$/, function (m) { return enText(m[1]) + '; ' + enText(m[2]); }],
  [/^使用 (.+?) ?邮箱注册即送 (.+) VIP 时长$/, function (m) { return 'Sign up with ' + mailLabel(m[1]) + ' email and get ' + duration(m[2]) + ' of VIP time'; }],
  [/^使用 (.+?) ?邮箱注册并填好友福利码即得 (.+) VIP 时长$/, function (m) { return 'Sign up with ' + mailLabel(m[1]) + ' email and a friend\'s welfare code to get ' + duration(m[2]) + ' of VIP time'; }],
  [/^填好友福利码则得 (.+) VIP 时长$/, function (m) { return 'with a friend\'s welfare code you get ' + duration(m[1]) + ' of VIP time'; }],
  [/^邀请好友注册时填写您的福利码，双方各得 (.+) VIP 时长，一直累加没有上限；$/, function (m) {
    return 'Friends who enter your welfare code when signing up: you both get ' + duration(m[1]) + ' of VIP time, with no upper limit;';
  }],
  [/^好友使用 (.+?) ?邮箱注册并填写您的福利码，(.+)，一直累加没有上限；$/, function (m) {
    return 'Friends who sign up with ' + mailLabel(m[1]) + ' email and enter your welfare code: ' + rewards(m[2]) + ', with no upper limit;';
  }],
  [/^好友每次购买 VIP，您获得所购时长 (.+) 的 VIP 时长（如买 1 个月送 (.+)）；$/, function (m) {
    return 'Each time a friend buys VIP, you get ' + share(m[1]) + ' of the time bought (' + duration(m[2]) + ' for a month);';
  }],
  [/^好友每次充值，您将获得充值金额 (\S+)% 的返利金额；$/, function (m) { return 'Each time a friend tops up, you get ' + m[1] + '% of it as a rebate;'; }],
  [/^(登录失败|注册失败|重置失败|发送失败|连接失败|断开失败|选择失败|加载失败|保存失败|切换失败|检查失败|打开失败|签到失败|修改失败|下单失败|支付失败|套餐加载失败|订单加载失败)：([\s\S]*)$/,
    function (m) { return FAIL_WORDS[m[1]] + ': ' + enText(m[2]); }],
  [/^(无法获取版本信息|无法连接账号服务|无法打开浏览器|无法获取链接|无法定位客户端程序|节点连接失败|MCP\/1 授权续期失败|所有线路都失败了): ?([\s\S]*)$/,
    function (m) { return WITH_DETAIL[m[1]] + ':' + (m[2].charAt(0) === '\n' ? '' : ' ') + detail(m[2]); }],
  [/^(SOCKS5 |HTTP 代理)端口 (\d+) 无法监听（可能被占用）$/, function (m) { return (m[1] === 'SOCKS5 ' ? 'SOCKS5' : 'HTTP proxy') + ' port ' + m[2] + ' cannot listen (it may be in use)'; }],
  [/^线路未能连通，请重试或切换节点。诊断编号 (.*)$/, function (m) { return 'The line did not connect; retry or switch nodes. Diagnostic number ' + m[1]; }],
  [/^账号服务返回错误（code (\d+)）$/, function (m) { return 'The account service answered with an error (code ' + m[1] + ')'; }],
  [/^正在切换为(.+)…$/, function (m) { return 'Switching to ' + lower(enText(m[1])) + '…'; }],
  [/^已切换为(.+)$/, function (m) { return 'Switched to ' + lower(enText(m[1])); }],
  [/^已在浏览器中打开付款页面，请用(支付宝|微信)完成付款，到账后会自动开通 VIP。$/, function (m) {
    return 'The payment page opened in your browser. Pay with ' + enText(m[1]) + '; VIP turns on once the payment arrives.';
  }],
  [/^([\s\S]+)（已过期）$/, function (m) { return enText(m[1]) + ' (expired)'; }],
  [/^([\s\S]+) · 正在重试$/, function (m) { return enText(m[1]) + ' · retrying'; }]
];
function lower(s) { return /^[A-Z][a-z]/.test(s) ? s[0].toLowerCase() + s.slice(1) : s; }
// Word by word: each place or line word becomes its English word with
// blanks around it, then the blanks are tidied.
function words(s) {
  for (var i = 0; i < EN_WORDS.length; i++) s = s.split(EN_WORDS[i][0]).join(' ' + EN_WORDS[i][1] + ' ');
  return s.replace(/\s+/g, ' ').trim().replace(/([A-Za-z])(\d)/g, '$1 $2');
}
// One text without its outer blanks.
function enText(s) {
  if (Object.prototype.hasOwnProperty.call(EN, s)) return EN[s];
  if (brandShort && s === brandShort) return brandEn;
  for (var i = 0; i < PATTERNS.length; i++) {
    var m = PATTERNS[i][0].exec(s);
    if (m) return PATTERNS[i][1](m);
  }
  if (!IDEO.test(s)) return s;
  return words(s);
}
export function toEN(s) {
  var m = /^(\s*)([\s\S]*?)(\s*)$/.exec(s);
  if (!m[2]) return s;
  return m[1] + enText(m[2]) + m[3];
}

// A text in the given language (the current one by default). Texts without
// an ideograph or full-width parenthesis stay as they are.
export function translate(s, lang) {
  s = s == null ? '' : String(s);
  lang = lang || cur;
  if (lang === 'zh-CN' || !WORTH.test(s)) return s;
  return lang === 'en' ? toEN(s) : toTW(s);
}
// For texts the script builds before writing them anywhere the observer sees.
export function tr(s) { return translate(s, cur); }

// ---------- the page ----------
var textMem = new WeakMap();  // text node → { src, last }
var attrMem = new WeakMap();  // element → { attribute: { src, last } }
function doText(node) {
  var v = node.nodeValue, m = textMem.get(node);
  if (!m || v !== m.last) { m = { src: v, last: v }; textMem.set(node, m); }
  var out = translate(m.src);
  m.last = out;
  if (out !== v) node.nodeValue = out;
}
function doAttr(el, name) {
  var v = el.getAttribute(name);
  var all = attrMem.get(el);
  if (!all) { all = {}; attrMem.set(el, all); }
  var m = all[name];
  if (v == null) { delete all[name]; return; }
  if (!m || v !== m.last) { m = all[name] = { src: v, last: v }; }
  var out = translate(m.src);
  m.last = out;
  if (out !== v) el.setAttribute(name, out);
}
function skipped(el) { return el.nodeName === 'SCRIPT' || el.nodeName === 'STYLE' || el.hasAttribute('data-noi18n'); }
function walk(node) {
  if (node.nodeType === 3) { doText(node); return; }
  if (node.nodeType !== 1 && node.nodeType !== 11) return;
  if (node.nodeType === 1) {
    if (skipped(node)) return;
    for (var i = 0; i < ATTRS.length; i++) if (node.hasAttribute(ATTRS[i])) doAttr(node, ATTRS[i]);
  }
  for (var c = node.firstChild; c; c = c.nextSibling) walk(c);
}
// Inside a script or style element or a data-noi18n subtree.
function excluded(node) {
  var el = node.nodeType === 1 ? node : node.parentElement;
  return !el || !!el.closest('script, style, [data-noi18n]');
}
var observer = null;
function onMutations(recs) {
  for (var i = 0; i < recs.length; i++) {
    var r = recs[i];
    if (r.type === 'characterData') { if (!excluded(r.target)) doText(r.target); }
    else if (r.type === 'attributes') { if (!excluded(r.target)) doAttr(r.target, r.attributeName); }
    else for (var j = 0; j < r.addedNodes.length; j++) {
      var n = r.addedNodes[j];
      if (n.isConnected && !excluded(n.nodeType === 1 ? n.parentNode || n : n)) walk(n);
    }
  }
}
// The Simplified source of an element's text as the script last wrote it.
export function sourceText(el) {
  var s = '';
  for (var c = el.firstChild; c; c = c.nextSibling) {
    if (c.nodeType === 3) { var m = textMem.get(c); s += m && m.last === c.nodeValue ? m.src : c.nodeValue; }
    else if (c.nodeType === 1) s += sourceText(c);
  }
  return s;
}

export function applyLang(lang) {
  cur = LANGS.indexOf(lang) >= 0 ? lang : 'zh-CN';
  document.documentElement.setAttribute('lang', cur);
  var b = window.ZV_BRAND || {};
  if (!brandShort) { brandShort = String(b.short || document.title || ''); brandEn = String(b.nameEn || b.short || brandShort); }
  if (observer) observer.takeRecords();  // what happened before is walked now
  walk(document.body);
  document.title = brandShort ? translate(brandShort) : document.title;
  if (observer) observer.disconnect();
  observer = null;
  if (cur !== 'zh-CN' && window.MutationObserver) {
    observer = new MutationObserver(onMutations);
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ATTRS });
  }
  paintLangPickers();
}
export function chooseLang(lang) {
  if (LANGS.indexOf(lang) < 0) lang = 'zh-CN';
  sset('zv_lang', lang === 'zh-CN' ? '' : lang);
  applyLang(lang);
}

// ---------- pickers: the sign-in page's menu and the user centre's selector ----------
var NAMES = { 'zh-CN': '简体中文', 'zh-TW': '繁體中文', en: 'English' };
export function paintLangPickers() {
  var sel = $('langSel');
  if (sel && sel.value !== cur) sel.value = cur;
  var name = $('langCur');
  if (name && name.textContent !== NAMES[cur]) name.textContent = NAMES[cur];
  qsa('#langList [data-lang]').forEach(function (b) {
    var on = b.getAttribute('data-lang') === cur;
    b.classList.toggle('cur', on);
    b.setAttribute('aria-checked', on ? 'true' : 'false');
  });
}
function menuOpen() { var l = $('langList'); return !!l && !l.hidden; }
export function closeLangMenu(refocus) {
  var l = $('langList'), b = $('langBtn');
  if (!l || l.hidden) return;
  l.hidden = true;
  b.setAttribute('aria-expanded', 'false');
  if (refocus) b.focus();
}
function openLangMenu() {
  $('langList').hidden = false;
  $('langBtn').setAttribute('aria-expanded', 'true');
  paintLangPickers();
  var c = document.querySelector('#langList [data-lang].cur');
  if (c) c.focus();
}

export function initLang() {
  var btn = $('langBtn'), list = $('langList'), box = $('langMenu');
  if (btn && list && box) {
    btn.addEventListener('click', function () { if (menuOpen()) closeLangMenu(false); else openLangMenu(); });
    qsa('[data-lang]', list).forEach(function (b) {
      b.addEventListener('click', function () { closeLangMenu(true); chooseLang(b.getAttribute('data-lang')); });
    });
    document.addEventListener('click', function (e) { if (menuOpen() && !box.contains(e.target)) closeLangMenu(false); }, true);
    box.addEventListener('focusout', function (e) {
      if (menuOpen() && e.relatedTarget && !box.contains(e.relatedTarget)) closeLangMenu(false);
    });
    document.addEventListener('keydown', function (e) {
      if (e.key === 'Escape' && menuOpen()) { e.preventDefault(); closeLangMenu(true); }
    });
    // Up and Down move between the choices of the open menu.
    list.addEventListener('keydown', function (e) {
      if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
      e.preventDefault();
      var items = qsa('[data-lang]', list), at = items.indexOf(document.activeElement);
      var next = at < 0 ? 0 : (at + (e.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length;
      items[next].focus();
    });
  }
  var sel = $('langSel');
  if (sel) sel.addEventListener('change', function () { chooseLang(sel.value); });
  applyLang(langChoice());
}
