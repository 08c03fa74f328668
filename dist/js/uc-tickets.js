// User-centre panels: a new ticket, the ticket list and each ticket's
// conversation.
import { mk } from './util.js';
import { api, apiGET, errText } from './api.js';
import { toast, formMsg, withBusy } from './shell.js';
import { ucPanel, setCount } from './user.js';
import { pagedList } from './uc-common.js';

var STATUS = { 0: '待处理', 1: '已回复', 2: '已关闭' };
function statusTag(el, st) {
  st = Number(st);
  el.className = 'tag st-t' + (STATUS[st] ? st : 0);
  el.textContent = STATUS[st] || '待处理';
}

// The checks of a new ticket; '' when it may be sent.
export function ticketCheck(title, content) {
  if (title.trim().length < 2) return '标题请写 2 个字以上';
  if (content.trim().length < 5) return '内容请写 5 个字以上';
  return '';
}

export var ticketPanel = {
  open: function (body) {
    var box = mk('div', 'uc-form tk-new');
    var tf = mk('label', 'field');
    var title = mk('input');
    title.id = 'tkTitle';
    title.maxLength = 100;
    title.placeholder = '一句话说明问题';
    title.autocomplete = 'off';
    tf.appendChild(title);
    var content = mk('textarea', 'tk-area');
    content.id = 'tkContent';
    content.maxLength = 2000;
    content.rows = 7;
    content.placeholder = '请描述遇到的问题';
    var btn = mk('button', 'btn-primary', '提交');
    btn.type = 'button';
    btn.id = 'tkSubmit';
    var line = mk('p', 'form-msg');
    line.id = 'tkMsg';
    box.append(tf, content, btn, line);
    body.appendChild(box);
    btn.addEventListener('click', function () {
      var t = title.value.trim(), c = content.value.trim();
      var m = ticketCheck(t, c);
      if (m) { formMsg(line, m); return; }
      formMsg(line, '');
      withBusy(btn, '提交中…', function () {
        return api('/v1/acct/ticket', { title: t, content: c }, 10000).then(function (r) {
          if (!r || !r.ok) { formMsg(line, (r && r.msg) || '提交失败'); return; }
          title.value = ''; content.value = '';
          toast('工单已提交，客服会尽快处理');
          ucPanel('tickets');
        }, function (e) { formMsg(line, '提交失败：' + errText(e)); });
      });
    });
  }
};

// ---------- conversation ----------
function msgRow(m) {
  var r = mk('div', 'tk-msg' + (m.staff ? ' staff' : ''));
  var h = mk('div', 'tk-msg-h');
  h.append(mk('span', null, m.staff ? '客服回复' : '会员回复'), mk('span', 'num', m.created_at ? ' · ' + String(m.created_at) : ''));
  r.append(h, mk('div', 'tk-msg-c', m.content != null ? String(m.content) : ''));
  return r;
}
function thread(t, tag) {
  var th = { box: mk('div', 'tk-thread'), oldest: 0, seq: 0 };
  th.older = mk('button', 'link tk-older', '加载较早回复');
  th.older.type = 'button';
  th.older.hidden = true;
  th.msgs = mk('div', 'tk-msgs');
  th.note = mk('p', 'form-msg tk-note');
  th.form = mk('div', 'tk-form');
  th.text = mk('textarea', 'tk-area');
  th.text.maxLength = 2000;
  th.text.rows = 3;
  th.text.placeholder = '输入回复';
  th.send = mk('button', 'btn-ghost tk-send', '发送回复');
  th.send.type = 'button';
  th.form.append(th.text, th.send);
  th.box.append(th.older, th.msgs, th.note, th.form);
  var apply = function (d) {
    if (d.status != null) { t.status = d.status; statusTag(tag, d.status); }
    th.older.hidden = d.more !== true;
    var closed = Number(t.status) === 2;
    th.form.hidden = closed;
    formMsg(th.note, closed ? '工单已关闭，请等待客服开启' : '');
  };
  var load = function (before) {
    var my = ++th.seq;
    return apiGET('/v1/acct/ticket/messages?id=' + encodeURIComponent(t.id) + '&before=' + (before || 0), 10000).then(function (r) {
      if (my !== th.seq) return;
      if (!r || !r.ok) { formMsg(th.note, (r && r.msg) || '回复记录加载失败'); return; }
      var d = r.data || {};
      var list = Array.isArray(d.messages) ? d.messages : [];
      var frag = document.createDocumentFragment();
      list.forEach(function (m) { frag.appendChild(msgRow(m)); });
      if (before) th.msgs.insertBefore(frag, th.msgs.firstChild);
      else { th.msgs.textContent = ''; th.msgs.appendChild(frag); }
      // The oldest message shown is where "加载较早回复" goes on from.
      var ids = list.map(function (m) { return Number(m.id); }).filter(function (n) { return n > 0; });
      if (ids.length) th.oldest = Math.min.apply(null, before ? ids.concat(th.oldest || Infinity) : ids);
      apply(d);
    }, function () {
      if (my !== th.seq) return;
      formMsg(th.note, '回复记录加载失败');
    });
  };
  th.older.addEventListener('click', function () {
    if (th.oldest) withBusy(th.older, '加载中…', function () { return load(th.oldest); });
  });
  th.send.addEventListener('click', function () {
    var c = th.text.value.trim();
    if (!c) { formMsg(th.note, '请填写回复内容'); return; }
    withBusy(th.send, '发送中…', function () {
      return api('/v1/acct/ticket/reply', { id: t.id, content: c }, 10000).then(function (r) {
        if (!r || !r.ok) { formMsg(th.note, (r && r.msg) || '回复发送失败'); return; }
        th.text.value = '';
        formMsg(th.note, '');
        return load(0);
      }, function () { formMsg(th.note, '回复发送失败'); });
    });
  });
  th.load = load;
  return th;
}

function ticketRow(t) {
  var r = mk('div', 'tk-item');
  r.setAttribute('data-id', String(t.id));
  var h = mk('div', 'tk-h');
  var tag = mk('span');
  statusTag(tag, t.status);
  h.append(mk('span', 'grow tk-title', t.title != null ? String(t.title) : ''), tag);
  r.append(h, mk('div', 'tk-content', t.content != null ? String(t.content) : ''), mk('div', 'tk-at num', t.created_at ? String(t.created_at) : ''));
  var prev = null;
  if (t.reply) {
    prev = mk('div', 'tk-prev');
    var ph = mk('div', 'tk-msg-h');
    ph.append(mk('span', null, '客服回复'), mk('span', 'num', t.replied_at ? ' · ' + String(t.replied_at) : ''));
    prev.append(ph, mk('div', 'tk-msg-c', String(t.reply)));
    r.appendChild(prev);
  }
  var btn = mk('button', 'btn-ghost tk-view', '查看对话');
  btn.type = 'button';
  r.appendChild(btn);
  var th = null;
  btn.addEventListener('click', function () {
    if (th && !th.box.hidden) { th.box.hidden = true; if (prev) prev.hidden = false; return; }
    if (prev) prev.hidden = true;
    if (!th) { th = thread(t, tag); r.appendChild(th.box); }
    th.box.hidden = false;
    th.msgs.textContent = '';
    th.msgs.appendChild(mk('p', 'empty', '加载中…'));
    th.load(0);
  });
  return r;
}

var TL = null;
export var ticketsPanel = {
  open: function (body) {
    var head = mk('div', 'group-t', '我的工单');
    var rows = mk('div', 'tk-list');
    rows.id = 'tkList';
    rows.appendChild(mk('p', 'empty', '加载中…'));
    TL = pagedList({
      fetchPage: function (page, size) { return apiGET('/v1/acct/tickets?page=' + page + '&size=' + size, 10000); },
      render: function (list, d, total) {
        rows.textContent = '';
        setCount(total > 0 ? '共 ' + total + ' 条' : '');
        if (!list.length) { rows.appendChild(mk('p', 'empty', '还没有提交过工单')); return; }
        list.forEach(function (t) { rows.appendChild(ticketRow(t)); });
      },
      fail: function (m) { rows.textContent = ''; rows.appendChild(mk('p', 'empty err', m)); }
    });
    body.append(head, rows, TL.pager);
    TL.load(1);
  },
  refresh: function () { return TL.load(); },
  close: function () { if (TL) TL.cancel(); }
};
