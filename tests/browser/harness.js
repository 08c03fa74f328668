// Starts the sandbox and the real client on loopback ports, and a headless
// Chromium (the system's, driven by playwright-core) showing the client's
// page in a 390 x 645 window, as the app window does.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.ZV_CHROMIUM || '/usr/bin/chromium';

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitFor(what, fn, { timeout = 15000, interval = 100 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) { last = e; }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
    await sleep(interval);
  }
}

// Children still running when this process ends (a failed assertion, a
// timeout of the test runner) are killed with it.
const running = new Set();
process.on('exit', () => { for (const c of running) { try { c.kill('SIGKILL'); } catch {} } });
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(1));

// A child process whose output goes to files in the run folder.
class Proc {
  constructor(name, file, args, env, dir) {
    this.name = name;
    this.out = path.join(dir, `${name}.out`);
    this.err = path.join(dir, `${name}.err`);
    const o = fs.openSync(this.out, 'w'), e = fs.openSync(this.err, 'w');
    this.child = spawn(file, args, { env: { ...process.env, ...env }, stdio: ['ignore', o, e] });
    fs.closeSync(o); fs.closeSync(e);
    running.add(this.child);
    this.exited = new Promise((r) => this.child.on('exit', (code, sig) => { running.delete(this.child); r(code ?? sig); }));
  }
  stdout() { try { return fs.readFileSync(this.out, 'utf8'); } catch { return ''; } }
  stderr() { try { return fs.readFileSync(this.err, 'utf8'); } catch { return ''; } }
  async stop(sig = 'SIGTERM', ms = 10000) {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.kill(sig);
    const t = sleep(ms).then(() => 'late');
    if ((await Promise.race([this.exited, t])) === 'late') {
      this.child.kill('SIGKILL');
      await this.exited;
    }
  }
}

class World {
  constructor({ client, sandbox, outDir }) {
    this.clientBin = client;
    this.sandboxBin = sandbox;
    this.outDir = outDir;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zv-browser-'));
  }

  async start() {
    this.sandbox = new Proc('sandbox', this.sandboxBin, ['--client-dir', path.join(this.dir, 'client')], {}, this.dir);
    const line = await waitFor('the sandbox endpoints', () => {
      const t = this.sandbox.stdout();
      return t.includes('\n') ? t.slice(0, t.indexOf('\n')) : null;
    });
    this.ep = JSON.parse(line);
    // The sandbox's own controls of the backend, on its plain-HTTP door.
    this.backendBase = (this.ep.api_plain || this.ep.api).replace(/\/api\/?$/, '');
    const cfg = JSON.parse(fs.readFileSync(this.ep.client_config, 'utf8'));
    this.control = `127.0.0.1:${await freePort()}`;
    this.socks = `127.0.0.1:${await freePort()}`;
    this.http = `127.0.0.1:${await freePort()}`;
    cfg.control_addr = this.control;
    cfg.socks_addr = this.socks;
    cfg.http_addr = this.http;
    fs.writeFileSync(this.ep.client_config, JSON.stringify(cfg, null, 2));
    this.url = `http://${this.control}/`;
    await this.startClient();
    this.browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      // Loopback is never proxied; everything else (the browser's own
      // background requests) goes to a closed loopback port, so no name is
      // looked up and nothing leaves the machine.
      args: ['--no-sandbox', '--disable-gpu', '--proxy-server=http://127.0.0.1:9', '--disable-background-networking',
        '--disable-component-update'],
    });
  }

  // What the client asked the system to open in a browser, one address per
  // line: a fake opener stands in for xdg-open.
  opened() { try { return fs.readFileSync(path.join(this.dir, 'opened'), 'utf8').split('\n').filter(Boolean); } catch { return []; } }

  // windowMode: started without -no-open, as the app window is (this build
  // has no web view, so the client hands the page to the fake opener and
  // offers the system screenshot); commands: more fake programs for the
  // command map ("name=path;...").
  async startClient({ windowMode = false, commands = '' } = {}) {
    this.clientRuns = (this.clientRuns || 0) + 1;
    const opener = path.join(this.dir, 'fake-open');
    fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${path.join(this.dir, 'opened')}'\n`, { mode: 0o755 });
    const args = windowMode ? ['-c', this.ep.client_config] : ['-no-open', '-c', this.ep.client_config];
    this.client = new Proc(`client-${this.clientRuns}`, this.clientBin, args, {
      ZORVANE_SETTINGS: this.ep.client_settings,
      XDG_CONFIG_HOME: path.join(this.dir, 'xdg'),
      // Never the machine's own desktop proxy settings.
      DBUS_SESSION_BUS_ADDRESS: '',
      XDG_CURRENT_DESKTOP: '',
      ZORVANE_COMMAND_MAP: `xdg-open=${opener}` + (commands ? `;${commands}` : ''),
      // Never global mode on this machine, even when the tests run as root:
      // the client sees itself without administrator rights.
      ZORVANE_TEST_EUID: '501',
      // The sandbox's HTTPS services use its own CA, made at its start.
      ...(this.ep.ca_file ? { SSL_CERT_FILE: this.ep.ca_file } : {}),
    }, this.dir);
    await waitFor('the client control server', async () => (await this.status()) != null, { timeout: 20000 });
  }

  async stopClient() { if (this.client) await this.client.stop(); }

  // A fresh browser context (empty storage) with one page at the window size.
  async newPage() {
    if (this.context) await this.context.close();
    this.context = await this.browser.newContext({ viewport: { width: 390, height: 645 }, locale: 'zh-CN', timezoneId: 'Asia/Shanghai' });
    const page = await this.context.newPage();
    // A failing step fails fast instead of holding the suite for half a minute.
    page.setDefaultTimeout(10000);
    page.on('pageerror', (e) => { (this.pageErrors ||= []).push(String(e)); });
    await page.goto(this.url);
    return page;
  }

  // A second, separate browser context (its own storage) at url; closed by the caller.
  async otherPage(url, storage = {}) {
    const context = await this.browser.newContext({ viewport: { width: 390, height: 645 }, locale: 'zh-CN' });
    await context.addInitScript((entries) => {
      if (sessionStorage.getItem('zv-test-seeded')) return;
      sessionStorage.setItem('zv-test-seeded', '1');
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
    const page = await context.newPage();
    page.on('pageerror', (e) => { (this.pageErrors ||= []).push(String(e)); });
    await page.goto(url);
    return page;
  }

  async status() {
    try {
      const r = await fetch(`http://${this.control}/v1/status`, { signal: AbortSignal.timeout(2000) });
      return r.ok ? await r.json() : null;
    } catch { return null; }
  }

  async call(pathname, body) {
    const r = await fetch(`http://${this.control}${pathname}`, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(20000),
    });
    return r.json();
  }

  async captcha(email, kind) {
    const u = `${this.backendBase}/sandbox/captcha?email=${encodeURIComponent(email)}&kind=${kind}`;
    return waitFor(`the ${kind} captcha of ${email}`, async () => {
      const r = await (await fetch(u)).json();
      return r && r.data && r.data.captcha;
    }, { timeout: 5000 });
  }

  // Sandbox backend controls (GET with a query, or POST with a JSON body).
  async backend(pathname, body) {
    const r = await fetch(`${this.backendBase}${pathname}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
    return r.json();
  }

  async sandboxSwitch(name, on) {
    const r = await fetch(`${this.ep.control}/sandbox/switches/${name}?on=${on ? 1 : 0}`, { method: 'POST' });
    return r.status;
  }

  async sandboxSwitches() {
    try { return await (await fetch(`${this.ep.control}/sandbox/switches`)).json(); } catch { return {}; }
  }

  shot(page, name) {
    fs.mkdirSync(this.outDir, { recursive: true });
    return page.screenshot({ path: path.join(this.outDir, name) });
  }

  async close() {
    try { if (this.browser) await this.browser.close(); } catch {}
    try { await this.stopClient(); } catch {}
    try { if (this.sandbox) await this.sandbox.stop(); } catch {}
    if (!process.env.ZV_KEEP) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

module.exports = { World, waitFor, sleep, freePort };
