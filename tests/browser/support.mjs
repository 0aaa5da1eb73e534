// What the browser tests share: the browser driver, a built server on a
// free loopback port with its own data directory, JSON calls to it and
// statements straight into its database.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(path.join(process.env.LUMBRA_BROWSER_MODULES, 'driver.cjs'));
export const { chromium } = require('playwright-core');

export const outDir = process.env.LUMBRA_BROWSER_OUT;

// A port below the kernel's range for outgoing connections: a port it
// handed out a moment ago for a listener may be the source port of some
// other test's client by the time the server binds it.
const ephemeralLow = (() => {
  try {
    return Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || 32768;
  } catch {
    return 32768;
  }
})();

function tryPort(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

export async function freePort() {
  const first = 10000, last = ephemeralLow > first + 1000 ? ephemeralLow - 1 : 30000;
  for (;;) {
    const port = first + Math.floor(Math.random() * (last - first + 1));
    if (await tryPort(port)) return port;
  }
}

export const launchBrowser = () => chromium.launch({ executablePath: '/usr/bin/chromium' });

// Starts the server and waits until it answers /healthz. `env` adds to the
// settings every test server gets; `name` marks its data directory.
export async function startServer({ name, adminToken, env = {} }) {
  fs.mkdirSync(outDir, { recursive: true });
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), `lumbra-${name}-`));
  const port = await freePort();
  const origin = `http://127.0.0.1:${port}`;
  let log = '';
  let stopping = false;
  const proc = spawn(process.env.LUMBRA_SERVER_BIN, ['-no-init'], {
    env: {
      ...process.env,
      LUMBRA_ADDR: `127.0.0.1:${port}`,
      LUMBRA_DATA_DIR: dataDir,
      LUMBRA_BASE_URL: origin,
      LUMBRA_ADMIN_TOKEN: adminToken,
      ASAN_OPTIONS: 'detect_leaks=0',
      ...env,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  proc.stderr.on('data', (d) => { log += d; });
  proc.on('exit', (code, signal) => {
    if (!stopping) console.error(`server ended early (${code ?? signal}):\n${log}`);
  });
  const server = {
    origin,
    dataDir,
    log: () => log,
    // Ends the server and removes its data directory.
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        stopping = true;
        const ended = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        await ended;
      }
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
    // Runs SQL statements against the server's database file.
    sql(text) {
      execFileSync('sqlite3', [path.join(dataDir, 'lumbra.db')], { input: '.timeout 5000\n' + text + '\n' });
    },
  };
  for (let i = 0; ; i++) {
    if (proc.exitCode !== null || proc.signalCode !== null) throw new Error('server ended at start:\n' + log);
    if (i > 1200) throw new Error('server did not answer:\n' + log);
    try {
      if ((await fetch(origin + '/healthz')).ok) return server;
    } catch {}
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A JSON call that must succeed; gives the parsed answer. A string or byte
// body goes as it is.
export async function callJSON(origin, method, p, body, headers = {}) {
  const r = await fetch(origin + p, {
    method,
    headers: { 'Content-Type': 'application/json', ...headers },
    body: body === undefined || typeof body === 'string' || body instanceof Uint8Array ? body : JSON.stringify(body),
  });
  const text = await r.text();
  assert.ok(r.ok, `${method} ${p}: ${r.status} ${text}`);
  return JSON.parse(text);
}

// A string as an SQL literal.
export const sqlText = (s) => `'${String(s).replaceAll("'", "''")}'`;

// A page in a fresh context that records dialogs and script errors.
export async function newPage(browser, options = {}, init) {
  const context = await browser.newContext(options);
  // A loaded machine can take long over a page; the checks wait for what
  // the page does, never for a time.
  context.setDefaultTimeout(120000);
  context.setDefaultNavigationTimeout(120000);
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const problems = [];
  page.on('dialog', (d) => { problems.push('dialog: ' + d.message()); d.dismiss().catch(() => {}); });
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  return { context, page, problems };
}

// Clicks the locator, and again (at most three times in all) when the
// page saw no click event of it: a loaded headless browser can drop a
// click before the page sees any event of it (two browsers at once on two
// cores did). A click the page saw is never repeated, so a handler never
// runs twice.
export async function clickSeen(page, locator) {
  await page.evaluate(() => {
    if (window.__clicksSeen === undefined) {
      document.addEventListener('click', () => { window.__clicksSeen++; }, true);
    }
    window.__clicksSeen = 0;
  });
  for (let tries = 1; ; tries++) {
    await locator.click();
    const seen = await page.waitForFunction(() => window.__clicksSeen > 0, null, { timeout: 5000 })
      .then(() => true, () => false);
    if (seen || tries === 3) return;
  }
}

export async function shot(page, name) {
  await page.screenshot({ path: path.join(outDir, name + '.png'), fullPage: true, animations: 'disabled' });
}

// Names that would run script or break out of markup if a page put them in
// unescaped; each page's test adds one that names its own template sections.
export const hostileNames = [
  '"><script>alert(1)</script>.txt',
  '"><img src=x onerror=alert(1)>.png',
  "'><svg onload=alert(1)>.svg",
  'javascript:alert(1)',
  '</title><script>alert(1)</script>',
  '<!--<script>alert(1)</script>-->',
  '";alert(1);//\u2028x',
  '</script><script>alert(1)</script>',
];
