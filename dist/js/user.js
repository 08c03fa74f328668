// The user centre: its menu header, the panels and switching account.
import { $, qsa, text, mk } from './util.js';
import { setIcon } from './icons.js';
import { api } from './api.js';
import { S, isVip, accountName, expiryOf } from './state.js';
import { toast, showPage } from './shell.js';
import { clearSession } from './account.js';
import { paintPill } from './home.js';

var PANEL_TITLES = { info: '用户信息', passwd: '修改密码', orders: '我的订单', share: '邀请用户返利', invitees: '邀请记录', withdraw: '佣金提现', faq: '常见问题', ticket: '提交工单', tickets: '工单列表' };
var subFrom = 'user', subPanel = '';
export function ucPanel(name) {
  if (name === 'switch') { switchAccount(); return; }
  if (!S.account) { showPage('login'); toast('请先登录'); return; }
  if (S.page !== 'sub') subFrom = S.page || 'user';
  subPanel = name;
  $('subTitle').textContent = PANEL_TITLES[name] || '用户中心';
  var body = $('subBody');
  body.textContent = '';
  body.appendChild(mk('p', 'empty', '暂无内容'));
  showPage('sub');
}
function switchAccount() {
  var a = function () { return api('/v1/disconnect', {}, 10000).catch(function () {}); };
  a().then(function () { return api('/v1/acct/logout', {}, 10000).catch(function () {}); }).then(function () {
    clearSession();
    S.sel = '';
    paintPill();
    showPage('login');
  });
}

// The menu's header: name, account type and expiry.
export function renderUserHead(a) {
  var exp = expiryOf(a);
  text($('ucName'), accountName(a));
  text($('ucType'), isVip(a) ? 'VIP会员' : '普通用户');
  text($('ucExpLabel'), isVip(a) ? 'VIP到期' : '到期时间');
  text($('ucExp'), a ? (exp || '未开通') : '--');
  var av = $('ucAvatar'), want = isVip(a) ? 'crown' : 'user';
  if (av.getAttribute('data-i') !== want) { setIcon(av, want); av.setAttribute('data-i', want); }
}

export function initUser() {
  $('subBack').addEventListener('click', function () {
    if (subPanel === 'invitees') return ucPanel('share');
    if (subPanel === 'tickets') return ucPanel('ticket');
    showPage(subFrom === 'sub' ? 'user' : subFrom);
  });
  qsa('[data-panel]').forEach(function (b) { b.addEventListener('click', function () { ucPanel(b.getAttribute('data-panel')); }); });
}
