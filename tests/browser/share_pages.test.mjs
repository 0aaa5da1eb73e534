// The share page and the waiting page in a real browser: the built server
// on a free loopback port, headless Chromium driven by playwright-core.
// Screenshots of every page go to LUMBRA_BROWSER_OUT.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { callJSON, hostileNames, launchBrowser, newPage as freshPage, outDir, shot, sqlText as lit, startServer } from './support.mjs';

const adminToken = 'browser-admin-token-0123456789abcdef';

let server, browser, origin;

before(async () => {
  server = await startServer({ name: 'browser', adminToken });
  origin = server.origin;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const api = (method, p, body, headers) => callJSON(origin, method, p, body, headers);

// An upload prepared and left waiting for its bytes; finish() sends them.
async function startUpload(filename, content, contentType = 'application/octet-stream') {
  const prep = await api('POST', '/api/upload/prepare', { filename, size: content.length, contentType });
  return {
    id: prep.id,
    async finish() {
      const put = await fetch(prep.uploadUrl, {
        method: 'PUT',
        headers: { 'Upload-Token': prep.uploadToken },
        body: content,
      });
      assert.equal(put.status, 200, await put.text());
      await api('POST', '/api/upload/complete', { id: prep.id }, { 'Upload-Token': prep.uploadToken });
    },
  };
}

async function upload(filename, content, contentType) {
  const u = await startUpload(filename, content, contentType);
  await u.finish();
  return u.id;
}

// A row written straight into the server's database, for names that the
// upload routes refuse but a page must still show inert.
let rowSeq = 0;
function insertFile(name, status) {
  const id = `hostile${String(rowSeq++).padStart(3, '0')}`;
  const now = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
  server.sql(`INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, created_at)
VALUES (${lit(id)}, ${lit(name)}, 'image/png', 2048, 2048, ${lit(status)}, ${lit('objects/' + id)}, ${lit(now)});`);
  return id;
}

const newPage = (options = {}, init) => freshPage(browser, { viewport: { width: 1000, height: 760 }, ...options }, init);

test('share page of a finished image: labels, links, thumbnail fallback and the client notice', async () => {
  const id = await upload('holiday photo.png', 'not really a png', 'image/png');
  const { context, page, problems } = await newPage();
  const answer = await page.goto(`${origin}/d/${id}`);
  assert.equal(answer.status(), 200);
  assert.equal(answer.headers()['cache-control'], 'private, no-store');
  const share = `${origin}/d/${id}`;
  assert.equal(await page.title(), 'holiday photo.png · Lumbra 文件分享');
  assert.equal(await page.locator('h1').textContent(), 'holiday photo.png');
  assert.equal(await page.locator('.status').textContent(), '可下载');
  assert.equal(await page.locator('#browser-download').getAttribute('href'), share + '?download=1');
  assert.equal(await page.locator('#open-client').getAttribute('href'),
    'lumbra://download?url=' + encodeURIComponent(share));
  // The thumbnail route has nothing for this file: the broken image goes
  // and the type label shows.
  await page.locator('#thumb').waitFor({ state: 'detached' });
  assert.ok(await page.locator('.ext').isVisible());
  assert.equal(await page.locator('.ext').textContent(), 'PNG');

  const notice = page.locator('#client-notice');
  assert.equal(await notice.isVisible(), false);
  await shot(page, 'share-page');
  // The custom scheme goes nowhere in a test browser; the notice is what
  // the page itself does.
  await page.locator('#open-client').click({ noWaitAfter: true });
  await notice.waitFor({ state: 'visible' });
  assert.match(await notice.textContent(), /如果没有打开客户端，请先下载安装 Lumbra，或复制链接后粘贴到已安装的客户端。/);
  await shot(page, 'share-page-client-notice');
  assert.deepEqual(problems, []);
  await context.close();
});

test('copy button: the share URL on the clipboard, or the fallback text when it is refused', async () => {
  const id = await upload('notes.txt', 'some notes', 'text/plain');
  const share = `${origin}/d/${id}`;
  const cases = [
    { name: 'granted', permissions: ['clipboard-read', 'clipboard-write'], text: '链接已复制', clipboard: share },
    {
      name: 'refused',
      init: () => {
        Object.defineProperty(navigator, 'clipboard', {
          value: { writeText: () => Promise.reject(new DOMException('denied', 'NotAllowedError')) },
        });
      },
      text: '请复制地址栏链接',
    },
    { name: 'absent', init: () => { delete Navigator.prototype.clipboard; }, text: '请复制地址栏链接' },
  ];
  for (const c of cases) {
    const { context, page, problems } = await newPage({ permissions: c.permissions ?? [] }, c.init);
    await page.goto(share);
    const button = page.locator('#copy-link');
    assert.equal(await button.textContent(), '复制分享链接', c.name);
    assert.equal(await button.getAttribute('data-url'), share, c.name);
    await button.click();
    await page.waitForFunction((t) => document.getElementById('copy-link').textContent === t, c.text);
    if (c.clipboard) assert.equal(await page.evaluate(() => navigator.clipboard.readText()), c.clipboard, c.name);
    if (c.name === 'granted') await shot(page, 'share-page-copied');
    assert.deepEqual(problems, [], c.name);
    await context.close();
  }
});

test('under 600 pixels the options, buttons and metadata stack', async () => {
  const id = await upload('a-rather-long-file-name-for-a-phone-screen.tar.gz', 'x'.repeat(5000));
  const boxes = async (page) => page.evaluate(() => {
    const r = (el) => el.getBoundingClientRect().toJSON();
    return {
      options: [...document.querySelectorAll('.option')].map(r),
      meta: [...document.querySelectorAll('.meta li')].map(r),
      button: r(document.getElementById('browser-download')),
      copy: r(document.getElementById('copy-link')),
      footer: r(document.querySelector('footer')),
    };
  });
  for (const width of [1000, 390]) {
    const { context, page } = await newPage({ viewport: { width, height: 800 } });
    await page.goto(`${origin}/d/${id}`);
    assert.equal(await page.locator('.ext').textContent(), 'GZ');
    const b = await boxes(page);
    const [first, second] = b.options;
    if (width > 600) {
      assert.equal(first.top, second.top, 'options side by side');
      assert.ok(second.left > first.right);
      assert.equal(b.meta[0].top, b.meta[1].top, 'metadata on one line');
      assert.ok(b.button.width < first.width / 2);
    } else {
      assert.equal(first.left, second.left, 'options in one column');
      assert.ok(second.top >= first.bottom);
      assert.ok(b.meta[1].top >= b.meta[0].bottom, 'metadata stacked');
      assert.ok(b.button.width > first.width - 50, 'buttons take the full width');
      assert.ok(b.copy.width > b.footer.width - 2);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'no sideways scroll');
    }
    await shot(page, `share-page-${width}px`);
    await context.close();
  }
});

test('the waiting page turns into the share page by its refresh once the upload completes', async () => {
  const u = await startUpload('large dataset.csv', 'a,b,c\n1,2,3\n', 'text/csv');
  const { context, page, problems } = await newPage();
  const answer = await page.goto(`${origin}/d/${u.id}`);
  assert.equal(answer.headers()['retry-after'], '5');
  assert.equal(await page.title(), 'large dataset.csv · 正在上传 · Lumbra');
  assert.equal(await page.locator('.badge').textContent(), '正在上传');
  assert.equal(await page.locator('.meta').textContent(), '12B');
  assert.equal(await page.locator('[role=progressbar]').getAttribute('aria-label'), '正在等待上传完成');
  await shot(page, 'pending-page');
  await u.finish();
  // No click and no navigation by the test: the page's own refresh.
  await page.locator('.status').waitFor({ timeout: 30000 });
  assert.equal(await page.locator('.status').textContent(), '可下载');
  assert.equal(await page.locator('h1').textContent(), 'large dataset.csv');
  assert.equal(await page.locator('.ext').textContent(), 'CSV');
  await shot(page, 'pending-page-after-completion');
  assert.deepEqual(problems, []);
  await context.close();
});

test('the waiting page shows an indeterminate bar: no value, no fixed fill, always moving', async () => {
  const u = await startUpload('long upload.bin', 'x'.repeat(64));
  const { context, page, problems } = await newPage();
  await page.goto(`${origin}/d/${u.id}`);
  const bar = page.locator('[role=progressbar]');
  for (const attribute of ['aria-valuenow', 'aria-valuemin', 'aria-valuemax']) {
    assert.equal(await bar.getAttribute(attribute), null, attribute);
  }
  // Frame by frame until the fill has been seen at three places and two
  // sizes. The page reloads itself every 5 seconds; a reload in the
  // middle of the watch just starts it again on the fresh page.
  const watch = () => page.evaluate(async () => {
    const track = document.querySelector('[role=progressbar]');
    const fill = track.firstElementChild;
    const animations = fill.getAnimations().map((a) => ({
      name: a.animationName,
      state: a.playState,
      iterations: a.effect.getComputedTiming().iterations,
    }));
    const lefts = new Set();
    const widths = new Set();
    for (let frame = 0; frame < 120 && (lefts.size < 3 || widths.size < 2); frame++) {
      await new Promise((r) => requestAnimationFrame(r));
      const box = fill.getBoundingClientRect();
      lefts.add(Math.round(box.left));
      widths.add(Math.round(box.width));
    }
    return {
      animations,
      animationName: getComputedStyle(fill).animationName,
      trackWidth: track.getBoundingClientRect().width,
      lefts: [...lefts],
      widths: [...widths],
    };
  });
  let seen;
  for (let attempt = 0; ; attempt++) {
    try {
      seen = await watch();
      break;
    } catch (e) {
      if (attempt === 2 || !/context was destroyed|navigation/i.test(String(e))) throw e;
      await page.waitForLoadState('load');
    }
  }
  assert.notEqual(seen.animationName, 'none');
  assert.equal(seen.animations.length, 1, JSON.stringify(seen.animations));
  assert.equal(seen.animations[0].state, 'running');
  assert.equal(seen.animations[0].iterations, Infinity);
  assert.ok(seen.lefts.length >= 3, `the fill moves: ${seen.lefts}`);
  assert.ok(seen.widths.length >= 2, `the fill has no fixed width: ${seen.widths}`);
  // A frame of the running animation (the other screenshots stop it, and
  // without it the fill waits out of sight).
  await page.screenshot({ path: path.join(outDir, 'pending-page-bar.png'), fullPage: true, animations: 'allow' });
  assert.deepEqual(problems, []);
  await context.close();
});

test('hostile file names stay inert on the share page and the waiting page', async () => {
  const names = [...hostileNames, '{{Name}}{{#Encrypted}}x{{/Encrypted}}.txt'];
  let n = 0;
  for (const name of names) {
    for (const [status, title, scripts] of [
      ['done', name + ' · Lumbra 文件分享', 1],
      ['preparing', name + ' · 正在上传 · Lumbra', 0],
    ]) {
      const id = insertFile(name, status);
      const { context, page, problems } = await newPage();
      await page.goto(`${origin}/d/${id}`);
      const seen = await page.evaluate(() => ({
        title: document.title,
        h1: document.querySelector('h1').textContent,
        h1Title: document.querySelector('h1').getAttribute('title'),
        scripts: document.scripts.length,
        injected: document.querySelectorAll('body img:not(#thumb), svg, [onerror], [onload], iframe').length,
        links: [...document.querySelectorAll('a[href]')].map((a) => a.getAttribute('href')),
      }));
      const what = `${status} ${JSON.stringify(name)}`;
      assert.equal(seen.title, title, what);
      assert.equal(seen.h1, name, what);
      if (status === 'done') assert.equal(seen.h1Title, name, what);
      assert.equal(seen.scripts, scripts, what);
      assert.equal(seen.injected, 0, what);
      for (const href of seen.links) {
        assert.ok(href === '' || href === '/' || href === '/help' || href.startsWith(origin + '/d/' + id) ||
          href.startsWith('lumbra://download?url=' + encodeURIComponent(origin + '/d/' + id)), `${what}: ${href}`);
      }
      if (status === 'done') {
        assert.equal(await page.locator('#copy-link').getAttribute('data-url'), `${origin}/d/${id}`, what);
      }
      assert.deepEqual(problems, [], what);
      if (n++ < 2) await shot(page, `hostile-${status}-${n}`);
      await context.close();
    }
  }
});
