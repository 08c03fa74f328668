// User-centre panels: account information and the password change.
import { mk, now } from './util.js';
import { icon } from './icons.js';
import { api, errText } from './api.js';
import { S, isVip, accountName, expiryOf } from './state.js';
import { toast, formMsg, withBusy, showPage } from './shell.js';
import { clearSession } from './account.js';
import { serviceTime } from './uc-common.js';

function row(label, value, cls) {
  var r = mk('div', 'item uc-row' + (cls ? ' ' + cls : ''));
  r.append(mk('span', 'uc-k', label), mk('span', 'grow uc-v', value));
  return r;
}

export var infoPanel = {
  open: function (body) {
    var a = S.account || {};
    var vip = isVip(a), exp = expiryOf(a);
    var expText = exp || '未开通';
    if (exp && serviceTime(exp) <= now()) expText = exp + '（已过期）';
    var list = mk('div', 'list');
    list.append(row('类　型', vip ? 'VIP会员' : '普通用户'), row('用户名', accountName(a)), row('邮　箱', a.email ? String(a.email) : '--'));
    var e = mk('button', 'item uc-row', null);
    e.type = 'button';
    e.id = 'ucInfoExp';
    e.append(mk('span', 'uc-k', vip ? 'VIP到期' : '到期时间'), mk('span', 'grow uc-v num', expText));
    var w = mk('span');
    w.innerHTML = icon('chev');
    w.firstChild.setAttribute('class', 'chev');
    e.appendChild(w.firstChild);
    e.addEventListener('click', function () { showPage('shop'); });
    list.appendChild(e);
    body.appendChild(list);
  }
};

function pwField(id, ph) {
  var f = mk('label', 'field');
  var i = mk('input');
  i.type = 'password';
  i.id = id;
  i.placeholder = ph;
  i.autocomplete = id === 'pwOld' ? 'current-password' : 'new-password';
  f.appendChild(i);
  return f;
}
// The checks of a password change, in order; '' when it may be sent.
export function passwdCheck(old, neu, again) {
  if (!old) return '请输入原密码';
  if (neu.length < 6) return '新密码至少 6 位';
  if (neu === old) return '新密码不能与原密码相同';
  if (neu !== again) return '两次输入的新密码不一致';
  return '';
}

export var passwdPanel = {
  open: function (body) {
    var box = mk('div', 'uc-form');
    box.append(pwField('pwOld', '原密码'), pwField('pwNew', '新密码（至少 6 位）'), pwField('pwAgain', '确认新密码'));
    var btn = mk('button', 'btn-primary', '保存');
    btn.type = 'button';
    btn.id = 'pwSave';
    var line = mk('p', 'form-msg');
    line.id = 'pwMsg';
    box.append(btn, line);
    body.appendChild(box);
    var f = function (id) { return box.querySelector('#' + id); };
    var submit = function () {
      var old = f('pwOld').value, neu = f('pwNew').value, again = f('pwAgain').value;
      var m = passwdCheck(old, neu, again);
      if (m) { formMsg(line, m); return; }
      formMsg(line, '');
      withBusy(btn, '保存中…', function () {
        return api('/v1/acct/password', { password: old, new_password: neu }, 10000).then(function (r) {
          if (!r || !r.ok) { formMsg(line, (r && r.msg) || '修改失败'); return; }
          clearSession();
          f('pwOld').value = f('pwNew').value = f('pwAgain').value = '';
          showPage('login');
          toast('密码修改成功，请重新登录');
        }, function (e) { formMsg(line, '修改失败：' + errText(e)); });
      });
    };
    btn.addEventListener('click', submit);
    box.addEventListener('keydown', function (e) {
      if (e.key === 'Enter' && !e.isComposing && e.target.tagName === 'INPUT') { e.preventDefault(); submit(); }
    });
  }
};
