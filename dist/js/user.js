// The user centre: its menu, the panel page (`sub`) with title, count line,
// refresh button and back navigation, and switching account. The panels
// themselves live in the uc-*.js modules.
import { $, qsa, text, mk, now } from './util.js';
import { setIcon } from './icons.js';
import { api } from './api.js';
import { S, isVip, accountName, expiryOf } from './state.js';
import { toast, showPage } from './shell.js';
import { clearSession } from './account.js';
import { paintPill } from './home.js';
import { rebateOn } from './uc-common.js';
import { infoPanel, passwdPanel } from './uc-forms.js';
import { ordersPanel, initOrders } from './uc-orders.js';
import { sharePanel, inviteesPanel, initShare } from './uc-share.js';
import { withdrawPanel } from './uc-withdraw.js';
import { faqPanel } from './uc-faq.js';
import { ticketPanel, ticketsPanel } from './uc-tickets.js';

var PANEL_TITLES = { info: '用户信息', passwd: '修改密码', orders: '我的订单', share: '邀请用户返利', invitees: '邀请记录', withdraw: '佣金提现', faq: '常见问题', ticket: '提交工单', tickets: '工单列表' };
// Looked up when a panel opens: the modules import one another in cycles,
// so their exports are not all bound while this module loads.
function panelOf(name) {
  var all = { info: infoPanel, passwd: passwdPanel, orders: ordersPanel, share: sharePanel, invitees: inviteesPanel, withdraw: withdrawPanel, faq: faqPanel, ticket: ticketPanel, tickets: ticketsPanel };
  return Object.prototype.hasOwnProperty.call(all, name) ? all[name] : null;
}
var REFRESHABLE = ['orders', 'invitees', 'withdraw', 'faq', 'tickets'];
var subFrom = 'user', subPanel = '', shown = null;

export function currentPanel() { return S.page === 'sub' ? subPanel : ''; }
// The count line under the panel's title.
export function setCount(s) { text($('subCount'), s || ''); $('subCount').hidden = !s; }

export function ucPanel(name) {
  if (name === 'switch') { switchAccount(); return; }
  if (!S.account) { showPage('login'); toast('请先登录'); return; }
  if (S.page !== 'sub') subFrom = S.page || 'user';
  if (shown && shown.close) shown.close();
  stopSpin();
  subPanel = name;
  shown = panelOf(name);
  $('subTitle').textContent = PANEL_TITLES[name] || '用户中心';
  setCount('');
  $('subRefresh').hidden = REFRESHABLE.indexOf(name) < 0;
  $('subTicketsLink').hidden = name !== 'ticket';
  var body = $('subBody');
  body.textContent = '';
  body.className = 'uc-' + (PANEL_TITLES[name] ? name : 'generic');
  $('subScroll').classList.toggle('noscroll', name === 'orders');
  if (shown) shown.open(body);
  else body.appendChild(mk('p', 'empty', '暂无内容'));
  showPage('sub');
  $('subScroll').scrollTop = 0;
  if (shown && shown.shown) shown.shown();
}

// The refresh button spins at least 0.6 s while the panel reloads; opening
// another panel ends the spin.
var spin = { on: false, gen: 0 };
function refreshPanel() {
  if (spin.on || !shown || !shown.refresh) return;
  var btn = $('subRefresh'), started = now(), gen = ++spin.gen;
  spin.on = true;
  btn.classList.add('spin');
  Promise.resolve().then(function () { return shown.refresh(); }).catch(function () { return false; }).then(function (ok) {
    setTimeout(function () {
      if (gen !== spin.gen) return;
      stopSpin();
      if (ok === true && S.page === 'sub') toast('已刷新');
    }, Math.max(0, 600 - (now() - started)));
  });
}
function stopSpin() { spin.gen++; spin.on = false; $('subRefresh').classList.remove('spin'); }

function switchAccount() {
  var a = function () { return api('/v1/disconnect', {}, 10000).catch(function () {}); };
  a().then(function () { return api('/v1/acct/logout', {}, 10000).catch(function () {}); }).then(function () {
    clearSession();
    S.sel = '';
    paintPill();
    showPage('login');
  });
}

// The menu's header: name, account type and expiry; the withdrawal entry
// follows the rebate switch.
export function renderUserHead(a) {
  var exp = expiryOf(a);
  text($('ucName'), accountName(a));
  text($('ucType'), isVip(a) ? 'VIP会员' : '普通用户');
  text($('ucExpLabel'), isVip(a) ? 'VIP到期' : '到期时间');
  text($('ucExp'), a ? (exp || '未开通') : '--');
  var av = $('ucAvatar'), want = isVip(a) ? 'crown' : 'user';
  if (av.getAttribute('data-i') !== want) { setIcon(av, want); av.setAttribute('data-i', want); }
  paintRebate();
}
export function paintRebate() {
  var on = rebateOn();
  $('ucWithdrawItem').hidden = !on;
  if (shown && shown.rebate && S.page === 'sub') shown.rebate(on);
}

export function initUser() {
  $('subBack').addEventListener('click', function () {
    if (subPanel === 'invitees') return ucPanel('share');
    if (subPanel === 'tickets') return ucPanel('ticket');
    if (shown && shown.close) shown.close();
    shown = null;
    showPage(subFrom === 'sub' ? 'user' : subFrom);
  });
  $('subRefresh').addEventListener('click', refreshPanel);
  $('subTicketsLink').addEventListener('click', function () { ucPanel('tickets'); });
  qsa('[data-panel]').forEach(function (b) { b.addEventListener('click', function () { ucPanel(b.getAttribute('data-panel')); }); });
  initShare();
  initOrders();
}
