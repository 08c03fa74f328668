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
if (window.ZVSupportChat && typeof window.ZVSupportChat.mount === 'function') {
  try {
    window.ZVSupportChat.mount({ key: function () { return acctId(); }, signIn: function () { showPage('login'); $('loginEmail').focus(); } });
  } catch (e) {}
}
