// The support chat widget: a guest and then a member talk with the sandbox's
// support through the client's relay, the chat service's page in a frame and
// its message protocol, the unread dot, the widget in English and
// Traditional Chinese, and a screenshot taken with the system tool (the
// client started as the app window; the capture programs are fakes that
// hand over a known picture).
//
//   node support_chat_test.js <zorvane-client> <zv-sandbox> <screenshot folder>
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const http = require('node:http');
const { World, waitFor } = require('./harness');

const [clientBin, sandboxBin, outDir] = process.argv.slice(2);
if (!clientBin || !sandboxBin || !outDir) {
  console.error('usage: node support_chat_test.js <zorvane-client> <zv-sandbox> <screenshot folder>');
  process.exit(2);
}

const world = new World({ client: clientBin, sandbox: sandboxBin, outDir });
let page;
let lastGrant = null;
const MARKUP = '<b>不是粗体</b><img src=x onerror=alert(1)>';
const GREETING = '您好，这里是在线客服';
const demo = () => ({ email: world.ep.demo_email, password: world.ep.demo_password });

before(async () => {
  await world.start();
  page = await world.newPage();
  page.on('dialog', (d) => { (world.dialogs ||= []).push(d.message()); d.dismiss().catch(() => {}); });
  // The grant the relay hands out, to compare with what the frame received.
  page.on('response', async (r) => {
    if (!r.url().endsWith('/v1/acct/support-chat/access')) return;
    try { const j = await r.json(); if (j && j.data && j.data.grant) lastGrant = j.data.grant; } catch {}
  });
});
after(async () => {
  if (world.pageErrors && world.pageErrors.length) console.error('page errors:\n' + world.pageErrors.join('\n'));
  await world.close();
});

// ---------- helpers ----------
async function support(body) {
  const r = await world.backend('/sandbox/support', body);
  assert.equal(r.code, 200, JSON.stringify(r));
  return r.data;
}
async function conversation(q) {
  const r = await world.backend(`/sandbox/support?${new URLSearchParams(q)}`);
  return r.data || r;
}
const guestToken = () => page.evaluate(() => localStorage.getItem('zv_support_guest'));
const isOpen = () => page.evaluate(() => !!document.querySelector('.zvsc-window'));
async function openChat() {
  await page.waitForSelector('.zvsc-launcher');
  if (!(await isOpen())) await page.click('.zvsc-launcher');
  await page.waitForSelector('.zvsc-window');
}
async function closeChat() {
  if (await isOpen()) await page.click('.zvsc-close');
  await page.waitForFunction(() => !document.querySelector('.zvsc-window'));
}
// The messages shown in the pane: [sender, text].
const shown = () => page.evaluate(() => Array.from(document.querySelectorAll('.zvsc-msg')).map((m) => [
  m.classList.contains('zvsc-staff') ? 'staff' : 'me', (m.querySelector('.zvsc-text') || { textContent: '' }).textContent]));
const waitShown = (sender, text, timeout = 10000) => page.waitForFunction(([s, t]) => Array.from(document.querySelectorAll('.zvsc-msg'))
  .some((m) => m.classList.contains(s === 'staff' ? 'zvsc-staff' : 'zvsc-me') && (m.querySelector('.zvsc-text') || {}).textContent === t), [sender, text], { timeout });
async function send(text) {
  await page.fill('.zvsc-input', text);
  await page.click('.zvsc-send');
  await page.waitForFunction(() => document.querySelector('.zvsc-notice').textContent === '已发送' || document.querySelector('.zvsc-notice').textContent === 'Sent' ||
    document.querySelector('.zvsc-notice').textContent === '已發送');
  await waitShown('me', text);
}
const title = () => page.locator('.zvsc-title').textContent();
const waitText = (sel, want, timeout = 8000) => page.waitForFunction(([q, w]) => {
  const e = document.querySelector(q);
  return !!e && e.textContent === w;
}, [sel, want], { timeout });

// ---------- guest ----------
test('a guest chats with support: identity kept, replies shown as text only', async () => {
  await page.waitForSelector('.page.active[data-page="login"]');
  assert.equal(await guestToken(), null, 'no identity before the first guest request');
  const label = await page.getAttribute('.zvsc-launcher', 'aria-label');
  assert.equal(label, '在线客服');
  await openChat();
  assert.equal(await title(), '在线客服 · 游客');
  await page.waitForSelector('.zvsc-greet:not([hidden])');
  const token = await guestToken();
  assert.match(token || '', /^[0-9a-f]{64}$/, 'the first guest request made the identity');
  assert.equal(await page.isHidden('.zvsc-launcher'), true, 'the launcher hides while the window is open');

  await send('你好，连不上');
  await waitShown('staff', GREETING);
  await send('还是不行');
  await waitShown('staff', MARKUP);
  const staff = await page.evaluate(() => {
    const list = document.querySelector('.zvsc-list');
    return { imgs: list.querySelectorAll('img').length, bold: list.querySelectorAll('b').length };
  });
  assert.deepEqual(staff, { imgs: 0, bold: 0 }, 'markup from support is never rendered');
  assert.deepEqual(world.dialogs || [], []);
  assert.deepEqual((await shown()).map((m) => m[0]), ['me', 'staff', 'me', 'staff']);
  // Day separator and short times.
  const meta = await page.evaluate(() => ({
    days: Array.from(document.querySelectorAll('.zvsc-day')).map((d) => d.textContent),
    time: document.querySelector('.zvsc-time').textContent, full: document.querySelector('.zvsc-time').title }));
  assert.equal(meta.days.length, 1);
  assert.match(meta.days[0], /^\d{4}-\d{2}-\d{2}$/);
  assert.match(meta.time, /^ · \d{2}:\d{2}$/);
  assert.ok(meta.full.startsWith(meta.days[0]), 'the full time is the tooltip');

  const conv = await conversation({ guest: token });
  assert.deepEqual(conv.messages.filter((m) => !m.staff).map((m) => m.text), ['你好，连不上', '还是不行']);
  await world.shot(page, 'support-guest.png');

  // Escape closes; the identity survives a reload and the history comes back.
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.zvsc-window'));
  await page.reload();
  assert.equal(await guestToken(), token);
  await openChat();
  await waitShown('staff', MARKUP);
  assert.equal((await shown()).length, 4);
  await closeChat();
});

test('unread replies light the dot; opening the chat reads them', async () => {
  await support({ reply: '有新的回复' });
  await page.reload();  // the widget asks at once when mounted
  await page.waitForSelector('.zvsc-dot:not([hidden])', { timeout: 15000 });
  assert.equal(await page.getAttribute('.zvsc-launcher', 'aria-label'), '在线客服，有未读消息');
  await openChat();
  await waitShown('staff', '有新的回复');
  await closeChat();
  // With read receipts the dot goes; without, the next check tells.
  await page.waitForSelector('.zvsc-dot[hidden]', { state: 'attached', timeout: 15000 });
});

test('the widget in English and Traditional Chinese; what support wrote stays as written', async () => {
  for (const [lang, want] of [
    ['en', { title: 'Online support · guest', placeholder: 'Type a message', send: 'Send', close: 'Close support' }],
    ['zh-TW', { title: '在線客服 · 遊客', placeholder: '輸入消息', send: '發送', close: '關閉客服' }],
  ]) {
    await page.evaluate((l) => localStorage.setItem('zv_lang', l), lang);
    await page.reload();
    await openChat();
    await waitShown('staff', MARKUP);
    assert.deepEqual({
      title: await title(),
      placeholder: await page.getAttribute('.zvsc-input', 'placeholder'),
      send: await page.locator('.zvsc-send').textContent(),
      close: await page.getAttribute('.zvsc-close', 'aria-label'),
    }, want, lang);
    await waitShown('staff', GREETING);  // support's own words are not translated
    const sender = await page.locator('.zvsc-staff .zvsc-meta span').first().textContent();
    assert.equal(sender, lang === 'en' ? 'Support' : '客服');
    // Every text of the widget itself is translated (what was written in the
    // chat, times and dates are marked data-noi18n).
    const texts = await page.evaluate(() => {
      const out = [];
      const roots = [document.querySelector('.zvsc-window'), document.querySelector('.zvsc-launcher')];
      for (const root of roots) {
        const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
        for (let n = root; n; n = walker.nextNode()) {
          const el = n.nodeType === 3 ? n.parentElement : n;
          if (el.closest('[data-noi18n]')) continue;
          if (n.nodeType === 3) { if (n.nodeValue.trim()) out.push(n.nodeValue); continue; }
          for (const a of ['placeholder', 'title', 'aria-label']) if (n.hasAttribute(a)) out.push(n.getAttribute(a));
        }
      }
      return out;
    });
    const tw = await page.evaluate(() => import('/js/i18n-tw.js').then((m) => m.TW_CHARS));
    assert.ok(texts.length >= 8, JSON.stringify(texts));
    const bad = texts.filter((t) => (lang === 'en' ? /[\u4e00-\u9fff]/.test(t) : [...t].some((c) => tw[c])));
    assert.deepEqual(bad, [], `untranslated in ${lang}`);
    await world.shot(page, `support-${lang}.png`);
    await closeChat();
  }
  await page.evaluate(() => localStorage.removeItem('zv_lang'));
  await page.reload();
});

// ---------- member ----------
test('signing in closes the guest chat; the member chats through the relay', async () => {
  await openChat();
  const r = await world.call('/v1/acct/login', demo());
  assert.equal(r.ok, true, JSON.stringify(r));
  await page.evaluate(() => import('/js/account.js').then((m) => m.loadMe()));
  await page.waitForFunction(() => !document.querySelector('.zvsc-window'), null, { timeout: 5000 });
  await openChat();
  assert.equal(await title(), '在线客服');
  await page.waitForSelector('.zvsc-greet:not([hidden])');
  await send('会员的问题');
  await waitShown('staff', GREETING);
  const conv = await conversation({ email: demo().email });
  assert.deepEqual(conv.messages.filter((m) => !m.staff).map((m) => m.text), ['会员的问题']);
  // A support picture: fetched on demand and shown from the answer's data only.
  await support({ email: demo().email, reply_image: true });
  await page.waitForSelector('.zvsc-imgbtn');
  await page.click('.zvsc-imgbtn');
  await page.waitForSelector('.zvsc-img');
  assert.match(await page.getAttribute('.zvsc-img', 'src'), /^data:image\/jpeg;base64,\/9j\//);
  await closeChat();
});

test('the chat service frame: access with the grant, protocol checks, close from the frame', async () => {
  assert.ok(world.ep.support_chat && world.ep.support_chat.url, 'the sandbox names its chat service');
  const service = new URL(world.ep.support_chat.url);
  await support({ email: demo().email, service: true });
  await openChat();
  const frameEl = await page.waitForSelector('iframe.zvsc-frame');
  const src = new URL(await frameEl.getAttribute('src'));
  assert.equal(src.origin, service.origin);
  assert.equal(src.pathname, '/widget/');
  const hash = new URLSearchParams(src.hash.slice(1));
  assert.equal(hash.get('parent'), new URL(world.url).origin);
  assert.match(hash.get('nonce') || '', /^[0-9a-f]{32}$/);
  assert.equal(await frameEl.getAttribute('sandbox'), 'allow-scripts allow-same-origin allow-forms');
  assert.equal(await frameEl.getAttribute('referrerpolicy'), 'no-referrer');
  const frame = await frameEl.contentFrame();
  await frame.waitForFunction(() => document.body && document.body.textContent.includes('客服网页'));
  const grant = await waitFor('the grant of the access answer', () => lastGrant, { timeout: 5000 });
  await frame.waitForFunction((g) => document.body.textContent.includes(g.slice(0, 8)), grant);
  await page.waitForFunction(() => document.querySelector('.zvsc-line').hidden, null, { timeout: 5000 });
  const access = await frame.evaluate(() => (window.zvFrame.received || []).find((m) => m.type === 'access'));
  assert.deepEqual({ ...access, grant: undefined }, {
    channel: 'zv-support-v1', nonce: hash.get('nonce'), type: 'access', grant: undefined, nativeCapture: false, parentCapture: true, globalHotkey: false });

  // From the page itself (wrong window and origin), and from the frame with a
  // wrong nonce or channel: all ignored.
  const nonce = hash.get('nonce');
  await page.evaluate((n) => window.postMessage({ channel: 'zv-support-v1', nonce: n, type: 'close' }, '*'), nonce);
  await frame.evaluate(() => parent.postMessage({ channel: 'zv-support-v1', nonce: '0'.repeat(32), type: 'close' }, '*'));
  await frame.evaluate((n) => parent.postMessage({ channel: 'other', nonce: n, type: 'close' }, '*'), nonce);
  await page.waitForTimeout(300);
  assert.equal(await isOpen(), true, 'wrong origin, nonce or channel is ignored');
  // read-state from the frame sets the dot (seen once the window closes).
  await frame.evaluate((n) => parent.postMessage({ channel: 'zv-support-v1', nonce: n, type: 'read-state', unread: true }, '*'), nonce);
  await page.waitForFunction(() => !document.querySelector('.zvsc-dot').hidden);
  await world.shot(page, 'support-frame.png');
  // The frame's own close button posts close.
  await frame.click('#close');
  await page.waitForFunction(() => !document.querySelector('.zvsc-window'), null, { timeout: 5000 });
  await support({ email: demo().email, service: false });
});

// ---------- answers the sandbox does not give: faked relay answers ----------
test('a rewritten history is reloaded; bad addresses and a silent frame are retried', async () => {
  const silent = http.createServer((q, r) => { r.setHeader('Content-Type', 'text/html; charset=utf-8'); r.end('<!doctype html><p>silent</p>'); });
  await new Promise((r) => silent.listen(0, '127.0.0.1', r));
  const state = { access: { url: '', grant: '' }, revision: 1, accessCalls: 0 };
  const history = { 1: [{ id: 1, staff: true, time: '2026-12-17 09:00:00', text: '旧消息一', image: false }, { id: 2, staff: false, time: '2026-12-18 10:00:00', text: '旧消息二', image: false }],
    2: [{ id: 5, staff: true, time: '2026-12-18 11:00:00', text: '新历史', image: false }] };
  await page.route('**/v1/acct/support-chat/**', (route) => {
    const u = new URL(route.request().url());
    const action = u.pathname.split('/').pop();
    let data;
    if (action === 'access') { state.accessCalls++; data = state.access; }
    else if (action === 'messages' && u.searchParams.get('unread') === '1') data = { unread: false };
    else if (action === 'messages') {
      const after = Number(u.searchParams.get('after') || 0);
      data = { messages: history[state.revision].filter((m) => m.id > after), more: false, status: 1, message_revision: state.revision };
    } else data = {};
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, code: 200, msg: 'ok', data }) });
  });
  try {
    await openChat();
    await waitShown('staff', '旧消息一');
    assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('.zvsc-day')).map((d) => d.textContent)), ['2026-12-17', '2026-12-18']);
    state.revision = 2;
    await waitShown('staff', '新历史');
    assert.deepEqual((await shown()).map((m) => m[1]), ['新历史'], 'the old history is gone');
    await closeChat();

    // Plain http on another host is no chat service page; nothing is loaded.
    state.access = { url: 'http://localhost:1/api/', grant: 'g' };
    await openChat();
    await waitText('.zvsc-line', '客服网页地址无效 · 正在重试');
    assert.equal(await page.$('iframe'), null);
    await closeChat();

    // A frame that never says ready goes after 8.5 s; access is asked again 3 s later.
    state.access = { url: `http://127.0.0.1:${silent.address().port}/api/`, grant: 'grant-silent' };
    await openChat();
    await page.waitForSelector('iframe.zvsc-frame');
    const calls = state.accessCalls;
    await waitText('.zvsc-line', '客服网页暂时无法打开，正在重试', 12000);
    assert.equal(await page.$('iframe'), null, 'the silent frame is removed');
    await page.waitForSelector('iframe.zvsc-frame', { timeout: 6000 });
    assert.ok(state.accessCalls > calls, 'access asked again');
    await closeChat();
  } finally {
    await page.unroute('**/v1/acct/support-chat/**');
    silent.close();
  }
});

// ---------- the system screenshot ----------
test('a screenshot with the system tool arrives at support unchanged', async () => {
  // A known JPEG made by the browser, handed out by the fake capture tools.
  const dataURL = await page.evaluate(() => {
    const c = document.createElement('canvas'); c.width = 64; c.height = 40;
    const g = c.getContext('2d'); g.fillStyle = '#2f6bff'; g.fillRect(0, 0, 64, 40); g.fillStyle = '#fff'; g.fillRect(8, 8, 20, 10);
    return c.toDataURL('image/jpeg', 0.9);
  });
  const jpeg = Buffer.from(dataURL.split(',')[1], 'base64');
  const known = path.join(world.dir, 'known.jpg');
  fs.writeFileSync(known, jpeg);
  // import <file>: the user's selection; convert <in> ... <out>: the scaling.
  const fakeImport = path.join(world.dir, 'fake-import');
  fs.writeFileSync(fakeImport, `#!/bin/sh\nfor a; do last="$a"; done\ncp '${known}' "$last"\n`, { mode: 0o755 });
  const fakeConvert = path.join(world.dir, 'fake-convert');
  fs.writeFileSync(fakeConvert, '#!/bin/sh\nfor a; do last="$a"; done\ncp "$1" "$last"\n', { mode: 0o755 });
  await world.stopClient();
  await world.startClient({ windowMode: true, commands: `import=${fakeImport};convert=${fakeConvert}` });
  await waitFor('the page handed to the opener', () => world.opened().some((u) => u.startsWith(world.url.replace(/\/$/, ''))), { timeout: 10000 });

  // The window's own hook, as the app window sets it for the control origin.
  await page.context().addInitScript((origin) => { if (window.location.origin === origin) window.zvSupportSystemCapture = true; }, new URL(world.url).origin);
  await page.reload();
  await page.waitForSelector('.page.active[data-page="home"]', { timeout: 15000 });
  const before = await conversation({ email: demo().email });
  await openChat();
  await page.waitForSelector('.zvsc-pane');
  await page.click('.zvsc-shot');
  await page.waitForSelector('.zvsc-draft:not([hidden]) img');
  assert.equal(await page.getAttribute('.zvsc-draft img', 'src'), dataURL, 'the picture of the capture tool');
  await page.fill('.zvsc-input', '截图如下');
  await page.click('.zvsc-send');
  await waitShown('me', '截图如下');
  const after = await conversation({ email: demo().email });
  assert.equal(after.sent_images, (before.sent_images || 0) + 1);
  assert.equal(after.last_image_sha256, crypto.createHash('sha256').update(jpeg).digest('hex'));
  await closeChat();

  // Ctrl+Alt+A opens the chat and puts a new screenshot in the draft.
  await page.keyboard.press('Control+Alt+KeyA');
  await page.waitForSelector('.zvsc-draft:not([hidden]) img');
  assert.equal(await page.getAttribute('.zvsc-draft img', 'src'), dataURL);
  await closeChat();

  // The chat service's frame asks the page for a screenshot and gets it back.
  await support({ email: demo().email, service: true });
  await openChat();
  const frame = await (await page.waitForSelector('iframe.zvsc-frame')).contentFrame();
  await frame.waitForFunction(() => (window.zvFrame.received || []).some((m) => m.type === 'access'));
  assert.equal((await frame.evaluate(() => window.zvFrame.received.find((m) => m.type === 'access'))).nativeCapture, true);
  await frame.click('#capture');
  await frame.waitForFunction(() => (window.zvFrame.received || []).some((m) => m.type === 'capture-result'));
  const result = await frame.evaluate(() => window.zvFrame.received.find((m) => m.type === 'capture-result'));
  assert.match(result.id, /^[0-9a-f]{32}$/);
  assert.equal(result.image, dataURL);
  await support({ email: demo().email, service: false });

  // The route refuses a request without the widget's marker.
  const r = await fetch(`${world.url}v1/support-screenshot`, { method: 'POST', body: '{}' });
  assert.equal(r.status, 403);
  await closeChat();
});
