// The directory page of a published site in a real browser: the built
// server on a free loopback port, headless Chromium driven by
// playwright-core. Sites are published the way a client does it (prepare,
// upload every file, complete). Screenshots go to LUMBRA_BROWSER_OUT.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { callJSON, hostileNames, launchBrowser, newPage as freshPage, shot, sqlText as lit, startServer } from './support.mjs';

let server, browser, origin;

before(async () => {
  server = await startServer({ name: 'sites', adminToken: 'sites-browser-admin-token-0123456789' });
  origin = server.origin;
  browser = await launchBrowser();
  site = await publish('团队资料 v2', sortable);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const api = (method, p, body, headers) => callJSON(origin, method, p, body, headers);
const sql = (text) => server.sql(text);

async function uploadFile(name, content, contentType) {
  const prep = await api('POST', '/api/upload/prepare', { filename: name, size: Buffer.byteLength(content), contentType });
  const put = await fetch(prep.uploadUrl, { method: 'PUT', headers: { 'Upload-Token': prep.uploadToken }, body: content });
  assert.equal(put.status, 200, await put.text());
  await api('POST', '/api/upload/complete', { id: prep.id }, { 'Upload-Token': prep.uploadToken });
  return { id: prep.id, token: prep.uploadToken };
}

// files: [{ path, content, type?, createdAt? }]; gives { id, url, files: {path: file id} }.
async function publish(siteName, files) {
  const prep = await api('POST', '/api/site/prepare', {
    siteName,
    files: files.map((f) => ({ path: f.path, size: Buffer.byteLength(f.content), contentType: f.type ?? '' })),
  });
  const ids = {};
  const tokens = {};
  for (const f of files) {
    const up = await uploadFile(f.path.split('/').pop(), f.content, f.type ?? '');
    ids[f.path] = up.id;
    tokens[f.path] = up.token;
  }
  await api('POST', '/api/site/complete', {
    siteId: prep.siteId,
    siteToken: prep.siteToken,
    files: files.map((f) => ({ relativePath: f.path, fileId: ids[f.path], uploadToken: tokens[f.path] })),
  });
  const dated = files.filter((f) => f.createdAt);
  if (dated.length) {
    sql(dated.map((f) => `UPDATE files SET created_at = ${lit(f.createdAt)} WHERE id = ${lit(ids[f.path])};`).join('\n'));
  }
  return { id: prep.siteId, url: prep.siteUrl, files: ids };
}

const newPage = (options = {}, init) => freshPage(browser, { viewport: { width: 1100, height: 800 }, ...options }, init);

const names = (page) => page.$$eval('#files tr:not([hidden])', (rows) => rows.map((r) => r.dataset.name));

// Sizes with one tie (file2 and 报告2), every time different; the database
// order (byte-wise paths) differs from every sorted order.
const sortable = [
  { path: 'file1.txt', content: 'a'.repeat(300), createdAt: '2026-01-05T10:00:00Z' },
  { path: 'file2.txt', content: 'b'.repeat(100), createdAt: '2026-01-01T10:00:00Z' },
  { path: 'File10.txt', content: 'c'.repeat(200), createdAt: '2026-01-03T10:00:00Z' },
  { path: 'docs/报告2.md', content: 'd'.repeat(100), createdAt: '2026-01-02T10:00:00Z' },
  { path: 'docs/报告11.md', content: 'e'.repeat(400), createdAt: '2026-01-04T10:00:00Z' },
  { path: 'images/photo.png', content: 'not really a picture'.repeat(4), type: 'image/png', createdAt: '2026-01-06T10:00:00Z' },
];
let site;

test('the six sort orders, with numbers in names compared as numbers', async () => {
  const { context, page, problems } = await newPage();
  const answer = await page.goto(site.url);
  assert.equal(answer.status(), 200);
  assert.equal(answer.headers()['cache-control'], 'private, no-store');
  assert.equal(await page.title(), '团队资料 v2 · Lumbra 文件分享');
  assert.equal(await page.locator('h1').textContent(), '团队资料 v2');
  assert.deepEqual(await page.$$eval('#sort option', (o) => o.map((x) => [x.value, x.textContent])), [
    ['name-asc', '名称 A → Z'], ['name-desc', '名称 Z → A'], ['size-desc', '大小 从大到小'],
    ['size-asc', '大小 从小到大'], ['time-desc', '时间 从新到旧'], ['time-asc', '时间 从旧到新'],
  ]);
  assert.deepEqual(await page.$$eval('thead th', (t) => t.map((x) => x.textContent)), ['文件名', '大小', '上传时间', '操作']);
  assert.equal(await page.$eval('thead th:last-child', (x) => getComputedStyle(x).textAlign), 'right');
  const widths = await page.$$eval('thead th', (t) => {
    const total = t.reduce((s, x) => s + x.getBoundingClientRect().width, 0);
    return t.map((x) => Math.round((100 * x.getBoundingClientRect().width) / total));
  });
  assert.deepEqual(widths, [55, 14, 21, 10]);
  const orders = {
    'name-asc': ['/file1.txt', '/file2.txt', '/File10.txt', 'docs/报告2.md', 'docs/报告11.md', 'images/photo.png'],
    'name-desc': ['images/photo.png', 'docs/报告11.md', 'docs/报告2.md', '/File10.txt', '/file2.txt', '/file1.txt'],
    'size-desc': ['docs/报告11.md', '/file1.txt', '/File10.txt', '/file2.txt', 'docs/报告2.md', 'images/photo.png'],
    'size-asc': ['images/photo.png', '/file2.txt', 'docs/报告2.md', '/File10.txt', '/file1.txt', 'docs/报告11.md'],
    'time-desc': ['images/photo.png', '/file1.txt', 'docs/报告11.md', '/File10.txt', 'docs/报告2.md', '/file2.txt'],
    'time-asc': ['/file2.txt', 'docs/报告2.md', '/File10.txt', 'docs/报告11.md', '/file1.txt', 'images/photo.png'],
  };
  // Sorted by name at load already.
  assert.deepEqual(await names(page), orders['name-asc']);
  await shot(page, 'directory');
  for (const [value, want] of Object.entries(orders)) {
    await page.selectOption('#sort', value);
    assert.deepEqual(await names(page), want, value);
  }
  // A row shows its name, folder, size label, upload time and links.
  const row = page.locator('tr[data-name="docs/报告11.md"]');
  assert.equal(await row.locator('.name').textContent(), '报告11.md');
  assert.equal(await row.locator('.folder').textContent(), 'docs');
  assert.equal(await row.locator('.size').textContent(), '400B');
  assert.equal(await row.locator('.time').textContent(), '2026-01-04 10:00 UTC');
  assert.equal(await row.locator('.name').getAttribute('href'),
    `${origin}/sites/${site.id}/docs/%E6%8A%A5%E5%91%8A11.md`);
  assert.equal(await row.locator('.name').getAttribute('target'), '_blank');
  assert.equal(await row.locator('.thumb').getAttribute('aria-label'), '预览 报告11.md');
  assert.equal(await row.locator('.dl').getAttribute('href'), `${origin}/d/${site.files['docs/报告11.md']}?download=1`);
  assert.equal(await row.locator('.dl').getAttribute('aria-label'), '下载 报告11.md');
  // The preview link serves the file itself.
  const preview = await fetch(await row.locator('.name').getAttribute('href'));
  assert.equal(await preview.text(), 'e'.repeat(400));
  assert.deepEqual(problems, []);
  await context.close();
});

test('without scripts the rows stay in the order of their paths', async () => {
  const { context, page } = await newPage({ javaScriptEnabled: false });
  await page.goto(site.url);
  assert.deepEqual(await names(page),
    ['/File10.txt', 'docs/报告11.md', 'docs/报告2.md', '/file1.txt', '/file2.txt', 'images/photo.png']);
  await context.close();
});

test('the search filter and its count text', async () => {
  const { context, page, problems } = await newPage();
  await page.goto(site.url);
  const count = page.locator('#count');
  const empty = page.locator('#empty');
  assert.equal(await page.locator('#search').getAttribute('placeholder'), '搜索文件名或目录…');
  assert.equal(await page.locator('#search').getAttribute('autocomplete'), 'off');
  assert.equal(await count.textContent(), '6 个文件');
  assert.equal(await empty.isVisible(), false);
  const cases = [
    { q: '报告', rows: ['docs/报告2.md', 'docs/报告11.md'], text: '显示 2 / 6 个文件' },
    { q: '  FILE1 ', rows: ['/file1.txt', '/File10.txt'], text: '显示 2 / 6 个文件' },
    { q: 'docs/', rows: ['docs/报告2.md', 'docs/报告11.md'], text: '显示 2 / 6 个文件' },
    { q: 'zzz', rows: [], text: '显示 0 / 6 个文件', empty: true },
    { q: '   ', rows: sortable.length, text: '6 个文件' },
  ];
  for (const c of cases) {
    await page.fill('#search', c.q);
    const seen = await names(page);
    if (Array.isArray(c.rows)) assert.deepEqual(seen, c.rows, c.q);
    else assert.equal(seen.length, c.rows, c.q);
    assert.equal(await count.textContent(), c.text, c.q);
    assert.equal(await empty.isVisible(), !!c.empty, c.q);
    if (c.empty) {
      assert.equal(await empty.textContent(), '没有找到匹配的文件');
      await shot(page, 'directory-no-match');
    }
  }
  // The filter survives a change of order.
  await page.fill('#search', '报告');
  await page.selectOption('#sort', 'size-desc');
  assert.deepEqual(await names(page), ['docs/报告11.md', 'docs/报告2.md']);
  assert.deepEqual(problems, []);
  await context.close();
});

test('both copy buttons put the site link on the clipboard, or say how to copy it', async () => {
  const cases = [
    { name: 'granted', permissions: ['clipboard-read', 'clipboard-write'], text: '分享链接已复制' },
    {
      name: 'refused',
      init: () => {
        Object.defineProperty(navigator, 'clipboard', {
          value: { writeText: () => Promise.reject(new DOMException('denied', 'NotAllowedError')) },
        });
      },
      text: '请复制地址栏中的分享链接',
    },
    { name: 'absent', init: () => { delete Navigator.prototype.clipboard; }, text: '请复制地址栏中的分享链接' },
  ];
  for (const c of cases) {
    for (const button of ['#copy', '#copyForClient']) {
      const what = `${c.name} ${button}`;
      const { context, page, problems } = await newPage({ permissions: c.permissions ?? [] }, c.init);
      // A folder page: the links still name the site root.
      await page.goto(site.url + 'docs/');
      assert.equal(await page.locator('h1').textContent(), 'docs');
      assert.equal(await page.locator('#desktop').getAttribute('data-url'), site.url, what);
      if (button === '#copyForClient') {
        assert.equal(await page.locator('#installHelp').isVisible(), false);
        // Followed, the lumbra:// link makes the browser ask the system
        // for the scheme's handler (xdg-settings here, which finds none)
        // and then put up its own "open the app?" prompt, and the tab
        // takes no input while that is up. The prompt comes when the
        // lookup ends, a tenth of a second or, on a loaded machine,
        // seconds later, so the button's click raced it and was lost.
        // The page's own handler still runs; only the hand-off to the
        // system, which the install notice test follows, is left out.
        await page.evaluate(() => window.addEventListener('click', (e) => {
          if (e.target.closest('a[href^="lumbra:"]')) e.preventDefault();
        }));
        await page.locator('#desktop').click();
        await page.locator('#installHelp.show').waitFor({ state: 'visible' });
      }
      await page.locator(button).click();
      const shown = await page.waitForFunction((t) => document.getElementById('status').textContent === t, c.text)
        .then(() => c.text, async () => page.locator('#status').textContent());
      assert.equal(shown, c.text, what);
      if (c.name === 'granted') {
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), site.url, what);
      }
      assert.deepEqual(problems, [], what);
      await context.close();
    }
  }
});

test('the desktop link opens the client and shows the install notice', async () => {
  const { context, page, problems } = await newPage();
  await page.goto(site.url);
  const desktop = page.locator('#desktop');
  assert.equal(await desktop.textContent(), '用客户端全部下载 ↓');
  assert.equal(await desktop.getAttribute('href'), 'lumbra://download?url=' + encodeURIComponent(site.url));
  const notice = page.locator('#installHelp');
  assert.equal(await notice.isVisible(), false);
  await desktop.click({ noWaitAfter: true });
  await notice.waitFor({ state: 'visible' });
  assert.match(await notice.textContent(), /需要安装 Lumbra Desktop 才能整目录下载。/);
  assert.equal(await notice.locator('a').getAttribute('href'), '/');
  await shot(page, 'directory-install-notice');
  assert.deepEqual(problems, []);
  await context.close();
});

test('a thumbnail that does not load is removed and the icon text shows', async () => {
  const { context, page, problems } = await newPage();
  const thumbs = [];
  page.on('request', (r) => { if (r.url().includes('/thumbnails/')) thumbs.push(r.url()); });
  await page.goto(site.url);
  const box = page.locator('tr[data-name="images/photo.png"] .thumb');
  await box.locator('img').waitFor({ state: 'detached' });
  assert.equal(await box.textContent(), '图片');
  assert.deepEqual(thumbs, [`${origin}/api/sites/${site.id}/thumbnails/${site.files['images/photo.png']}`]);
  // Other files have no thumbnail at all.
  assert.equal(await page.locator('.thumb img').count(), 0);
  assert.equal(await page.locator('tr[data-name="/file1.txt"] .thumb').textContent(), 'TXT');
  assert.deepEqual(problems, []);
  await context.close();
});

test('at 700 pixels and below the upload time and the sort label are hidden and the heading stacks', async () => {
  for (const width of [1100, 701, 700, 390]) {
    const { context, page } = await newPage({ viewport: { width, height: 800 } });
    await page.goto(site.url);
    const seen = await page.evaluate(() => {
      const r = (el) => el.getBoundingClientRect().toJSON();
      return {
        timeHead: getComputedStyle(document.querySelector('th.c-time')).display,
        timeCell: getComputedStyle(document.querySelector('td.c-time')).display,
        label: getComputedStyle(document.querySelector('label[for=sort]')).display,
        info: r(document.querySelector('.head .info')),
        actions: r(document.querySelector('.actions')),
        thumb: r(document.querySelector('.thumb')),
        sideways: document.documentElement.scrollWidth > window.innerWidth,
      };
    });
    const narrow = width <= 700;
    assert.equal(seen.timeHead === 'none', narrow, `${width}: time column`);
    assert.equal(seen.timeCell === 'none', narrow, `${width}: time cells`);
    assert.equal(seen.label === 'none', narrow, `${width}: sort label`);
    if (narrow) {
      assert.ok(seen.actions.top >= seen.info.bottom, `${width}: buttons under the heading`);
      assert.ok(seen.thumb.width < 54, `${width}: smaller preview box`);
    } else {
      assert.ok(seen.actions.left >= seen.info.right, `${width}: buttons beside the heading`);
      assert.equal(seen.thumb.width, 54);
      assert.equal(seen.thumb.height, 44);
    }
    assert.equal(seen.sideways, false, `${width}: no sideways scroll`);
    await shot(page, `directory-${width}px`);
    await context.close();
  }
});

test('hostile file and site names stay inert on the directory page', async () => {
  const hostile = [...hostileNames, '{{Name}}{{#Items}}x{{/Items}}.txt'];
  let n = 0;
  for (const name of hostile) {
    const id = `st_hostile${String(n++).padStart(3, '0')}`;
    const fid = `hostf${String(n).padStart(5, '0')}`;
    const now = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
    sql(`INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, created_at)
VALUES (${lit(fid)}, 'x', 'image/png', 5, 5, 'done', ${lit('objects/' + fid)}, ${lit(now)});
INSERT INTO sites (id, token_hash, name, status, file_count, total_size, created_at)
VALUES (${lit(id)}, 'h', ${lit(name)}, 'active', 1, 5, ${lit(now)});
INSERT INTO site_manifest (site_id, relative_path, size, content_type) VALUES (${lit(id)}, ${lit('d/' + name)}, 5, 'image/png');
INSERT INTO site_files (site_id, relative_path, file_id) VALUES (${lit(id)}, ${lit('d/' + name)}, ${lit(fid)});`);
    const { context, page, problems } = await newPage();
    const answer = await page.goto(`${origin}/sites/${id}/`);
    assert.equal(answer.status(), 200, name);
    const seen = await page.evaluate(() => ({
      title: document.title,
      h1: document.querySelector('h1').textContent,
      name: document.querySelector('#files .name').textContent,
      nameTitle: document.querySelector('#files .name').getAttribute('title'),
      dataName: document.querySelector('#files tr').dataset.name,
      scripts: document.scripts.length,
      injected: document.querySelectorAll('svg, [onerror], [onload], iframe, img:not(.thumb img)').length,
      links: [...document.querySelectorAll('a[href]')].map((a) => a.getAttribute('href')),
    }));
    assert.equal(seen.title, name + ' · Lumbra 文件分享', name);
    assert.equal(seen.h1, name, name);
    const shown = name.split('/').pop();
    assert.equal(seen.name, shown, name);
    assert.equal(seen.nameTitle, shown, name);
    assert.equal(seen.dataName, 'd/' + name, name);
    assert.equal(seen.scripts, 2, name);
    assert.equal(seen.injected, 0, name);
    for (const href of seen.links) {
      assert.ok(href === '/' || href === '/help' || href.startsWith(`${origin}/sites/${id}/`) ||
        href.startsWith(`${origin}/d/${fid}?download=1`) ||
        href === 'lumbra://download?url=' + encodeURIComponent(`${origin}/sites/${id}/`), `${name}: ${href}`);
    }
    assert.deepEqual(problems, [], name);
    if (n <= 2) await shot(page, `directory-hostile-${n}`);
    await context.close();
  }
});
