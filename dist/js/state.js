// Page state shared by the page modules (lost on reload) and the account's
// derived predicates.
import { isTrue } from './util.js';

export var S = {
  account: null, countries: [], nodes: [], relayNodes: [], sel: '', page: '',
  on: false, busy: false, busyText: '', pending: null, rev: 0, since: 0, barrier: 0,
  apiConnecting: false, apiDown: false, pid: 0,
  checkinDay: '', checkinBusy: false,
  invite: null,  // invitation data: { acct, data }
  supportChat: null  // the mounted support chat widget
};
export function acctId() { return S.account ? S.account.id : null; }
export function isVip(a) { return !!a && isTrue(a.is_vip); }
export function mayConnect(a) { return !!a && (isVip(a) || isTrue(a.has_time)); }
export function accountName(a) {
  if (!a) return '用户';
  if (a.nickname) return String(a.nickname);
  if (a.email) return String(a.email).split('@')[0];
  return '用户' + (a.id != null ? a.id : '');
}
// The expiry the account shows: the VIP end for a VIP account, else the time credit's.
export function expiryOf(a) { return a ? String((isVip(a) ? a.expire_time_vip : a.expire_time) || '') : ''; }
