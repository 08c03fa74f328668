// The node chooser: the full-window list of the account's nodes by country.
import { $, isTrue, mk } from './util.js';
import { icon } from './icons.js';
import { api, errText } from './api.js';
import { S } from './state.js';
import { toast, showPage } from './shell.js';
import { paintPill, MSG_NOTIME, MSG_VIP, MSG_FULL, powerToggle, connect, disconnect } from './home.js';
import { loadNodes, nodesLoading } from './nodes.js';
import { flagEl, iconFlag } from './flags.js';

var chooser = { timer: null, refreshing: false, click: null, picking: false };
export function openChooser() {
  if (!S.account) { showPage('login'); toast('请先登录后再选择节点', true); return; }
  $('nodeSearch').value = '';
  cancelPendingClick();
  $('chooser').hidden = false;
  clearInterval(chooser.timer);
  chooser.timer = setInterval(silentNodeRefresh, 10000);
  if (!S.countries.length) {
    var first = loadNodes();
    renderChooser(false);
    first.then(function () { if (!$('chooser').hidden) renderChooser(true); });
  } else {
    renderChooser(false);
    silentNodeRefresh();
  }
}
export function closeChooser() {
  cancelPendingClick();
  clearInterval(chooser.timer);
  chooser.timer = null;
  $('chooser').hidden = true;
}
function silentNodeRefresh() {
  if (chooser.refreshing || document.hidden || $('chooser').hidden) return;
  chooser.refreshing = true;
  loadNodes().finally(function () { chooser.refreshing = false; });
}
function cancelPendingClick() {
  if (chooser.click) { clearTimeout(chooser.click.timer); chooser.click = null; }
}
function nodeView(n) {
  var id = 'api-' + n.id + (n.test_node ? '-' + n.test_node : '');
  var available = isTrue(n.available) && (n.has_uuid === true || isTrue(n.dynamic));
  // A node down for maintenance is unhealthy whatever its availability says:
  // the core refuses it before anything else.
  var lock = n.lock === 'unhealthy' ? 'unhealthy' : available ? '' : (n.lock ? String(n.lock) : (isTrue(n.is_vip) ? 'vip' : 'time'));
  if (lock === 'unhealthy') available = false;
  var load = null;
  if (typeof n.load === 'number' && isFinite(n.load)) load = n.load;
  else if (typeof n.load === 'string' && n.load.trim() !== '' && isFinite(Number(n.load))) load = Number(n.load);
  if (load != null) load = Math.min(100, Math.max(0, load));
  var online = Number(n.online) || 0, max = Number(n.max_connections);
  var full = available && ((max > 0 && online >= max) || load === 100);
  var current = S.sel === id && available && !full;
  return { id: id, available: available, lock: lock, full: full, current: current, vip: isTrue(n.is_vip), name: n.name ? String(n.name) : '节点 ' + n.id };
}
function signal(n, lock) {
  if (lock === 'unhealthy') return { level: 1, label: '无法连接' };
  var levels = [], label = '连接成功率未知';
  var rate = n.connection_success_rate;
  if (typeof rate === 'string' && rate.trim() !== '') rate = Number(rate);
  if (typeof rate === 'number' && isFinite(rate)) {
    rate = Math.min(100, Math.max(0, rate));
    levels.push(rate >= 95 ? 4 : rate >= 85 ? 3 : rate >= 70 ? 2 : 1);
    label = '连接成功率 ' + rate + '%';
  }
  var online = n.online == null || n.online === '' ? 0 : Number(n.online);
  var max = Number(n.max_connections);
  if (isFinite(online)) {
    if (online <= 0) levels.push(4);
    else if (max > 0) { var ratio = online / max; levels.push(online >= max ? 1 : ratio >= 0.9 ? 2 : ratio >= 0.7 ? 3 : 4); }
  }
  return { level: levels.length ? Math.min.apply(null, levels) : 0, label: label };
}
function barsEl(sig) {
  var b = mk('span', 'bars l' + sig.level);
  b.title = sig.label;
  b.setAttribute('aria-label', sig.label);
  b.setAttribute('data-level', String(sig.level));
  for (var i = 1; i <= 4; i++) b.appendChild(mk('i', i > sig.level ? 'off' : ''));
  return b;
}
export function renderChooser(keepScroll) {
  var list = $('nodeList');
  var top = list.scrollTop;
  var q = $('nodeSearch').value.trim().toLowerCase();
  var frag = document.createDocumentFragment(), rows = 0;
  if (!q) {
    var cur = S.sel === 'auto';
    var smart = mk('button', 'nrow smart' + (cur ? ' current' : ''));
    smart.type = 'button';
    smart.setAttribute('data-id', 'auto');
    smart.appendChild(iconFlag('smart', 'smart-ic'));
    var mid = mk('span', 'mid');
    mid.appendChild(mk('div', 'nm', '智能线路'));
    var tg = mk('div', 'tags');
    tg.appendChild(mk('span', 'tag', '智能'));
    if (cur) tg.appendChild(mk('span', 'tag sel', '已选'));
    mid.appendChild(tg);
    smart.appendChild(mid);
    if (!cur) smart.appendChild(mk('span', 'st', '负载+延迟'));
    smart.addEventListener('click', function () { nodeClick('auto'); });
    frag.appendChild(smart);
    rows++;
  }
  S.countries.forEach(function (c) {
    if (!c) return;
    var cname = String(c.name || c.name_en || c.code || '未知');
    var hay = [c.name, c.name_en, c.code].map(function (s) { return String(s || '').toLowerCase(); });
    var ns = (Array.isArray(c.nodes) ? c.nodes : []).filter(function (n) {
      if (!n) return false;
      if (!q) return true;
      return hay.some(function (h) { return h.indexOf(q) >= 0; }) || String(n.name || '').toLowerCase().indexOf(q) >= 0;
    });
    if (!ns.length) return;
    var g = mk('div', 'cgroup');
    var h = mk('div', 'cgroup-h');
    h.appendChild(flagEl(c.flag_svg, c.code));
    h.appendChild(mk('span', '', cname + ' · ' + ns.length + ' 个节点'));
    g.appendChild(h);
    ns.forEach(function (n) {
      var v = nodeView(n);
      var row = mk('button', 'nrow');
      row.type = 'button';
      row.setAttribute('data-id', v.id);
      var st = '';
      if (v.lock === 'unhealthy') { row.classList.add('disabled', 'unhealthy'); }
      else if (v.full) { row.classList.add('disabled', 'full'); st = '已满载'; }
      else if (!v.available) { row.classList.add('disabled', 'locked'); st = v.lock === 'vip' ? '需 VIP' : '无时长'; }
      if (v.current) row.classList.add('current');
      row.setAttribute('aria-disabled', row.classList.contains('disabled') ? 'true' : 'false');
      row.appendChild(flagEl(c.flag_svg, c.code));
      var m = mk('span', 'mid');
      m.appendChild(mk('div', 'nm', v.name));
      var tags = mk('div', 'tags');
      tags.appendChild(mk('span', v.vip ? 'tag vip' : 'tag', v.vip ? 'VIP' : '体验用户'));
      if (v.current) tags.appendChild(mk('span', 'tag sel', '已选'));
      m.appendChild(tags);
      row.appendChild(m);
      if (st) row.appendChild(mk('span', 'st', st));
      if (!v.available && v.lock !== 'unhealthy') { var lk = mk('span', 'lock'); lk.innerHTML = icon('lock'); row.appendChild(lk); }
      row.appendChild(barsEl(signal(n, v.lock)));
      row.addEventListener('click', function () {
        if (v.full) { toast(MSG_FULL, true); return; }
        if (v.lock === 'unhealthy') return;
        if (!v.available) { toast(v.lock === 'vip' ? MSG_VIP : MSG_NOTIME, true); return; }
        nodeClick(v.id);
      });
      g.appendChild(row);
      rows++;
    });
    frag.appendChild(g);
  });
  var hasNodes = frag.querySelectorAll('.nrow:not(.smart)').length > 0;
  if (!hasNodes) {
    var msg = q ? '没有匹配的节点' : (!S.countries.length && nodesLoading() ? '加载节点中…' : '暂无可用节点');
    frag.appendChild(mk('p', 'empty', msg));
  }
  list.textContent = '';
  list.appendChild(frag);
  list.scrollTop = keepScroll ? top : 0;
}
function nodeClick(id) {
  if (S.on || S.busy) { cancelPendingClick(); pick(id, false); return; }
  if (chooser.click && chooser.click.id === id) { cancelPendingClick(); pick(id, true); return; }
  cancelPendingClick();
  chooser.click = { id: id, timer: setTimeout(function () { chooser.click = null; pick(id, false); }, 400) };
}
function pick(id, dbl) {
  if (chooser.picking || S.busy) return;
  var wasOn = S.on, rev = S.rev;
  if (id === S.sel && !(dbl && !S.on)) { closeChooser(); return; }
  chooser.picking = true;
  var step = id === S.sel ? Promise.resolve({ ok: true, selected: id }) : api('/v1/select_node', { id: id }, 10000);
  step.then(function (r) {
    if (!r.ok) { toast(String(r.error || r.msg || '选择失败'), true); return; }
    S.sel = id;
    paintPill();
    closeChooser();
    if (wasOn && S.on && S.rev === rev && !S.busy) {
      toast('正在切换节点…');
      return disconnect(false).then(function (ok) { if (ok) connect(); });
    }
    if (dbl && !S.on) { showPage('home'); powerToggle(); return; }
    if (!S.on && id !== 'auto') toast('已选择节点，点击连接');
  }, function (e) {
    toast('选择失败：' + errText(e), true);
  }).finally(function () { chooser.picking = false; });
}

export function initChooser() {
  $('nodePill').addEventListener('click', openChooser);
  $('nodePill').addEventListener('keydown', function (e) { if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); openChooser(); } });
  $('chooserBack').addEventListener('click', closeChooser);
  $('nodeSearch').addEventListener('input', function () { cancelPendingClick(); renderChooser(true); });
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape' && !$('chooser').hidden) { e.preventDefault(); closeChooser(); }
  });
}
