// The request function of the pages: every control-API call goes through it.
function req(method, path, body, timeout, signal) {
  var ctl = new AbortController();
  var timer = setTimeout(function () { ctl.abort(); }, timeout || 10000);
  var onAbort = function () { ctl.abort(); };
  if (signal) { if (signal.aborted) ctl.abort(); else signal.addEventListener('abort', onAbort); }
  var init = { method: method, cache: 'no-store', credentials: 'same-origin', signal: ctl.signal, headers: { 'Cache-Control': 'no-cache' } };
  if (method === 'POST') {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body || {});
  }
  return fetch(path, init).then(function (r) {
    return r.text().then(function (t) {
      if (r.status < 200 || r.status > 299) {
        var e = new Error(t.trim() || ('HTTP ' + r.status));
        e.status = r.status;
        throw e;
      }
      return JSON.parse(t);
    });
  }).catch(function (e) {
    if (e && e.name === 'AbortError') { var x = new Error('请求超时'); x.timeout = true; throw x; }
    throw e;
  }).finally(function () {
    clearTimeout(timer);
    if (signal) signal.removeEventListener('abort', onAbort);
  });
}
export function api(path, body, timeout, signal) { return req('POST', path, body || {}, timeout, signal); }
export function apiGET(path, timeout) { return req('GET', path, null, timeout); }
// A route the running core does not serve yet: the page handler answers 404.
export function missingRoute(e) { return !!e && e.status === 404; }
export function errText(e) { return (e && e.message) ? e.message : String(e); }

export var SESSION_ENDED = ['未登录', '登录已过期，请重新登录'];
