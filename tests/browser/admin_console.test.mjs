// The administration console in a real browser: the built server on a free
// loopback port with a seeded database, the aiosmtpd sink that receives the
// administrator's sign-in code, a loopback stand-in for the chat model that
// records what it is asked, and headless Chromium driven by playwright-core.
// The administrator signs in through the server's own sign-in page, walks
// every view in both themes (screenshots go to LUMBRA_BROWSER_OUT), works
// the lists and the settings, and every change is read back from the API.
// Every request the browser makes is watched: none may leave the server's
// origin.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { callJSON, clickSeen, launchBrowser, shot as screenshot, sqlText, startServer } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const adminToken = 'browser-admin-token-0123456789abcdef';
const adminEmail = 'admin@example.com';
const modelKey = 'sk-browser-model-secret-0001';
const uploadPlan = '{"action":"upload","target":"C:/test/report.pdf","options":{"notify":true},"message":"Uploading."}';

let server, smtpd, model, browser, origin, dataDir, mailDir;
let session; // the signed-in browser state, shared by the tests after the sign-in
const outside = []; // every request that left the server's origin
const modelSeen = []; // what the chat model stand-in was asked

async function until(what, fn) {
  for (let i = 0; i < 1200; i++) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('gave up waiting for ' + what);
}

function startSmtpd() {
  mailDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumbra-admin-mail-'));
  smtpd = spawn('/usr/bin/python3', [path.join(here, '../support/smtpd.py'), '--out', mailDir, '--mode', 'plain'], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  return new Promise((resolve, reject) => {
    let err = '';
    smtpd.stderr.on('data', (d) => {
      err += d;
      const m = err.match(/smtpd listening on (\d+)/);
      if (m) resolve(Number(m[1]));
    });
    smtpd.once('exit', (code) => reject(new Error(`smtpd ended (${code}): ${err}`)));
  });
}

// An OpenAI-compatible chat-completions stand-in: it records every request
// whole and answers one valid upload plan.
function startModel() {
  model = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      modelSeen.push({ method: req.method, url: req.url, headers: req.headers, body });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({
        id: 'cmpl-1',
        object: 'chat.completion',
        choices: [{ index: 0, message: { role: 'assistant', content: uploadPlan }, finish_reason: 'stop' }],
      }));
    });
  });
  return new Promise((resolve) => model.listen(0, '127.0.0.1', () => resolve(model.address().port)));
}

// The codes mailed so far, oldest first.
function mailedCodes() {
  return fs.readdirSync(mailDir).filter((f) => f.endsWith('.eml')).sort().map((f) => {
    const text = fs.readFileSync(path.join(mailDir, f), 'utf8');
    const meta = JSON.parse(fs.readFileSync(path.join(mailDir, f.replace(/\.eml$/, '.json')), 'utf8'));
    return { to: meta.rcptTos, code: text.match(/验证码：(\d{6})/)?.[1] };
  });
}

const iso = (offsetSeconds) => new Date(Date.now() + offsetSeconds * 1000).toISOString().replace(/\.\d+Z$/, 'Z');
const lit = (v) => (v === null ? 'NULL' : typeof v === 'number' ? String(v) : sqlText(v));
const values = (rows) => rows.map((r) => `(${r.map(lit).join(', ')})`).join(',\n');

// The seeded installation: files (two name series for sorting and paging,
// sizes on the unit edges, a profile that no longer exists, an expired
// file, a download limit), sites, accounts, instances, keys and traffic.
const seed = {
  numbered: Array.from({ length: 30 }, (_, i) => ({ id: `f_seed_${i + 1}`, name: `seed-${i + 1}.bin`, size: [1023, 1024][i] ?? 5000 + i * 37 })),
  bulk: Array.from({ length: 25 }, (_, i) => ({ id: `f_bulk_${String(i + 1).padStart(2, '0')}`, name: `bulk-${i + 1}.tmp` })),
};

function seedDatabase() {
  const files = [];
  seed.numbered.forEach((f, i) => files.push([f.id, f.name, 'application/octet-stream', f.size, f.size, 'done', `objects/${f.id}`, iso(-86400 - i * 60), iso(-86400 - i * 60), iso(86400 * 3), null, 0, 'local']));
  seed.bulk.forEach((f, i) => files.push([f.id, f.name, 'text/plain', 10, 10, 'done', `objects/${f.id}`, iso(-7200 - i), iso(-7200 - i), null, null, 0, 'local']));
  files.push(['f_archived', 'archived-on-r2.zip', 'application/zip', 3 * 2 ** 30, 3 * 2 ** 30, 'done', 'objects/f_archived', iso(-600), iso(-600), null, null, 4, 'old-r2']);
  files.push(['f_limited', '季度报表.xlsx', 'application/vnd.ms-excel', 2 * 2 ** 20, 2 * 2 ** 20, 'done', 'objects/f_limited', iso(-500), iso(-500), iso(86400), 5, 2, 'local']);
  files.push(['f_expired', 'expired-notes.txt', 'text/plain', 42, 42, 'done', 'objects/f_expired', iso(-400), iso(-400), iso(-60), null, 0, 'local']);
  server.sql(`INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, created_at, completed_at, expires_at, max_downloads, download_count, storage_profile) VALUES
${values(files)};
INSERT INTO sites (id, token_hash, name, entry_path, status, file_count, total_size, created_at, completed_at, expires_at) VALUES
${values([
    ['s_team', 'h1', '团队文档', 'index.html', 'active', 3, 5 * 2 ** 20, iso(-3000), iso(-3000), iso(86400)],
    ['s_old', 'h2', '旧站点', 'index.html', 'active', 1, 2048, iso(-4000), iso(-4000), iso(-30)],
  ])};
INSERT INTO accounts (id, email, created_at) VALUES
${values([['acct_alice', 'alice@example.com', iso(-90000)], ['acct_bob', 'bob@example.com', iso(-80000)], ['acct_carol', 'carol@example.com', iso(-70000)]])};
INSERT INTO account_login_activity (account_id, last_login_at) VALUES ('acct_alice', ${lit(iso(-100))});
INSERT INTO api_keys (id, name, key_prefix, key_hash, status, created_at, last_used_at) VALUES
${values([
    ['key_seed_ci', 'CI 上传', 'lmf_ciupload', 'hash-ci', 'active', iso(-50000), iso(-20)],
    ['key_seed_old', '旧脚本', 'lmf_oldscrip', 'hash-old', 'disabled', iso(-60000), null],
  ])};
INSERT INTO account_api_keys (key_id, account_id) VALUES ('key_seed_ci', 'acct_alice');
INSERT INTO registered_instances (id, account_id, name, base_url, key_hash, status, created_at, updated_at, last_used_at) VALUES
${values([
    ['inst_bj', 'acct_alice', '北京办公室', 'https://files.beijing.example', 'ih1', 'active', iso(-40000), iso(-40000), iso(-300)],
    ['inst_creds', 'acct_bob', '带凭据的地址', 'https://user:secret@files.bad.example', 'ih2', 'disabled', iso(-30000), iso(-30000), null],
  ])};
INSERT INTO download_traffic (file_id, storage_profile, mode, bytes, estimated, status, created_at) VALUES
${values([
    ['f_seed_3', 'local', 'proxy', 3 * 2 ** 20, 0, 'completed', iso(-200)],
    ['f_seed_4', 'local', 'direct', 2 ** 20, 1, 'completed', iso(-150)],
    ['f_archived', 'old-r2', 'direct', 512 * 2 ** 10, 1, 'cancelled', iso(-100)],
  ])};`);
}

const api = (method, p, body) => callJSON(origin, method, p, body, { Authorization: 'Bearer ' + adminToken });

before(async () => {
  const [smtpPort, modelPort] = [await startSmtpd(), await startModel()];
  server = await startServer({
    name: 'admin-browser',
    adminToken,
    env: {
      LUMBRA_ADMIN_EMAILS: adminEmail,
      LUMBRA_SMTP_HOST: '127.0.0.1',
      LUMBRA_SMTP_PORT: String(smtpPort),
      LUMBRA_SMTP_TLS: 'none',
      MAIL_FROM: 'Lumbra <noreply@example.com>',
    },
  });
  ({ origin, dataDir } = server);
  model.origin = `http://127.0.0.1:${modelPort}`;
  seedDatabase();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (smtpd && smtpd.exitCode === null) smtpd.kill('SIGTERM');
  model?.close();
  fs.rmSync(mailDir, { recursive: true, force: true });
});

// A page in a fresh context (signed in when a state is given) that records
// script errors and every request outside the server's origin.
async function newPage(state) {
  const context = await browser.newContext({ viewport: { width: 1360, height: 900 }, storageState: state });
  context.setDefaultTimeout(120000);
  context.setDefaultNavigationTimeout(120000);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  context.on('request', (r) => {
    const u = r.url();
    if (!u.startsWith('data:') && !u.startsWith('blob:') && new URL(u).origin !== origin) outside.push(u);
  });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => {
    // A refused API call is logged by the browser itself; the view shows it.
    if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico') && !/status of [45]\d\d/.test(m.text())) {
      problems.push('console: ' + m.text());
    }
  });
  return { context, page, problems };
}

async function signedIn(state = session) {
  const p = await newPage(state);
  await p.page.goto(origin + '/admin/#/dashboard');
  await p.page.locator('.shell').waitFor();
  return p;
}

// The console scrolls inside its content area: the picture is taken with
// the window as tall as the view, so that it shows the whole view.
async function shot(page, name) {
  const size = page.viewportSize();
  const tall = await page.evaluate(() => {
    const c = document.querySelector('.content');
    return c && !c.classList.contains('list') ? c.scrollHeight + c.getBoundingClientRect().top : 0;
  });
  if (tall > size.height) await page.setViewportSize({ width: size.width, height: Math.ceil(tall) });
  await screenshot(page, name);
  if (tall > size.height) await page.setViewportSize(size);
}

// The list view's rows as the texts of their cells.
async function listRows(page) {
  // Loaded when no loading mask is coming or staying (one may be fading out).
  await page.waitForFunction(() => ![...document.querySelectorAll('.resource .el-loading-mask')]
    .some((m) => !m.className.includes('leave')));
  return page.locator('.resource .el-table__body-wrapper tbody tr').evaluateAll((trs) =>
    trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.innerText.trim())));
}

async function openList(page, kind) {
  await page.goto(`${origin}/admin/#/${kind}`);
  await page.locator(`.resource[data-kind="${kind}"]`).waitFor();
  return listRows(page);
}

const totalOf = async (page) => (await page.locator('.resource .el-pagination__total').textContent()).trim();

async function searchFor(page, text) {
  await page.locator('.resource .search input').fill(text);
  await page.getByRole('button', { name: '查询' }).click();
  return listRows(page);
}

async function goPage(page, n) {
  await page.locator('.resource .el-pager li').filter({ hasText: new RegExp(`^\\s*${n}\\s*$`) }).click();
  return listRows(page);
}

async function sortBy(page, header) {
  await page.locator('.resource .el-table__header th', { hasText: header }).locator('.cell').click();
  return listRows(page);
}

async function confirmBox(page, button) {
  const box = page.locator('.el-message-box');
  await box.waitFor();
  const text = (await box.locator('.el-message-box__message').textContent()).trim();
  const title = (await box.locator('.el-message-box__title').textContent()).trim();
  await box.getByRole('button', { name: button }).click();
  await box.waitFor({ state: 'hidden' });
  return { title, text };
}

// A toast stays on screen for about three seconds, so the one an earlier
// step waited for may still be there: each one found is marked, and a
// later wait takes only a new one.
async function toast(page, text) {
  const fresh = await page.waitForSelector(`.el-message:not([data-seen]):has-text(${JSON.stringify(text)})`);
  await fresh.evaluate((el) => el.setAttribute('data-seen', ''));
}

async function chooseOption(page, select, label) {
  await select.click();
  await page.locator('.el-select-dropdown__item:visible', { hasText: label }).first().click();
}

test('the administrator signs in with the code from the mail sink', async () => {
  const { context, page, problems } = await newPage();
  const first = await page.goto(origin + '/admin/');
  assert.equal(first.status(), 200);
  assert.equal(await page.title(), '登录 · Lumbra Admin');
  await shot(page, 'sign-in-email');
  await page.locator('#email').fill('  Admin@Example.com ');
  await page.locator('#email-submit').click();
  await page.locator('#step-code').waitFor();
  assert.equal(await page.locator('#sent-to').textContent(), adminEmail);
  const mail = await until('the code mail', () => mailedCodes()[0]);
  assert.deepEqual(mail.to, [adminEmail]);
  assert.match(mail.code, /^\d{6}$/);
  await shot(page, 'sign-in-code');
  await page.locator('#code').fill(mail.code);
  await page.locator('#code-submit').click();
  await page.locator('.shell').waitFor();
  assert.equal(await page.title(), 'Lumbra Admin');
  assert.equal(new URL(page.url()).pathname, '/admin/');
  // The empty path leads to the dashboard; the shell shows who signed in.
  await page.locator('[data-view="dashboard"]').waitFor();
  assert.equal((await page.locator('.top-title strong').textContent()).trim(), '工作台');
  await page.locator('.top-title .server', { hasText: origin }).waitFor();
  await page.locator('.who', { hasText: adminEmail }).waitFor();
  assert.equal((await page.locator('.avatar').textContent()).trim(), 'A');
  const cookie = (await context.cookies()).find((c) => c.name === 'lumbra_admin');
  assert.ok(cookie && cookie.httpOnly && cookie.sameSite === 'Strict', JSON.stringify(cookie));
  // The page is the one self-contained file: one inline script and style
  // sheet, the notices last in the body.
  const doc = await page.evaluate(() => ({
    scripts: [...document.querySelectorAll('script')].map((s) => ({ src: s.src, type: s.type, id: s.id })),
    links: document.querySelectorAll('link[rel=stylesheet], link[href]').length,
    last: document.body.lastElementChild.id,
    lang: document.documentElement.lang,
  }));
  assert.deepEqual(doc.scripts.map((s) => s.src), ['', '']);
  assert.equal(doc.links, 0);
  assert.equal(doc.last, 'lumbra-admin-notices');
  assert.equal(doc.lang, 'zh-CN');
  // Served compressed to the browser, never stored.
  const again = await page.reload();
  assert.equal(again.headers()['content-encoding'], 'gzip');
  assert.equal(again.headers()['cache-control'], 'no-store');
  assert.equal(again.headers()['content-type'], 'text/html; charset=utf-8');
  await page.locator('.shell').waitFor();
  session = await context.storageState();
  assert.deepEqual(problems, []);
  await context.close();
});

const views = [
  ['dashboard', '工作台', '[data-view="dashboard"]'],
  ['files', '文件管理', '.resource[data-kind="files"]'],
  ['sites', '目录分享', '.resource[data-kind="sites"]'],
  ['users', '注册用户', '.resource[data-kind="users"]'],
  ['instances', '注册实例', '.resource[data-kind="instances"]'],
  ['keys', 'API Key', '.resource[data-kind="keys"]'],
  ['traffic', '下载流量', '[data-view="traffic"]'],
  // The settings views: shown once their form has loaded.
  ['storage', '存储配置', '[data-view="storage"][data-state="loaded"]'],
  ['sharing', '分享有效期', '[data-view="sharing"][data-state="loaded"]'],
  ['chat', '智能聊天', '[data-view="chat"][data-state="loaded"]'],
];

test('every view through the menu, in the light and the dark theme', async () => {
  const { context, page, problems } = await signedIn();
  // The menu: the groups in order, each entry with its title.
  const menu = await page.locator('.menu .group').evaluateAll((gs) => gs.map((g) => [
    g.querySelector('.group-title').textContent.trim(),
    [...g.querySelectorAll('.entry')].map((e) => e.textContent.trim()),
  ]));
  assert.deepEqual(menu, [
    ['概览', ['工作台']],
    ['文件与分享', ['文件管理', '目录分享']],
    ['账户与实例', ['注册用户', '注册实例', 'API Key']],
    ['运行与配置', ['下载流量', '存储配置', '分享有效期', '智能聊天']],
  ]);
  for (const theme of ['light', 'dark']) {
    const toggle = page.locator('.theme-toggle');
    assert.equal(await toggle.getAttribute('title'), theme === 'dark' ? '切换到浅色' : '切换到深色');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), theme === 'dark');
    for (const [name, title, marker] of views) {
      await page.locator('.menu .entry', { hasText: title }).click();
      await page.locator(marker).waitFor();
      assert.equal(new URL(page.url()).hash, '#/' + name);
      assert.equal((await page.locator('.top-title strong').textContent()).trim(), title);
      assert.equal(await page.locator('.menu .entry.active').textContent().then((t) => t.trim()), title);
      if (marker.startsWith('.resource')) await listRows(page);
      // The chart is drawn once the report is in.
      if (name === 'dashboard' || name === 'traffic') await page.locator('.chart canvas').waitFor();
      await shot(page, `${name}-${theme}`);
    }
    await toggle.click();
    if (theme === 'light') {
      assert.equal(await page.evaluate(() => localStorage.getItem('lumbra_admin_theme')), 'dark');
      // The brand colour follows the palette.
      assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--lm-brand').trim()), '#7c7fff');
    }
  }
  // The stored theme is applied before the application shows, on a new load.
  await page.evaluate(() => localStorage.setItem('lumbra_admin_theme', 'dark'));
  await page.reload();
  await page.locator('.shell').waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  await page.locator('.theme-toggle').click();
  // An unknown path leads to the dashboard; the menu collapses to icons.
  await page.goto(origin + '/admin/#/no-such-view');
  await page.locator('[data-view="dashboard"]').waitFor();
  assert.equal(new URL(page.url()).hash, '#/dashboard');
  await page.getByRole('button', { name: '收起' }).click();
  assert.equal(await page.locator('.menu .group-title').count(), 0);
  assert.equal(await page.locator('.menu .entry', { hasText: '文件管理' }).count(), 0);
  assert.equal(await page.locator('.menu .entry[title="文件管理"]').count(), 1);
  await shot(page, 'menu-collapsed');
  assert.deepEqual(problems, []);
  await context.close();
});

test('without local storage the console still works: light theme, empty e-mail fields', async () => {
  const { context, page, problems } = await newPage({ cookies: session.cookies, origins: [] });
  await context.addInitScript(() => {
    Object.defineProperty(window, 'localStorage', {
      get() { throw new DOMException('denied', 'SecurityError'); },
    });
  });
  await page.goto(origin + '/admin/#/chat');
  await page.locator('[data-view="chat"][data-state="loaded"]').waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  await page.locator('.theme-toggle').click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  await page.locator('.el-radio', { hasText: '使用中心智能聊天' }).click();
  const owner = page.locator('[data-card="central"] .el-form-item', { hasText: '实例所有者邮箱' }).locator('input');
  assert.equal(await owner.inputValue(), '');
  await owner.fill('owner@example.com');
  await owner.press('Tab');
  // The shell still shows the administrator from the overview.
  await page.locator('.who', { hasText: adminEmail }).waitFor();
  assert.deepEqual(problems, []);
  await context.close();
});

test('dashboard and traffic show the figures of the API', async () => {
  const { context, page, problems } = await signedIn();
  const overview = await api('GET', '/api/admin/overview');
  const traffic = await api('GET', '/api/admin/traffic');
  const figures = async () => page.locator('.lm-stat').evaluateAll((els) =>
    els.map((e) => [e.querySelector('.label').textContent.trim(), e.querySelector('.value').textContent.trim()]));
  await page.locator('.lm-stat .value', { hasText: String(overview.files) }).first().waitFor();
  assert.deepEqual(await figures(), [
    ['文件总数', String(overview.files)],
    ['已用存储', '3.0 GB'],
    ['目录分享', '2'],
    ['注册用户', '3'],
    ['注册实例', '2'],
    ['有效 API Key', '1'],
    ['本月代理流量 · 实测', '3.0 MB'],
    ['本月直连流量 · 估算', '1.5 MB'],
  ]);
  assert.equal(overview.files, 58);
  assert.equal((await page.locator('.el-descriptions').innerText()).includes(overview.dataDir), true);
  assert.equal(await page.locator('.chart').getAttribute('aria-label'), '按存储与传输方式统计的下载流量');

  await page.goto(origin + '/admin/#/traffic');
  await page.locator('[data-view="traffic"] .el-table__body tr').first().waitFor();
  assert.deepEqual((await figures()).map((f) => f[1]), ['3.0 MB', '1.5 MB', '3.0 MB', '1.5 MB']);
  const events = await page.locator('[data-view="traffic"] .el-table__body tr').evaluateAll((trs) =>
    trs.map((tr) => [...tr.querySelectorAll('td')].slice(1).map((td) => td.innerText.trim())));
  assert.equal(events.length, traffic.events.length);
  assert.deepEqual(events.find((e) => e[0] === 'f_archived'), ['f_archived', 'old-r2', 'direct', '512.0 KB', '估算', 'cancelled']);
  assert.deepEqual(events.find((e) => e[0] === 'f_seed_3'), ['f_seed_3', 'local', 'proxy', '3.0 MB', '实测', 'completed']);
  // The chart's categories: storage and transfer mode.
  const labels = await page.evaluate(() => {
    const el = document.querySelector('[data-view="traffic"] .chart');
    return el && el.getAttribute('_echarts_instance_');
  });
  assert.ok(labels, 'the traffic chart is drawn');
  assert.deepEqual(problems, []);
  await context.close();
});

test('the files list: search any field, sort, page, profile labels', async () => {
  const { context, page, problems } = await signedIn();
  let rows = await openList(page, 'files');
  assert.equal(await totalOf(page), '共 58 条');
  assert.equal(rows.length, 20);
  const headers = await page.locator('.resource .el-table__header th').evaluateAll((ths) => ths.map((t) => t.innerText.trim()).filter(Boolean));
  assert.deepEqual(headers, ['文件名称', '大小', '存储位置', '状态', '文件类型', '上传时间', '到期时间', '下载次数', '操作']);

  // Name column ascending: numeric order of the digit runs.
  rows = await searchFor(page, 'SEED-');
  assert.equal(await totalOf(page), '共 30 条');
  rows = await sortBy(page, '文件名称');
  assert.deepEqual(rows.slice(0, 3).map((r) => r[1].split('\n')[0]), ['seed-1.bin', 'seed-2.bin', 'seed-3.bin']);
  assert.equal(rows[19][1].split('\n')[0], 'seed-20.bin');
  rows = await goPage(page, 2);
  assert.deepEqual(rows.map((r) => r[1].split('\n')[0]), Array.from({ length: 10 }, (_, i) => `seed-${i + 21}.bin`));
  // Size ascending shows the unit edges; descending starts at the largest.
  rows = await sortBy(page, '大小');
  assert.equal((await page.locator('.resource .el-pager li.is-active').textContent()).trim(), '2');
  rows = await goPage(page, 1);
  assert.deepEqual(rows.slice(0, 2).map((r) => [r[1].split('\n')[0], r[2]]), [['seed-1.bin', '1023 B'], ['seed-2.bin', '1.0 KB']]);
  rows = await sortBy(page, '大小');
  assert.equal(rows[0][1].split('\n')[0], 'seed-30.bin');
  // Page size 50: all thirty on one page.
  await chooseOption(page, page.locator('.resource .el-pagination__sizes .el-select'), '50条/页');
  rows = await listRows(page);
  assert.equal(rows.length, 30);

  // A text found only in an id, or only in the content type.
  rows = await searchFor(page, 'f_seed_17');
  assert.equal(rows.length, 1);
  assert.equal(rows[0][1].split('\n')[0], 'seed-17.bin');
  rows = await searchFor(page, 'vnd.ms-excel');
  assert.equal(rows.length, 1);
  const limited = rows[0];
  assert.equal(limited[1], '季度报表.xlsx\nf_limited');
  assert.equal(limited[2], '2.0 MB');
  assert.equal(limited[3], 'local · 本地磁盘');
  assert.equal(limited[4], '已完成');
  assert.equal(limited[8], '2 / 5');
  const link = page.locator('.resource a.name-link', { hasText: '季度报表.xlsx' });
  assert.equal(await link.getAttribute('href'), origin + '/i/f_limited');
  assert.equal(await link.getAttribute('target'), '_blank');
  assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
  // A profile that is no longer configured shows its bare id.
  rows = await searchFor(page, 'archived');
  assert.deepEqual([rows[0][2], rows[0][3], rows[0][7], rows[0][8]], ['3.0 GB', 'old-r2', '—', '4']);
  await shot(page, 'files-searched');

  // Reset clears the search and the sort and returns to page 1.
  await page.getByRole('button', { name: '重置' }).click();
  rows = await listRows(page);
  assert.equal(await page.locator('.resource .search input').inputValue(), '');
  assert.equal(await totalOf(page), '共 58 条');
  assert.equal(await page.locator('.resource .el-table__header th.ascending, .resource .el-table__header th.descending').count(), 0);
  assert.deepEqual(problems, []);
  await context.close();
});

test('deleting files: one by its button, the last page by the selection', async () => {
  // A real upload, so that the deletion frees a real object.
  const prep = await api('POST', '/api/upload/prepare', { filename: 'report-to-delete.pdf', size: 11, contentType: 'application/pdf' });
  const put = await fetch(prep.uploadUrl, { method: 'PUT', headers: { 'Upload-Token': prep.uploadToken }, body: 'hello world' });
  assert.equal(put.status, 200, await put.text());
  const done = await fetch(origin + '/api/upload/complete', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'Upload-Token': prep.uploadToken },
    body: JSON.stringify({ id: prep.id }),
  });
  assert.equal(done.status, 200, await done.text());

  const { context, page, problems } = await signedIn();
  await openList(page, 'files');
  let rows = await searchFor(page, 'report-to-delete');
  assert.equal(rows.length, 1);
  // Dismissing the dialog changes nothing.
  await page.locator('.resource tbody tr').first().getByRole('button', { name: '删除' }).click();
  assert.deepEqual(await confirmBox(page, '取消'), { title: '确认删除', text: '确认删除 “report-to-delete.pdf”？此操作无法撤销。' });
  assert.ok((await api('GET', '/api/admin/files')).files.some((f) => f.id === prep.id));
  await page.locator('.resource tbody tr').first().getByRole('button', { name: '删除' }).click();
  await confirmBox(page, '删除');
  await toast(page, '已删除');
  rows = await listRows(page);
  assert.equal(rows.length, 0);
  await page.locator('.resource .el-table__empty-text', { hasText: '暂无数据' }).waitFor();
  assert.ok(!(await api('GET', '/api/admin/files')).files.some((f) => f.id === prep.id));
  assert.equal((await fetch(`${origin}/d/${prep.id}`)).status, 404);

  // Twenty-five rows: the second page holds five. Deleting them all moves
  // the view to the new last page.
  rows = await searchFor(page, 'bulk-');
  assert.equal(await totalOf(page), '共 25 条');
  rows = await goPage(page, 2);
  assert.equal(rows.length, 5);
  await page.locator('.resource .el-table__header .el-checkbox').click();
  await page.locator('.resource .selection', { hasText: '已选择 5 项' }).waitFor();
  await shot(page, 'files-selected');
  await page.getByRole('button', { name: '删除所选' }).click();
  assert.equal((await confirmBox(page, '删除')).text, '确认删除 5 项？此操作无法撤销。');
  await toast(page, '已删除');
  rows = await listRows(page);
  assert.equal(await totalOf(page), '共 20 条');
  assert.equal((await page.locator('.resource .el-pager li.is-active').textContent()).trim(), '1');
  assert.equal(rows.length, 20);
  assert.equal(await page.locator('.resource .selection').count(), 0);
  const left = (await api('GET', '/api/admin/files')).files.filter((f) => f.name.startsWith('bulk-'));
  assert.equal(left.length, 20);

  // A deletion the server refuses stops with its message as a toast.
  rows = await searchFor(page, 'archived');
  await page.locator('.resource tbody tr').first().getByRole('button', { name: '删除' }).click();
  await confirmBox(page, '删除');
  await toast(page, 'Cannot release file resources');
  assert.ok((await api('GET', '/api/admin/files')).files.some((f) => f.id === 'f_archived'));
  assert.deepEqual(problems, []);
  await context.close();
});

test('sites, users and instances show the seeded rows with their display rules', async () => {
  const { context, page, problems } = await signedIn();
  let rows = await openList(page, 'sites');
  const sites = (await api('GET', '/api/admin/sites')).sites;
  assert.equal(rows.length, sites.length);
  const team = rows.find((r) => r[1].startsWith('团队文档'));
  assert.deepEqual(team.slice(1, 4), ['团队文档\ns_team', '3', '5.0 MB']);
  assert.equal(await page.locator('.resource a.name-link', { hasText: '团队文档' }).getAttribute('href'), `${origin}/sites/s_team/`);

  rows = await openList(page, 'users');
  assert.equal(await totalOf(page), '共 3 条');
  rows = await searchFor(page, 'BOB@');
  assert.deepEqual(rows.map((r) => r.slice(0, 2)), [['bob@example.com', 'acct_bob']]);
  rows = await searchFor(page, 'alice');
  assert.deepEqual([rows[0][4], rows[0][5]], ['1', '1']);
  assert.notEqual(rows[0][3], '—');
  rows = await searchFor(page, 'carol');
  assert.equal(rows[0][3], '—');

  rows = await openList(page, 'instances');
  rows = await sortBy(page, '实例名称 / ID');
  assert.equal(rows.length, 2);
  const bj = rows.find((r) => r[0].startsWith('北京办公室'));
  assert.deepEqual(bj.slice(0, 4), ['北京办公室\ninst_bj', 'https://files.beijing.example', 'alice@example.com', '邮件 / AI 共用 Key']);
  assert.equal(await page.locator('.resource a', { hasText: 'files.beijing.example' }).getAttribute('href'), 'https://files.beijing.example/');
  // An address with a user name stays plain text.
  const creds = rows.find((r) => r[0].startsWith('带凭据的地址'));
  assert.equal(creds[1], 'https://user:secret@files.bad.example');
  assert.equal(creds[6], '停用');
  assert.equal(await page.locator('.resource a', { hasText: 'files.bad.example' }).count(), 0);
  // The services column alone cannot be sorted.
  assert.equal(await page.locator('.resource .el-table__header th', { hasText: '服务权限' }).locator('.caret-wrapper').count(), 0);
  assert.equal(await page.locator('.resource .el-table__header th', { hasText: '所属邮箱' }).locator('.caret-wrapper').count(), 1);

  // A site deleted from the console is gone from the API.
  rows = await openList(page, 'sites');
  await page.locator('.resource tbody tr', { hasText: '团队文档' }).getByRole('button', { name: '删除' }).click();
  assert.equal((await confirmBox(page, '删除')).text, '确认删除 “团队文档”？此操作无法撤销。');
  await toast(page, '已删除');
  assert.ok(!(await api('GET', '/api/admin/sites')).sites.some((s) => s.id === 's_team'));
  assert.deepEqual(problems, []);
  await context.close();
});

test('API keys: create one shown once, disable and enable it, filter by status', async () => {
  const { context, page, problems } = await signedIn();
  await openList(page, 'keys');
  await page.getByRole('button', { name: '创建 API Key' }).click();
  const dialog = page.locator('.el-dialog');
  await dialog.waitFor();
  assert.equal((await dialog.locator('.el-dialog__title').textContent()).trim(), '创建 API Key');
  assert.equal(await dialog.locator('input').getAttribute('placeholder'), '例如：项目自动上传');
  assert.equal(await dialog.locator('input').getAttribute('maxlength'), '100');
  // A blank name only warns.
  await dialog.locator('input').fill('   ');
  await dialog.getByRole('button', { name: '创建' }).click();
  await toast(page, '请输入名称');
  assert.equal((await api('GET', '/api/admin/api-keys')).apiKeys.length, 2);
  await dialog.locator('input').fill('  浏览器测试 Key  ');
  await dialog.getByRole('button', { name: '创建' }).click();
  await dialog.locator('.el-alert', { hasText: '密钥仅显示一次，请妥善保存。' }).waitFor();
  const key = await dialog.locator('.new-key input').inputValue();
  assert.match(key, /^lmf_/);
  await shot(page, 'keys-created');
  await dialog.getByRole('button', { name: '复制密钥' }).click();
  await toast(page, '已复制');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), key);
  const created = (await api('GET', '/api/admin/api-keys')).apiKeys.find((k) => k.name === '浏览器测试 Key');
  assert.ok(created, 'the trimmed name is stored');
  assert.equal(created.keyPrefix, key.slice(0, 12));
  assert.equal(created.status, 'active');
  // The key really works against the server.
  const me = await fetch(origin + '/api/upload/config', { headers: { 'X-API-Key': key } });
  assert.equal(me.status, 200);
  await dialog.getByRole('button', { name: '完成' }).click();
  await dialog.waitFor({ state: 'hidden' });
  // Opened again, the dialog has forgotten the key and the name.
  await page.getByRole('button', { name: '创建 API Key' }).click();
  await dialog.waitFor();
  assert.equal(await dialog.locator('.new-key').count(), 0);
  assert.equal(await dialog.locator('input').inputValue(), '');
  assert.equal(await page.locator('body').innerText().then((t) => t.includes(key)), false);
  await dialog.getByRole('button', { name: '取消' }).click();
  await dialog.waitFor({ state: 'hidden' });

  let rows = await listRows(page);
  const row = () => page.locator('.resource tbody tr', { hasText: '浏览器测试 Key' });
  assert.equal((await row().locator('.el-tag').textContent()).trim(), '启用');
  // The first click after the dialog closed was once lost on a loaded
  // machine.
  await clickSeen(page, row().getByRole('button', { name: '停用' }));
  await row().getByRole('button', { name: '启用' }).waitFor();
  assert.equal((await row().locator('.el-tag').textContent()).trim(), '停用');
  assert.equal((await api('GET', '/api/admin/api-keys')).apiKeys.find((k) => k.id === created.id).status, 'disabled');
  // The status filter keeps the disabled keys only.
  await chooseOption(page, page.locator('.resource .status'), '停用');
  rows = await listRows(page);
  assert.deepEqual(rows.map((r) => r[1]).sort(), ['旧脚本', '浏览器测试 Key'].sort());
  await shot(page, 'keys-disabled-filter');
  await row().getByRole('button', { name: '启用' }).click();
  await page.locator('.resource tbody tr', { hasText: '浏览器测试 Key' }).waitFor({ state: 'detached' });
  assert.equal((await api('GET', '/api/admin/api-keys')).apiKeys.find((k) => k.id === created.id).status, 'active');
  // Deleted from its row, gone from the API.
  await page.getByRole('button', { name: '重置' }).click();
  await listRows(page);
  await row().getByRole('button', { name: '删除' }).click();
  assert.equal((await confirmBox(page, '删除')).text, '确认删除 “浏览器测试 Key”？此操作无法撤销。');
  await toast(page, '已删除');
  assert.ok(!(await api('GET', '/api/admin/api-keys')).apiKeys.some((k) => k.id === created.id));
  assert.deepEqual(problems, []);
  await context.close();
});

test('storage: add a profile, make it the default, save and read it back', async () => {
  const { context, page, problems } = await signedIn();
  await page.goto(origin + '/admin/#/storage');
  const view = page.locator('[data-view="storage"]');
  await page.locator('[data-view="storage"][data-state="loaded"]').waitFor();
  await view.locator('.profile[data-profile="local"]').waitFor();
  // The default cannot be removed.
  await view.locator('.profile[data-profile="local"]').getByRole('button', { name: '移除' }).click();
  await toast(page, '请先选择其他默认存储');
  // Two R2 profiles: the second is named r2-2; removing one asks first.
  await chooseOption(page, view.locator('[data-field="addPreset"]'), 'Cloudflare R2');
  await view.getByRole('button', { name: '新增配置' }).click();
  await view.getByRole('button', { name: '新增配置' }).click();
  await view.locator('.profile[data-profile="r2-2"]').waitFor();
  const r2 = view.locator('.profile[data-profile="r2"]');
  assert.equal(await r2.locator('.el-form-item', { hasText: '区域 Region' }).locator('input').inputValue(), 'auto');
  assert.equal(await r2.locator('.el-form-item', { hasText: 'Path Style' }).locator('.el-switch').getAttribute('class').then((c) => c.includes('is-checked')), true);
  await shot(page, 'storage-r2-added');
  await view.locator('.profile[data-profile="r2-2"]').getByRole('button', { name: '移除' }).click();
  assert.deepEqual(await confirmBox(page, '移除'), { title: '移除配置', text: '移除存储配置 r2-2？保存后生效。' });
  await view.locator('.profile[data-profile="r2-2"]').waitFor({ state: 'detached' });
  await r2.getByRole('button', { name: '移除' }).click();
  await confirmBox(page, '移除');
  // A second local profile with its own root, made the default.
  await chooseOption(page, view.locator('[data-field="addPreset"]'), '本地磁盘');
  await view.getByRole('button', { name: '新增配置' }).click();
  const second = view.locator('.profile[data-profile="local-2"]');
  const root = path.join(dataDir, 'second-store');
  await second.locator('.el-form-item', { hasText: '根目录' }).locator('input').fill(root);
  await chooseOption(page, view.locator('[data-field="default"]'), 'local-2 · 本地磁盘');
  const save = async () => {
    await view.getByRole('button', { name: '保存并应用' }).first().click();
    const alert = view.locator('.el-alert--success, .el-alert--error').first();
    await alert.waitFor();
    return (await alert.textContent()).trim();
  };
  // A file still names a profile this configuration leaves out: the
  // server refuses and the view shows why.
  assert.equal(await save(), 'storage profile "old-r2" is still used by existing files');
  assert.equal((await api('GET', '/api/admin/storage')).default, 'local');
  server.sql("DELETE FROM files WHERE id = 'f_archived';");
  assert.equal(await save(), '存储配置已保存');
  const storage = await api('GET', '/api/admin/storage');
  assert.equal(storage.default, 'local-2');
  assert.deepEqual(storage.profiles.map((p) => [p.id, p.type]), [['local', 'local'], ['local-2', 'local']]);
  assert.equal(storage.profiles[1].root, root);
  // Loaded again, the saved profile is existing: its id is read-only.
  await view.getByRole('button', { name: '重新加载' }).click();
  await page.locator('[data-view="storage"][data-state="loaded"]').waitFor();
  await second.locator('.el-form-item', { hasText: '配置 ID' }).locator('input[readonly]').waitFor();
  await shot(page, 'storage-saved');
  // The files view names the profiles from this configuration.
  await openList(page, 'files');
  const rows = await searchFor(page, 'f_seed_5');
  assert.equal(rows[0][3], 'local · 本地磁盘');
  assert.deepEqual(problems, []);
  await context.close();
});

test('sharing: the lifetimes in hours and days, saved and read back', async () => {
  const { context, page, problems } = await signedIn();
  await page.goto(origin + '/admin/#/sharing');
  const view = page.locator('[data-view="sharing"]');
  // The defaults show the same texts before the load: wait for the load.
  await page.locator('[data-view="sharing"][data-state="loaded"]').waitFor();
  assert.equal((await view.locator('[data-days="registered"]').textContent()).trim(), '7 天');
  assert.equal(await view.locator('[data-field="anonymousHours"] input').inputValue(), '24');
  await view.locator('[data-field="anonymousHours"] input').fill('36');
  await view.locator('[data-field="anonymousHours"] input').press('Tab');
  await view.locator('[data-days="anonymous"]', { hasText: '1.5 天' }).waitFor();
  await view.locator('[data-field="registeredHours"] input').fill('100');
  await view.locator('[data-field="registeredHours"] input').press('Tab');
  assert.equal((await view.locator('[data-days="registered"]').textContent()).trim(), '4.17 天');
  await view.getByRole('button', { name: '保存配置' }).click();
  await view.locator('.el-alert', { hasText: '已保存，新上传任务立即使用新的有效期。' }).waitFor();
  const policy = await api('GET', '/api/admin/sharing-policy');
  assert.equal(policy.anonymousHours, 36);
  assert.equal(policy.registeredHours, 100);
  await shot(page, 'sharing-saved');
  // A fresh load shows what the server keeps.
  await page.reload();
  await page.locator('[data-view="sharing"][data-state="loaded"]').waitFor();
  assert.equal((await view.locator('[data-days="anonymous"]').textContent()).trim(), '1.5 天');
  assert.equal(await view.locator('[data-field="registeredHours"] input').inputValue(), '100');
  assert.deepEqual(problems, []);
  await context.close();
});

test('sharing: what is typed while the policy loads late stays, the rest is what the server keeps', async () => {
  await api('PUT', '/api/admin/sharing-policy', { anonymousHours: 48, registeredHours: 240 });
  const { context, page, problems } = await signedIn();
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let asked;
  const loadAsked = new Promise((resolve) => { asked = resolve; });
  await page.route('**/api/admin/sharing-policy', async (route) => {
    if (route.request().method() === 'GET') {
      asked();
      await held;
    }
    await route.continue();
  });
  await page.goto(origin + '/admin/#/sharing');
  const view = page.locator('[data-view="sharing"][data-state="loading"]');
  const anonymous = view.locator('[data-field="anonymousHours"] input');
  await loadAsked;
  await anonymous.fill('36');
  await anonymous.press('Tab');
  await view.locator('[data-days="anonymous"]', { hasText: '1.5 天' }).waitFor();
  assert.equal(await view.getByRole('button', { name: '保存配置' }).isDisabled(), true, 'no save before the load');
  release();
  const loaded = page.locator('[data-view="sharing"][data-state="loaded"]');
  await loaded.waitFor();
  assert.equal(await loaded.locator('[data-field="anonymousHours"] input').inputValue(), '36');
  assert.equal(await loaded.locator('[data-field="registeredHours"] input').inputValue(), '240');
  assert.equal((await loaded.locator('[data-days="registered"]').textContent()).trim(), '10 天');
  await loaded.getByRole('button', { name: '保存配置' }).click();
  await loaded.locator('.el-alert', { hasText: '已保存，新上传任务立即使用新的有效期。' }).waitFor();
  const kept = await api('GET', '/api/admin/sharing-policy');
  assert.deepEqual([kept.anonymousHours, kept.registeredHours], [36, 240]);
  await page.unroute('**/api/admin/sharing-policy');
  assert.deepEqual(problems, []);
  await context.close();
});

// A view that fills its form from a load takes no edit before that load
// has answered: a click made meanwhile (a switch turned on, a profile
// added) would otherwise be turned back by the answer, and a save would
// store defaults. Each view's load is held; its form shows it is loading
// and takes nothing, and once the answer is in the form holds what the
// server keeps and takes edits.
const lateLoads = [
  {
    name: 'chat',
    api: '/api/admin/chat-model',
    locked: ['[data-field="enabled"] input', '[data-field="hourlyLimit"] input', '[data-field="mode"] input'],
    buttons: ['保存配置'],
    async tryEdit(view) {
      await view.locator('[data-field="enabled"]').click({ force: true });
    },
    async asKept(view, kept) {
      const on = await view.locator('[data-field="enabled"]').evaluate((el) => el.classList.contains('is-checked'));
      assert.equal(on, kept.enabled);
      assert.equal(await view.locator('[data-field="hourlyLimit"] input').inputValue(), String(kept.hourlyLimit));
    },
    async edit(view) {
      await view.locator('[data-field="enabled"]').click();
      await view.locator('[data-field="enabled"].is-checked').waitFor();
    },
  },
  {
    name: 'storage',
    api: '/api/admin/storage',
    locked: [],
    buttons: ['新增配置', '保存并应用', '重新加载'],
    async tryEdit(view) {
      await view.getByRole('button', { name: '新增配置' }).click({ force: true });
    },
    async asKept(view, kept) {
      const shown = await view.locator('.profile').evaluateAll((ps) => ps.map((p) => p.dataset.profile));
      assert.deepEqual(shown, kept.profiles.map((p) => p.id));
    },
    async edit(view, kept) {
      await view.getByRole('button', { name: '新增配置' }).click();
      await view.locator('.profile').nth(kept.profiles.length).waitFor();
    },
  },
];

test('a view whose form loads late takes no edit before the load, and every edit after it', async () => {
  const { context, page, problems } = await signedIn();
  for (const v of lateLoads) {
    const kept = await api('GET', v.api);
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let asked;
    const loadAsked = new Promise((resolve) => { asked = resolve; });
    const pattern = '**' + v.api;
    await page.route(pattern, async (route) => {
      if (route.request().method() === 'GET') {
        asked();
        await held;
      }
      await route.continue();
    });
    await page.goto(`${origin}/admin/#/${v.name}`);
    await loadAsked;
    const loading = page.locator(`[data-view="${v.name}"][data-state="loading"]`);
    await loading.waitFor();
    for (const c of v.locked) assert.equal(await loading.locator(c).first().isDisabled(), true, `${v.name}: ${c} open before the load`);
    for (const b of v.buttons) {
      assert.equal(await loading.getByRole('button', { name: b }).first().isDisabled(), true, `${v.name}: ${b} open before the load`);
    }
    await v.tryEdit(loading);
    await shot(page, `${v.name}-loading`);
    release();
    const loaded = page.locator(`[data-view="${v.name}"][data-state="loaded"]`);
    await loaded.waitFor();
    await v.asKept(loaded, kept);
    await v.edit(loaded, kept);
    await page.unroute(pattern);
  }
  assert.deepEqual(problems, []);
  await context.close();
});

test('chat: own model saved, its key kept on an empty save, the test reaches the model', async () => {
  const { context, page, problems } = await signedIn();
  await page.goto(origin + '/admin/#/chat');
  const view = page.locator('[data-view="chat"]');
  const field = (label) => view.locator('.el-form-item', { hasText: label }).locator('input').first();
  const loaded = page.locator('[data-view="chat"][data-state="loaded"]');
  await loaded.waitFor();
  await view.locator('[data-card="own"]').waitFor();
  assert.equal(await field('API Key').getAttribute('placeholder'), '输入模型 API Key');
  assert.equal(await field('模型名称').getAttribute('placeholder'), 'deepseek-flash');
  await view.locator('[data-field="enabled"]').click();
  await field('模型 API 地址').fill(model.origin + '/v1');
  await field('模型名称').fill('test-model');
  await field('API Key').fill(modelKey);
  await view.locator('[data-field="hourlyLimit"] input').fill('50');
  await view.locator('[data-field="hourlyLimit"] input').press('Tab');
  await view.getByRole('button', { name: '保存配置' }).click();
  await view.locator('.el-alert--success', { hasText: '配置已保存。' }).waitFor();
  // The form takes the reply: the key field empties, its placeholder says it is kept.
  assert.equal(await field('API Key').inputValue(), '');
  assert.equal(await field('API Key').getAttribute('placeholder'), '已保存，留空保留');
  let saved = await api('GET', '/api/admin/chat-model');
  assert.deepEqual([saved.enabled, saved.mode, saved.baseUrl, saved.model, saved.hasApiKey, saved.hourlyLimit],
    [true, 'own', model.origin + '/v1', 'test-model', true, 50]);
  assert.equal(JSON.stringify(saved).includes(modelKey), false);

  // Saved again with both key fields empty: the server keeps the key.
  await view.getByRole('button', { name: '保存配置' }).click();
  await view.locator('.el-alert--success', { hasText: '配置已保存。' }).waitFor();
  saved = await api('GET', '/api/admin/chat-model');
  assert.equal(saved.hasApiKey, true);
  await view.getByRole('button', { name: '测试已保存的配置' }).click();
  await view.locator('.el-alert--success', { hasText: '连接成功，模型已返回有效任务计划，没有实际上传文件。' }).waitFor();
  assert.equal(modelSeen.length, 1);
  assert.equal(modelSeen[0].method, 'POST');
  assert.equal(modelSeen[0].url, '/v1/chat/completions');
  assert.equal(modelSeen[0].headers.authorization, 'Bearer ' + modelKey);
  const asked = JSON.parse(modelSeen[0].body);
  assert.equal(asked.model, 'test-model');
  assert.equal(asked.messages.at(-1).role, 'user');
  assert.match(asked.messages.at(-1).content, /Please upload C:\/test\/report\.pdf/);
  await shot(page, 'chat-own-tested');

  // A refused save shows the server's message in the error alert.
  await field('模型 API 地址').fill('http://model.example/v1');
  await view.getByRole('button', { name: '保存配置' }).click();
  await view.locator('.el-alert--error', { hasText: 'Changing model provider requires a new API key or clearing the old key' }).waitFor();
  await view.getByRole('button', { name: '重新加载' }).click();
  await view.locator('.el-alert--error').waitFor({ state: 'detached' });
  // The alert goes when the reload starts; the form takes the saved values
  // when its answer comes, and is open to edits again.
  await loaded.waitFor();
  assert.equal(await field('模型 API 地址').inputValue(), model.origin + '/v1');

  // The centre card and its e-mail authorisation.
  await view.locator('.el-radio', { hasText: '使用中心智能聊天' }).click();
  const central = view.locator('[data-card="central"]');
  await central.waitFor();
  assert.equal((await central.locator('.el-alert').textContent()).trim(), '可通过下方邮箱验证取得邮件 / AI 共用实例 Key。');
  assert.equal(await central.locator('.el-form-item', { hasText: '实例所有者邮箱' }).locator('input').inputValue(), adminEmail);
  assert.equal(await central.locator('.el-form-item', { hasText: '6 位验证码' }).locator('input').getAttribute('maxlength'), '6');
  assert.ok((await central.locator('.el-form-item', { hasText: '中心地址' }).locator('input').inputValue()).startsWith('https://'));
  await central.locator('.el-form-item', { hasText: '实例所有者邮箱' }).locator('input').fill(' Owner@Example.com ');
  await central.locator('.el-form-item', { hasText: '实例所有者邮箱' }).locator('input').press('Tab');
  assert.equal(await page.evaluate(() => localStorage.getItem('lumbra_central_email')), 'owner@example.com');
  await shot(page, 'chat-central');
  assert.deepEqual(problems, []);
  await context.close();
});

test('cleanup from the top bar removes the expired file and site', async () => {
  const { context, page, problems } = await signedIn();
  await openList(page, 'files');
  await page.getByRole('button', { name: '清理过期文件' }).click();
  // Dismissed: nothing happens.
  assert.deepEqual(await confirmBox(page, '取消'), { title: '清理过期内容', text: '仅清理已经过期的文件和目录分享，是否继续？' });
  assert.ok((await api('GET', '/api/admin/files')).files.some((f) => f.id === 'f_expired'));
  await page.getByRole('button', { name: '清理过期文件' }).click();
  await confirmBox(page, '清理');
  await toast(page, '已清理 1 个文件、1 个目录');
  assert.ok(!(await api('GET', '/api/admin/files')).files.some((f) => f.id === 'f_expired'));
  assert.ok(!(await api('GET', '/api/admin/sites')).sites.some((s) => s.id === 's_old'));
  // The view was built anew and shows the list without the expired file.
  const rows = await searchFor(page, 'expired-notes');
  assert.equal(rows.length, 0);
  assert.deepEqual(problems, []);
  await context.close();
});

test('a 401 sends the browser back to /admin/, and sign-out ends the session in the browser', async () => {
  {
    const { context, page } = await signedIn();
    await page.goto(origin + '/admin/#/users');
    await listRows(page);
    // The session cookie goes: the next call is refused and the page
    // goes to the sign-in page by itself.
    await context.clearCookies();
    await page.getByRole('button', { name: '刷新' }).click();
    await page.waitForURL(origin + '/admin/');
    await page.locator('#email-form').waitFor();
    assert.equal(await page.title(), '登录 · Lumbra Admin');
    // The sign-in page remembers the administrator address.
    assert.equal(await page.locator('#email').inputValue(), adminEmail);
    await context.close();
  }
  {
    const { context, page, problems } = await signedIn();
    await page.locator('.sign-out').click();
    await page.waitForURL(origin + '/admin/');
    await page.locator('#email-form').waitFor();
    assert.equal((await context.cookies()).some((c) => c.name === 'lumbra_admin'), false);
    assert.deepEqual(problems, []);
    await context.close();
  }
});

test('no request of the browser left the server origin', () => {
  assert.deepEqual(outside, []);
});
