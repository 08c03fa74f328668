// The live-support chat widget: a floating headset button and a small chat
// window, either our own message pane talking to the local relay, or the chat
// service's page in a sandboxed frame when the backend hands one out.
// Self-contained: it defines the one global SupportChat and is mounted by the
// client page with its settings. Texts are written in Simplified Chinese; the
// page's translation observer turns them into the chosen language. What
// support or the user wrote is shown with textContent only, never as markup.
(function () {
  'use strict';

  var CHANNEL = 'zv-support-v1';
  var GUEST_KEY = 'zv_support_guest';
  var MAX_TEXT = 2000;
  var MAX_IMAGE = 1000000;
  var MAX_GRANT = 4096;
  var STATUS = { 0: '等待客服回复', 1: '客服已回复', 2: '会话已关闭' };
  var SVG_NS = 'http://www.w3.org/2000/svg';
  var ICON = {
    headset: '<path d="M4 14v-2a8 8 0 0 1 16 0v2"/><rect x="3" y="13" width="4" height="7" rx="1.5"/><rect x="17" y="13" width="4" height="7" rx="1.5"/><path d="M19 20c0 1.2-1.5 2-4 2h-2"/>',
    person: '<circle cx="12" cy="8" r="4"/><path d="M4 21c0-4.4 3.6-7 8-7s8 2.6 8 7"/>',
    close: '<path d="M6 6l12 12M18 6 6 18"/>',
    scissors: '<rect x="3" y="5" width="18" height="14" rx="2"/><path d="M3 9h2M19 9h2M8 5V3M16 5V3M8 21v-2M16 21v-2"/><path d="M8 9h8v6H8z"/>'
  };

  // ---------- small helpers ----------
  function el(tag, cls, txt) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (txt != null) e.textContent = txt;
    return e;
  }
  function icon(name) {
    var s = document.createElementNS(SVG_NS, 'svg');
    s.setAttribute('viewBox', '0 0 24 24');
    s.setAttribute('aria-hidden', 'true');
    s.setAttribute('class', 'zvsc-ic');
    s.innerHTML = ICON[name];  // fixed markup of this file
    return s;
  }
  function randomHex(bytes) {
    var a = new Uint8Array(bytes);
    window.crypto.getRandomValues(a);
    var s = '';
    for (var i = 0; i < a.length; i++) s += (a[i] < 16 ? '0' : '') + a[i].toString(16);
    return s;
  }
  function nonce() { return randomHex(16); }
  function fail(msg, extra) {
    var e = new Error(msg);
    if (extra) for (var k in extra) e[k] = extra[k];
    return e;
  }
  function errText(e) { return (e && e.message) ? e.message : String(e || '请求失败'); }
  function cancelledCapture(e) { return !!e && e.cancelled === true; }
  function sget(k) { try { var v = window.localStorage.getItem(k); return v == null ? '' : String(v); } catch (e) { return ''; } }
  function sset(k, v) { try { window.localStorage.setItem(k, v); } catch (e) {} }

  // ---------- request functions ----------
  // endpoint(base, success, token): a function of (action, query, body);
  // GET without a body, POST with its JSON otherwise; the backend envelope's
  // data on success.
  function endpoint(base, success, token) {
    return function (action, query, body) {
      var url = base + action;
      if (query) {
        var q = new URLSearchParams();
        Object.keys(query).forEach(function (k) { if (query[k] != null) q.set(k, String(query[k])); });
        var qs = q.toString();
        if (qs) url += '?' + qs;
      }
      var ctl = new AbortController();
      var timer = setTimeout(function () { ctl.abort(); }, 10000);
      var headers = { Accept: 'application/json' };
      var init = { method: body === undefined ? 'GET' : 'POST', cache: 'no-store', redirect: 'error', signal: ctl.signal, headers: headers };
      if (body !== undefined) { headers['Content-Type'] = 'application/json'; init.body = JSON.stringify(body); }
      return Promise.resolve(token ? token() : null).then(function (t) {
        if (token) { headers.Authorization = 'Bearer ' + t; init.credentials = 'omit'; }
        else { init.credentials = 'same-origin'; headers['X-Support-Chat'] = '1'; }
        return fetch(url, init);
      }).then(function (r) {
        if (r.status === 413) throw fail('图片太大，请缩小后再发送', { status: 413 });
        if (r.status === 429 || r.status === 503) throw fail('请求过快，请稍后重试', { status: r.status });
        return r.json().catch(function () { throw fail('请求失败', { status: r.status }); });
      }).then(function (env) {
        if (!env || typeof env !== 'object') throw fail('请求失败');
        if (env.code !== success) {
          var msg = env.msg === 'user.Not_logged_in' ? '请重新登录' : (env.msg ? String(env.msg) : '请求失败');
          throw fail(msg, { code: env.code });
        }
        return env.data;
      }, function (e) {
        if (e && e.name === 'AbortError') throw fail('客服请求超时', { timeout: true });
        throw e;
      }).finally(function () { clearTimeout(timer); });
    };
  }

  // The stored guest identity, or a new one when create is set.
  function guestToken(create) {
    var t = sget(GUEST_KEY);
    if (/^[0-9a-f]{64}$/.test(t)) return t;
    if (!create) return '';
    t = randomHex(32);
    sset(GUEST_KEY, t);
    return t;
  }
  function guestEndpoint(base) { return endpoint(base, 200, function () { return guestToken(true); }); }

  // An API address of the chat service: https, a lower-case host, "/api/".
  function validApi(u) { return typeof u === 'string' && /^https:\/\/[a-z0-9.-]+(:[0-9]{1,5})?\/api\/$/.test(u); }

  // memberEndpoint(access, request, key): routes member requests either to
  // the local relay or, when the backend names one, to the chat service.
  function memberEndpoint(access, request, key) {
    var st = { at: 0, stale: true, url: '', grant: '', seen: null, running: null };
    function check() {
      if (!st.stale && Date.now() - st.at < 20000) return Promise.resolve();
      if (st.running) return st.running;
      var k = key ? key() : null;
      st.running = access('access').then(function (d) {
        if ((key ? key() : null) !== k) throw fail('登录状态已变化');
        d = d || {};
        var url = typeof d.url === 'string' ? d.url : '';
        if (url && (!validApi(url) || !d.grant)) throw fail('客服 API 地址无效');
        st.at = Date.now(); st.stale = false;
        st.grant = url ? String(d.grant) : '';
        if (st.seen !== null && st.seen !== url) { st.seen = url; st.url = url; throw fail('客服地址已更新', { changed: true }); }
        st.seen = url; st.url = url;
      }).finally(function () { st.running = null; });
      return st.running;
    }
    return function (action, query, body) {
      return check().then(function () {
        if (!st.url) return request(action, query, body);
        return endpoint(st.url + 'member/', 200, function () { return st.grant; })(action, query, body);
      }).catch(function (e) {
        if (e && (e.code === 401 || e.code === 409)) st.stale = true;
        throw e;
      });
    };
  }

  // The address of a chat service page: the checks of the frame.
  function frameOrigin(u) {
    var x;
    try { x = new URL(u); } catch (e) { return ''; }
    if (typeof u !== 'string' || x.pathname !== '/api/' || x.search || x.hash || u.indexOf('#') >= 0 || u.indexOf('?') >= 0 || x.username || x.password) return '';
    if (x.origin === window.location.origin) return '';
    if (validApi(u)) return x.origin;
    var page = window.location;
    if (page.protocol === 'http:' && page.hostname === '127.0.0.1' && x.protocol === 'http:' && x.hostname === '127.0.0.1' &&
        /^http:\/\/127\.0\.0\.1(:[0-9]{1,5})?\/api\/$/.test(u)) return x.origin;
    return '';
  }

  // ---------- screenshots ----------
  function screenshotShortcut(e) {
    return !!e && e.ctrlKey && e.altKey && !e.shiftKey && !e.metaKey && !e.repeat && !e.isComposing && !e.defaultPrevented &&
      (e.code === 'KeyA' || String(e.key).toLowerCase() === 'a');
  }
  function supportsPhotoLibrary() { return false; }
  function canvasOf(w, h) { var c = document.createElement('canvas'); c.width = Math.max(1, Math.round(w)); c.height = Math.max(1, Math.round(h)); return c; }
  function fit(w, h, max) { var s = Math.min(1, max / Math.max(w, h)); return { w: Math.max(1, Math.round(w * s)), h: Math.max(1, Math.round(h * s)) }; }
  // JPEG of at most 1,600 px on the longer side; lower quality while too long.
  function encode(src, w, h) {
    var d = fit(w, h, 1600), c = canvasOf(d.w, d.h);
    c.getContext('2d').drawImage(src, 0, 0, w, h, 0, 0, d.w, d.h);
    var url = c.toDataURL('image/jpeg', 0.82);
    if (url.length > MAX_IMAGE) url = c.toDataURL('image/jpeg', 0.65);
    if (url.length > MAX_IMAGE) url = c.toDataURL('image/jpeg', 0.48);
    return url;
  }
  // One frame of a display the user picks, at most 4,096 px on its longer side.
  function captureDisplay() {
    var md = navigator.mediaDevices;
    if (!md || typeof md.getDisplayMedia !== 'function') return Promise.reject(fail('当前环境不支持桌面截图，请在支持屏幕共享的电脑浏览器中打开客服'));
    return md.getDisplayMedia({ video: true, audio: false }).catch(function () {
      throw fail('未取得截图，请重新选择要截取的屏幕或窗口');
    }).then(function (stream) {
      var stop = function () { stream.getTracks().forEach(function (t) { t.stop(); }); };
      return new Promise(function (resolve, reject) {
        var v = document.createElement('video');
        v.muted = true; v.playsInline = true; v.srcObject = stream;
        var t = setTimeout(function () { reject(fail('截图超时')); }, 8000);
        var grab = function () {
          if (!v.videoWidth) return;
          clearTimeout(t);
          var d = fit(v.videoWidth, v.videoHeight, 4096), c = canvasOf(d.w, d.h);
          c.getContext('2d').drawImage(v, 0, 0, d.w, d.h);
          resolve(c);
        };
        v.onloadeddata = grab;
        v.play().then(grab, function () {});
      }).finally(stop);
    });
  }
  // The whole region capture: a display frame, then a dragged rectangle.
  function captureRegion() {
    return captureDisplay().then(function (frame) {
      return new Promise(function (resolve, reject) {
        var modal = el('div', 'zvsc-region');
        var bar = el('div', 'zvsc-region-bar');
        bar.appendChild(el('span', null, '拖动选择截图区域'));
        var cancel = el('button', 'zvsc-btn', '取消'); cancel.type = 'button';
        bar.appendChild(cancel);
        var stage = el('div', 'zvsc-region-stage');
        frame.className = 'zvsc-region-img';
        stage.appendChild(frame);
        var box = el('div', 'zvsc-region-box'); box.hidden = true;
        stage.appendChild(box);
        modal.appendChild(bar); modal.appendChild(stage);
        document.body.appendChild(modal);
        var start = null;
        var done = function (err, url) {
          document.removeEventListener('keydown', onKey, true);
          modal.remove();
          if (err) reject(err); else resolve(url);
        };
        var onKey = function (e) { if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); done(fail('截图已取消', { cancelled: true })); } };
        document.addEventListener('keydown', onKey, true);
        cancel.onclick = function () { done(fail('截图已取消', { cancelled: true })); };
        var pos = function (e) {
          var r = frame.getBoundingClientRect();
          return { x: Math.min(Math.max(e.clientX - r.left, 0), r.width), y: Math.min(Math.max(e.clientY - r.top, 0), r.height), r: r };
        };
        stage.addEventListener('pointerdown', function (e) { start = pos(e); box.hidden = false; });
        stage.addEventListener('pointermove', function (e) {
          if (!start) return;
          var p = pos(e);
          box.style.left = (Math.min(p.x, start.x) + frame.offsetLeft) + 'px'; box.style.top = (Math.min(p.y, start.y) + frame.offsetTop) + 'px';
          box.style.width = Math.abs(p.x - start.x) + 'px'; box.style.height = Math.abs(p.y - start.y) + 'px';
        });
        stage.addEventListener('pointerup', function (e) {
          if (!start) return;
          var p = pos(e), s = start; start = null;
          var k = frame.width / (p.r.width || 1);
          var w = Math.abs(p.x - s.x) * k, h = Math.abs(p.y - s.y) * k;
          if (w < 6 || h < 6) { box.hidden = true; return; }
          var cut = canvasOf(w, h);
          cut.getContext('2d').drawImage(frame, Math.min(p.x, s.x) * k, Math.min(p.y, s.y) * k, w, h, 0, 0, cut.width, cut.height);
          try { done(null, encode(cut, cut.width, cut.height)); } catch (x) { done(fail('无法处理截图')); }
        });
      });
    });
  }

  // ---------- the widget ----------
  function mount(settings) {
    settings = settings || {};
    var root = el('div', 'zvsc-root');
    if (settings.mobileBar) root.classList.add('zvsc-mobile');
    var launcher = el('button', 'zvsc-launcher');
    launcher.type = 'button';
    launcher.setAttribute('aria-label', '在线客服');
    launcher.title = '在线客服';
    launcher.appendChild(icon('headset'));
    var dot = el('span', 'zvsc-dot'); dot.hidden = true;
    launcher.appendChild(dot);
    root.appendChild(launcher);
    document.body.appendChild(root);

    var w = null;          // the open window's parts and state, or null
    var gen = 0;           // bumped by every opening and closing
    var lastScope = scope();
    var shotBusy = false;
    var unreadSeq = 0;

    function keyOf() { try { var k = settings.key ? (typeof settings.key === 'function' ? settings.key() : settings.key) : null; return k == null || k === '' ? null : k; } catch (e) { return null; } }
    function scope() {
      var k = keyOf();
      if (k != null) return 'member:' + k;
      return settings.guest ? 'guest' : '';
    }
    function isGuest(sc) { return sc === 'guest'; }
    function accessFn(sc) { return isGuest(sc) ? settings.guest : settings.access; }
    function requestFn(sc) { return isGuest(sc) ? settings.guest : settings.request; }
    function live(g, sc) { return !!w && gen === g && scope() === sc; }

    function setDot(on) {
      dot.hidden = !on;
      var label = on ? '在线客服，有未读消息' : '在线客服';
      launcher.setAttribute('aria-label', label);
      launcher.title = label;
    }

    // ---- unread indicator ----
    function refreshUnread() {
      var sc = scope();
      if (!sc || document.hidden) return;
      if (isGuest(sc) && !guestToken(false)) return;
      var seq = ++unreadSeq;
      var ok = function () { return seq === unreadSeq && scope() === sc; };
      accessFn(sc)('access').then(function (d) {
        if (!ok()) return null;
        d = d || {};
        var url = typeof d.url === 'string' ? d.url : '';
        if (!url) return requestFn(sc)('messages', { unread: 1 });
        if (!frameOrigin(url) || !d.grant) throw fail('客服网页地址无效');
        var g = String(d.grant);
        return endpoint(url + 'member/', 200, function () { return g; })('messages', { unread: 1 });
      }).then(function (d) {
        if (ok() && d && typeof d.unread === 'boolean') setDot(d.unread);
      }, function (e) {
        if (ok() && e && e.changed) setDot(false);
      });
    }

    // ---- the window ----
    function open() {
      var sc = scope();
      if (!sc) { if (settings.login) settings.login(); return; }
      if (w) return;
      gen++;
      var g = gen;
      var win = el('div', 'zvsc-window');
      win.setAttribute('role', 'dialog');
      var head = el('div', 'zvsc-head');
      head.appendChild(icon('headset'));
      head.appendChild(el('span', 'zvsc-title', isGuest(sc) ? '在线客服 · 游客' : '在线客服'));
      var x = el('button', 'zvsc-close'); x.type = 'button';
      x.setAttribute('aria-label', '关闭客服'); x.title = '关闭客服';
      x.appendChild(icon('close'));
      x.onclick = function () { close(); };
      head.appendChild(x);
      var line = el('div', 'zvsc-line');
      var body = el('div', 'zvsc-body');
      win.appendChild(head); win.appendChild(line); win.appendChild(body);
      root.appendChild(win);
      launcher.hidden = true;
      w = { g: g, sc: sc, win: win, line: line, body: body, timers: [], pane: null, frame: null, accessTimer: null, accessBusy: false, draftForFrame: null };
      setLine('正在连接客服…');
      runAccess();
    }
    function later(fn, ms) { if (!w) return null; var t = setTimeout(fn, ms); w.timers.push(t); return t; }
    function setLine(s) { if (!w) return; w.line.textContent = s || ''; w.line.hidden = !s; }

    function close() {
      if (!w) return;
      var old = w;
      w = null;
      gen++;
      old.timers.forEach(clearTimeout);
      if (old.frame) { window.removeEventListener('message', old.frame.onMsg); }
      old.win.remove();
      launcher.hidden = false;
      refreshUnread();
    }

    function runAccess() {
      if (!w || w.accessBusy) return;
      var g = w.g, sc = w.sc;
      w.accessBusy = true;
      accessFn(sc)('access').then(function (d) {
        if (!live(g, sc)) return;
        w.accessBusy = false;
        d = d || {};
        var url = typeof d.url === 'string' ? d.url : '';
        if (!url) { showPane(); }
        else {
          var origin = frameOrigin(url);
          if (!origin) throw fail('客服网页地址无效');
          if (typeof d.grant !== 'string' || !d.grant || d.grant.length > MAX_GRANT) throw fail('客服授权无效');
          showFrame(origin, d.grant);
        }
        w.accessTimer = later(runAccess, 20000);
      }).catch(function (e) {
        if (!live(g, sc)) return;
        w.accessBusy = false;
        var shown = (w.pane && w.pane.hasContent()) || (w.frame && w.frame.ready);
        if (!shown) setLine(errText(e) + ' · 正在重试');
        w.accessTimer = later(runAccess, 5000);
      });
    }

    // ---- the chat service frame ----
    function showFrame(origin, grant) {
      if (w.pane) { w.pane.destroy(); w.pane = null; }
      if (w.frame && w.frame.origin === origin) {
        w.frame.grant = grant;
        if (w.frame.ready) w.frame.post({ type: 'access', grant: grant, nativeCapture: !!settings.nativeCapture, parentCapture: true, globalHotkey: false });
        return;
      }
      if (w.frame) removeFrame();
      var g = w.g, sc = w.sc;
      var f = { origin: origin, grant: grant, nonce: nonce(), ready: false, el: document.createElement('iframe') };
      f.el.className = 'zvsc-frame';
      f.el.setAttribute('sandbox', 'allow-scripts allow-same-origin allow-forms');
      f.el.setAttribute('allow', 'display-capture');
      f.el.setAttribute('referrerpolicy', 'no-referrer');
      f.el.title = '在线客服';
      f.el.src = origin + '/widget/#' + new URLSearchParams({ parent: window.location.origin, nonce: f.nonce }).toString();
      f.post = function (m) {
        if (!f.el.contentWindow) return;
        m.channel = CHANNEL; m.nonce = f.nonce;
        f.el.contentWindow.postMessage(m, f.origin);
      };
      f.onMsg = function (e) {
        if (!live(g, sc) || w.frame !== f) return;
        if (e.source !== f.el.contentWindow || e.origin !== f.origin) return;
        var m = e.data;
        if (!m || typeof m !== 'object' || m.channel !== CHANNEL || m.nonce !== f.nonce) return;
        if (m.type === 'ready') {
          if (!f.ready) { f.ready = true; clearTimeout(f.timeout); setLine(''); }
          f.post({ type: 'access', grant: f.grant, nativeCapture: !!settings.nativeCapture, parentCapture: true, globalHotkey: false });
          if (w.draftForFrame) { f.post({ type: 'draft', image: w.draftForFrame }); w.draftForFrame = null; }
        } else if (m.type === 'close') {
          close();
        } else if (m.type === 'read-state') {
          if (typeof m.unread === 'boolean') setDot(m.unread);
        } else if (m.type === 'capture') {
          var id = typeof m.id === 'string' && /^[0-9a-f]{32}$/i.test(m.id) ? m.id : '';
          if (!id) return;
          screenshot().then(function (img) {
            if (live(g, sc) && w.frame === f) f.post({ type: 'capture-result', id: id, image: img });
          }, function (err) {
            if (live(g, sc) && w.frame === f) f.post({ type: 'capture-result', id: id, cancelled: cancelledCapture(err), error: cancelledCapture(err) ? '' : errText(err) });
          });
        }
      };
      window.addEventListener('message', f.onMsg);
      w.frame = f;
      w.body.appendChild(f.el);
      w.body.classList.add('zvsc-has-frame');
      setLine('正在连接客服…');
      f.timeout = later(function () {
        if (!live(g, sc) || w.frame !== f || f.ready) return;
        removeFrame();
        setLine('客服网页暂时无法打开，正在重试');
        clearTimeout(w.accessTimer);
        w.accessTimer = later(runAccess, 3000);
      }, 8500);
    }
    function removeFrame() {
      if (!w || !w.frame) return;
      window.removeEventListener('message', w.frame.onMsg);
      clearTimeout(w.frame.timeout);
      w.frame.el.remove();
      w.frame = null;
      w.body.classList.remove('zvsc-has-frame');
    }

    // ---- the local pane ----
    function showPane() {
      if (w.frame) removeFrame();
      if (w.pane) return;
      w.pane = makePane(w.g, w.sc);
      // A shortcut screenshot taken while the window was still connecting.
      if (w.draftForFrame) { w.pane.setDraft(w.draftForFrame); w.draftForFrame = null; }
    }

    function makePane(g, sc) {
      var req = requestFn(sc);
      var p = { newest: 0, oldest: 0, revision: undefined, first: true, lastDay: '', status: null, receipts: false, readMark: 0,
        reading: false, polling: false, pollTimer: null, sending: false, capturing: false, draft: '', nonce: '', ids: {} };
      var box = el('div', 'zvsc-pane');
      var hist = el('div', 'zvsc-hist');
      var more = el('button', 'zvsc-more', '加载较早消息'); more.type = 'button'; more.hidden = true;
      var list = el('div', 'zvsc-list');
      var greet = el('div', 'zvsc-greet');
      var ga = el('span', 'zvsc-av zvsc-av-staff'); ga.appendChild(icon('headset'));
      greet.appendChild(ga); greet.appendChild(el('div', 'zvsc-bubble', '您好，请告诉我您遇到的问题。'));
      hist.appendChild(more); hist.appendChild(greet); hist.appendChild(list);
      var form = el('form', 'zvsc-form');
      var thumb = el('div', 'zvsc-draft'); thumb.hidden = true;
      var thumbImg = el('img'); thumbImg.alt = '';
      var rm = el('button', 'zvsc-rm'); rm.type = 'button'; rm.setAttribute('aria-label', '移除截图'); rm.title = '移除截图'; rm.appendChild(icon('close'));
      thumb.appendChild(thumbImg); thumb.appendChild(rm);
      var row = el('div', 'zvsc-row');
      var input = el('input', 'zvsc-input'); input.type = 'text'; input.maxLength = MAX_TEXT; input.placeholder = '输入消息';
      var shotBtn = el('button', 'zvsc-shot'); shotBtn.type = 'button'; shotBtn.title = '选区截图（Ctrl+Alt+A）'; shotBtn.setAttribute('aria-label', '选区截图（Ctrl+Alt+A）');
      shotBtn.appendChild(icon('scissors'));
      var send = el('button', 'zvsc-send', '发送'); send.type = 'submit';
      row.appendChild(input); row.appendChild(shotBtn); row.appendChild(send);
      var notice = el('div', 'zvsc-notice');
      form.appendChild(thumb); form.appendChild(row); form.appendChild(notice);
      box.appendChild(hist); box.appendChild(form);
      w.body.appendChild(box);

      function alive() { return live(g, sc) && w.pane === p; }
      function setNotice(s, ok) { notice.textContent = s || ''; notice.classList.toggle('ok', !!ok); }
      function lock() { var on = p.sending || p.capturing; input.disabled = on; shotBtn.disabled = on; send.disabled = on; rm.disabled = on; }
      function paintStatus() {
        var empty = !list.firstChild;
        greet.hidden = !empty;
        if (p.error) { setLine(p.error + ' · 正在重试'); return; }
        if (empty) { setLine(''); return; }
        setLine(p.status == null ? '发一条消息开始咨询' : (STATUS[p.status] || ''));
      }
      function atBottom() { return hist.scrollHeight - hist.scrollTop - hist.clientHeight <= 32; }

      function shortTime(t) {
        var m = /^(\d{4}-\d{2}-\d{2})[ T](\d{2}:\d{2})(:\d{2})?/.exec(t);
        return m ? m[2] : t;
      }
      function bubble(m) {
        var staff = m.staff === true;
        var item = el('div', 'zvsc-msg ' + (staff ? 'zvsc-staff' : 'zvsc-me'));
        item.setAttribute('data-id', String(m.id));
        var av = el('span', 'zvsc-av ' + (staff ? 'zvsc-av-staff' : 'zvsc-av-me')); av.appendChild(icon(staff ? 'headset' : 'person'));
        var col = el('div', 'zvsc-col');
        var meta = el('div', 'zvsc-meta');
        meta.appendChild(el('span', null, staff ? '客服' : '我'));
        var time = String(m.time || '');
        var ts = el('span', 'zvsc-time', ' · ' + shortTime(time));
        ts.setAttribute('data-noi18n', '');
        if (shortTime(time) !== time) ts.title = time;
        meta.appendChild(ts);
        col.appendChild(meta);
        var b = el('div', 'zvsc-bubble');
        if (m.text) { var tx = el('div', 'zvsc-text', String(m.text)); tx.setAttribute('data-noi18n', ''); b.appendChild(tx); }
        if (m.image === true) b.appendChild(imageButton(m.id));
        col.appendChild(b);
        item.appendChild(av); item.appendChild(col);
        return item;
      }
      function imageButton(id) {
        var wrap = el('div', 'zvsc-imgwrap');
        var btn = el('button', 'zvsc-imgbtn', '查看图片'); btn.type = 'button';
        btn.onclick = function () {
          if (btn.disabled) return;
          btn.disabled = true; btn.textContent = '载入中…';
          req('image', { id: id }).then(function (d) {
            if (!alive()) return;
            var b64 = d && typeof d.jpeg === 'string' ? d.jpeg : (d && typeof d.image === 'string' ? d.image.replace(/^data:image\/jpeg;base64,/, '') : '');
            if (b64.indexOf('/9j/') !== 0 || b64.length > MAX_IMAGE) throw fail('图片格式无效');
            var img = el('img', 'zvsc-img'); img.alt = '';
            img.src = 'data:image/jpeg;base64,' + b64;
            wrap.replaceChildren(img);
          }).catch(function (e) {
            if (!alive()) return;
            btn.disabled = false; btn.textContent = '重试查看图片';
            setNotice(errText(e));
          });
        };
        wrap.appendChild(btn);
        return wrap;
      }
      function daySep(day) { var d = el('div', 'zvsc-day', day); d.setAttribute('data-noi18n', ''); return d; }
      function append(msgs) {
        msgs.forEach(function (m) {
          if (!m || typeof m.id !== 'number' || p.ids[m.id]) return;
          p.ids[m.id] = true;
          var day = String(m.time || '').slice(0, 10);
          if (day !== p.lastDay) { list.appendChild(daySep(day)); p.lastDay = day; }
          list.appendChild(bubble(m));
          if (m.id > p.newest) p.newest = m.id;
          if (!p.oldest || m.id < p.oldest) p.oldest = m.id;
        });
      }
      function prepend(msgs) {
        var frag = document.createDocumentFragment(), day = '';
        var firstSep = list.firstChild && list.firstChild.classList.contains('zvsc-day') ? list.firstChild : null;
        msgs.forEach(function (m) {
          if (!m || typeof m.id !== 'number' || p.ids[m.id]) return;
          p.ids[m.id] = true;
          var d = String(m.time || '').slice(0, 10);
          if (d !== day) { frag.appendChild(daySep(d)); day = d; }
          frag.appendChild(bubble(m));
          if (!p.oldest || m.id < p.oldest) p.oldest = m.id;
          if (m.id > p.newest) p.newest = m.id;
        });
        if (firstSep && day && firstSep.textContent === day) firstSep.remove();
        list.insertBefore(frag, list.firstChild);
      }
      function reset() {
        list.replaceChildren();
        p.ids = {}; p.newest = 0; p.oldest = 0; p.lastDay = ''; p.first = true; p.readMark = 0; p.receipts = false;
        more.hidden = true;
      }

      function schedule(ms) { clearTimeout(p.pollTimer); p.pollTimer = later(poll, ms); }
      function poll() {
        if (!alive() || p.polling) return;
        if (document.hidden) return;  // resumed when the page becomes visible
        p.polling = true;
        req('messages', { after: p.newest }).then(function (d) {
          if (!alive()) return;
          p.polling = false;
          p.error = '';
          d = d || {};
          if (p.revision !== undefined && d.message_revision !== p.revision) {
            p.revision = d.message_revision;
            reset(); paintStatus();
            schedule(0);
            return;
          }
          p.revision = d.message_revision;
          var follow = p.first || atBottom();
          var msgs = Array.isArray(d.messages) ? d.messages.slice().sort(function (a, b) { return a.id - b.id; }) : [];
          append(msgs);
          p.status = d.status == null ? null : d.status;
          if (d.read_through != null) { p.receipts = true; if (Number(d.read_through) > p.readMark) p.readMark = Number(d.read_through); }
          var wasFirst = p.first;
          if (wasFirst) { p.first = false; more.hidden = !d.more; }
          paintStatus();
          if (follow) hist.scrollTop = hist.scrollHeight;
          readReceipt();
          schedule(!wasFirst && d.more ? 20 : 2500);
        }, function (e) {
          if (!alive()) return;
          p.polling = false;
          if (e && e.changed) { restart(); return; }
          p.error = errText(e);
          paintStatus();
          schedule(6000);
        });
      }
      more.onclick = function () {
        if (more.disabled || !p.oldest) return;
        more.disabled = true;
        req('messages', { before: p.oldest }).then(function (d) {
          if (!alive()) return;
          more.disabled = false;
          d = d || {};
          var msgs = Array.isArray(d.messages) ? d.messages.slice().sort(function (a, b) { return a.id - b.id; }) : [];
          var h = hist.scrollHeight, top = hist.scrollTop;
          prepend(msgs);
          hist.scrollTop = top + (hist.scrollHeight - h);
          if (!d.more || !msgs.length) more.hidden = true;
        }, function (e) {
          if (!alive()) return;
          more.disabled = false;
          if (e && e.changed) { restart(); return; }
          setNotice(errText(e));
        });
      };

      function readReceipt() {
        if (!p.receipts || p.reading || !alive() || document.hidden) return;
        var view = hist.getBoundingClientRect(), best = 0;
        list.querySelectorAll('.zvsc-msg.zvsc-staff').forEach(function (it) {
          var id = Number(it.getAttribute('data-id'));
          if (id <= p.readMark || id <= best) return;
          var r = it.getBoundingClientRect();
          if (r.bottom > view.top && r.top < view.bottom && r.height > 0) best = id;
        });
        if (!best) return;
        p.reading = true;
        req('read', undefined, { id: best }).then(function (d) {
          if (!alive()) return;
          p.reading = false;
          if (best > p.readMark) p.readMark = best;
          if (d && typeof d.unread === 'boolean') setDot(d.unread);
        }, function () { if (alive()) p.reading = false; });
      }
      hist.addEventListener('scroll', function () { readReceipt(); });

      // composing
      function newDraftNonce() { p.nonce = nonce(); }
      function setDraft(img) {
        p.draft = img || '';
        thumb.hidden = !p.draft;
        if (p.draft) thumbImg.src = p.draft; else thumbImg.removeAttribute('src');
        newDraftNonce();
      }
      input.addEventListener('input', function () { newDraftNonce(); if (notice.classList.contains('ok')) setNotice(''); });
      rm.onclick = function () { setDraft(''); };
      shotBtn.onclick = function () { takeInto(); };
      function takeInto() {
        if (p.sending || p.capturing) return Promise.resolve();
        p.capturing = true; lock();
        return screenshot().then(function (img) {
          if (!alive()) return;
          setDraft(img); setNotice('');
        }, function (e) {
          if (!alive()) return;
          if (!cancelledCapture(e)) setNotice(errText(e));
        }).finally(function () { if (alive()) { p.capturing = false; lock(); } });
      }
      form.addEventListener('submit', function (e) {
        e.preventDefault();
        if (p.sending || p.capturing) return;
        var text = input.value.trim();
        if (!text && !p.draft) return;
        if (text.length > MAX_TEXT) text = text.slice(0, MAX_TEXT);
        if (!p.nonce) newDraftNonce();
        var img = p.draft ? p.draft.replace(/^data:image\/jpeg;base64,/, '') : '';
        p.sending = true; lock(); setNotice('');
        req('send', undefined, { text: text, image: img, nonce: p.nonce }).then(function () {
          if (!alive()) return;
          input.value = ''; setDraft('');
          setNotice('已发送', true);
          clearTimeout(p.pollTimer);
          if (!p.polling) poll();
        }, function (err) {
          if (!alive()) return;
          if (err && err.changed) { restart(); return; }
          setNotice(errText(err));
        }).finally(function () {
          if (alive()) { p.sending = false; lock(); input.focus(); }
        });
      });
      function restart() {
        if (!alive()) return;
        w.pane = null;
        p.destroy();
        w.pane = makePane(g, sc);
        w.pane.notice('客服地址已更新');
      }

      p.onVisible = function () { if (alive()) { if (!p.polling) schedule(0); readReceipt(); } };
      p.hasContent = function () { return !!list.firstChild; };
      p.notice = setNotice;
      p.setDraft = setDraft;
      p.takeInto = takeInto;
      p.destroy = function () { clearTimeout(p.pollTimer); box.remove(); };
      newDraftNonce();
      greet.hidden = false;
      setLine('');
      w.pane = p;
      poll();
      return p;
    }

    // ---- screenshots ----
    function screenshot() {
      if (shotBusy) return Promise.reject(fail('正在等待截图'));
      shotBusy = true;
      root.classList.add('zvsc-hidden');
      var wait = Promise.resolve();
      if (settings.nativeCapture && w) {
        wait = new Promise(function (r) {
          var t = setTimeout(r, 100);
          requestAnimationFrame(function () { requestAnimationFrame(function () { clearTimeout(t); r(); }); });
        });
      }
      return wait.then(function () {
        if (settings.nativeCapture && typeof settings.capture === 'function') return settings.capture();
        return captureRegion();
      }).finally(function () {
        shotBusy = false;
        root.classList.remove('zvsc-hidden');
      });
    }
    function shortcutShot() {
      var sc = scope();
      if (!sc) return;
      if (!w) open();
      if (!w) return;
      var g = w.g;
      if (w.pane && !w.frame) { w.pane.takeInto(); return; }
      screenshot().then(function (img) {
        if (!live(g, sc)) return;
        if (w.frame && w.frame.ready) w.frame.post({ type: 'draft', image: img });
        else if (w.pane) w.pane.setDraft(img);
        else w.draftForFrame = img;
      }, function (e) {
        if (!live(g, sc) || cancelledCapture(e)) return;
        if (w.frame && w.frame.ready) w.frame.post({ type: 'capture-error', error: errText(e) });
        else if (w.pane) w.pane.notice(errText(e));
      });
    }

    // ---- events ----
    launcher.addEventListener('click', function () { if (w) close(); else open(); });
    document.addEventListener('keydown', function (e) {
      if (e.key === 'Escape' && w && !shotBusy) { close(); return; }
      if (screenshotShortcut(e) && scope()) { e.preventDefault(); shortcutShot(); }
    });
    document.addEventListener('visibilitychange', function () {
      if (document.hidden) return;
      refreshUnread();
      if (w && w.pane) w.pane.onVisible();
    });
    setInterval(function () { if (!document.hidden) refreshUnread(); }, 10000);
    refreshUnread();

    return {
      check: function () {
        var sc = scope();
        if (w && w.sc !== sc) close();
        if (sc !== lastScope) { lastScope = sc; setDot(false); unreadSeq++; refreshUnread(); }
      }
    };
  }

  window.SupportChat = {
    mount: mount,
    pane: function () { return document.querySelector('.zvsc-pane'); },
    endpoint: endpoint,
    memberEndpoint: memberEndpoint,
    guestEndpoint: guestEndpoint,
    captureDisplay: captureDisplay,
    captureRegion: captureRegion,
    screenshotShortcut: screenshotShortcut,
    supportsPhotoLibrary: supportsPhotoLibrary,
    cancelledCapture: cancelledCapture,
    nonce: nonce
  };
})();
