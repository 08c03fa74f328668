// Boot of the pages: every module wires its controls, then the status loop
// starts and the account loads. The modules only declare at load time (they
// import one another in cycles); everything they do starts from here.
// A page still to come (shop, user centre panels, settings, translations)
// is one more module with its init call below and, if it has styles, one
// more stylesheet linked before brand.css.
import { $ } from './util.js';
import { paintIcons } from './icons.js';
import { applyBrand } from './branding.js';
import { S, acctId } from './state.js';
import { applyLayout, showPage, initShell } from './shell.js';
import { loadMe, initAccount } from './account.js';
import { schedulePoll, initStatus } from './status.js';
import { prefillEmail, initSignin } from './signin.js';
import { paintPill, paintRing, initHome } from './home.js';
import { initCheckin } from './checkin.js';
import { initChooser } from './chooser.js';
import { initUser } from './user.js';
import { initShop } from './shop.js';
import { applyTheme, initSettings } from './settings.js';
import { promptCheck, initUpdate } from './update.js';
import { initLinks } from './links.js';
import { initDiag } from './diag.js';
import { initLang } from './i18n.js';

applyBrand();
paintIcons();
initLang();
initShell();
initSettings();
initUser();
initShop();
initUpdate();
initLinks();
initDiag();
initAccount();
initCheckin();
initHome();
initChooser();
initStatus();
initSignin();

applyTheme();
applyLayout();
prefillEmail();
paintPill();
paintRing();
schedulePoll(0);
loadMe().then(function () {
  if (!S.page) showPage(S.account ? 'home' : 'login');
  setTimeout(function () { promptCheck(false); }, 1500);
});
mountSupportChat();

// The support chat widget (support-chat.js, loaded before this module).
function mountSupportChat() {
  var SC = window.SupportChat;
  if (!SC || typeof SC.mount !== 'function') return;
  var local = SC.endpoint('/v1/acct/support-chat/', 200);
  try {
    S.supportChat = SC.mount({
      key: function () { return acctId(); },
      access: local,
      request: SC.memberEndpoint(local, local, function () { return acctId(); }),
      guest: SC.guestEndpoint('/v1/acct/support-chat/guest/'),
      mobileBar: true,
      login: function () { showPage('login'); $('loginEmail').focus(); },
      nativeCapture: window.zvSupportSystemCapture === true,
      capture: supportScreenshot
    });
  } catch (e) {}
}
// The system's own screenshot tool, run by the core (app window only).
function supportScreenshot() {
  var ctl = new AbortController();
  var timer = setTimeout(function () { ctl.abort(); }, 125000);
  return fetch('/v1/support-screenshot', {
    method: 'POST', cache: 'no-store', credentials: 'same-origin', signal: ctl.signal,
    headers: { 'Content-Type': 'application/json', 'X-Support-Chat': '1' }, body: '{}'
  }).then(function (r) {
    return r.text().then(function (t) {
      if (r.status < 200 || r.status > 299) throw new Error(t.trim() || ('HTTP ' + r.status));
      var j = JSON.parse(t);
      if (!j || j.ok === false) throw new Error((j && j.msg) || '截图失败');
      var img = j.data && j.data.image;
      if (typeof img !== 'string' || img.indexOf('data:image/jpeg;base64,') !== 0) throw new Error('截图失败');
      return img;
    });
  }, function (e) {
    throw new Error(e && e.name === 'AbortError' ? '截图超时' : '截图失败');
  }).finally(function () { clearTimeout(timer); });
}
