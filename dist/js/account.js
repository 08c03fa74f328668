// The signed-in account: full load, quiet refresh and sync, sign-out.
import { now } from './util.js';
import { apiGET, SESSION_ENDED } from './api.js';
import { S, acctId, isVip, mayConnect } from './state.js';
import { toast, showPage } from './shell.js';
import { renderAccountCard, paintPill } from './home.js';
import { renderCheckin } from './checkin.js';
import { renderShopAccount } from './shop.js';
import { loadNodes } from './nodes.js';
import { closeChooser } from './chooser.js';
import { renderUserHead } from './user.js';

export function clearSession() {
  S.account = null;
  S.countries = []; S.nodes = [];
  S.invite = null;
  quiet.acct = null;
  closeChooser();
  renderAccount();
  paintPill();
}
export function endSession(msg) {
  clearSession();
  showPage('login');
  if (msg) toast(msg, true);
}

// Every re-render of the account: home card, user centre, check-in, support widget.
export function renderAccount() {
  var a = S.account;
  renderAccountCard(a);
  renderUserHead(a);
  renderCheckin();
  renderShopAccount();
  if (S.supportChat) { try { S.supportChat.check(); } catch (e) {} }
}
function setAccount(u) {
  var had = S.account;
  S.account = u || null;
  // A full load counts as the latest quiet refresh of this account.
  quiet.acct = u ? u.id : null;
  quiet.last = now();
  renderAccount();
  if (S.account) loadNodes();
  else { S.countries = []; S.nodes = []; paintPill(); }
}

export function loadMe() {
  var before = acctId();
  return apiGET('/v1/acct/me', 10000).then(function (r) {
    if (acctId() !== before) return;
    if (r && r.api_connecting) return;
    setAccount(r && r.ok && r.data && r.data.user ? r.data.user : null);
  }, function () {
    if (acctId() !== before) return;
    setAccount(null);
  });
}

var quiet = { inflight: [], acct: null, last: 0 };
export function quietRefresh(interval) {
  if (!S.account || document.hidden || S.apiConnecting) return;
  var id = S.account.id;
  if (quiet.inflight.indexOf(id) >= 0) return;
  if (quiet.acct === id && now() - quiet.last < interval) return;
  quiet.inflight.push(id); quiet.acct = id; quiet.last = now();
  apiGET('/v1/acct/me', 10000).then(function (r) {
    if (!S.account || S.account.id !== id || !r || r.api_connecting) return;
    if (!r.ok) { if (SESSION_ENDED.indexOf(r.msg) >= 0) endSession(r.msg); return; }
    var u = r.data && r.data.user;
    if (!u || u.id !== id) return;
    if (!changedRecord(S.account, u)) return;
    var vip = isVip(S.account), may = mayConnect(S.account);
    S.account = u;
    renderAccount();
    if (vip !== isVip(u) || may !== mayConnect(u)) loadNodes();
  }, function () {}).finally(function () { quiet.inflight = quiet.inflight.filter(function (x) { return x !== id; }); });
}
function changedRecord(a, b) {
  var ka = Object.keys(a), kb = Object.keys(b);
  if (ka.length !== kb.length) return true;
  for (var i = 0; i < kb.length; i++) if (a[kb[i]] !== b[kb[i]]) return true;
  return false;
}
// After a check-in, a purchase or a code binding: the account, then the node list.
export function quietSync() {
  var id = acctId();
  return apiGET('/v1/acct/me', 10000).then(function (r) {
    if (acctId() !== id || !r || r.api_connecting) return;
    if (r.ok && r.data && r.data.user) { S.account = r.data.user; renderAccount(); }
    else if (!r.ok && SESSION_ENDED.indexOf(r.msg) >= 0) { endSession(r.msg); return; }
    return loadNodes();
  }, function () {});
}

export function initAccount() {
  window.addEventListener('focus', function () { quietRefresh(5000); });
}
