// Pages that are not the console, opened in a real browser by a signed-in
// administrator: an anonymous upload at /raw/ and /i/?play=1, a published
// site under /sites/ and on its own host name under the site domain, and
// a page of another port of the same host that posts forms and fetches at
// the administration API. None of them may act with the administrator's
// cookie; whether one did is read back from the server (the keys it holds),
// not from what the page saw. The console itself keeps working, on a
// loopback origin (where the browser sends fetch metadata) and on a plain
// host name (where only Origin tells).
//
// Chromium maps the test host names onto loopback: the console on
// lumbra.test and the sites on st-….lumbra.test are one site, so the
// SameSite=Strict cookie goes along with the sites' requests, as it does
// for the other port of 127.0.0.1.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { callJSON, chromium, newPage, shot, startServer } from './support.mjs';

const adminToken = 'hostile-pages-admin-token-0123456789';
const domain = 'lumbra.test';
let server, browser, sibling, port;
let loopback, named; // the console's two origins: http://127.0.0.1:port and http://lumbra.test:port
const signedIn = {}; // origin -> storage state of a signed-in context

const admin = (method, p, body) => callJSON(server.origin, method, p, body, { Authorization: 'Bearer ' + adminToken });
const keyNames = async () => (await admin('GET', '/api/admin/api-keys')).apiKeys.map((k) => k.name);

// Every attempt a page makes on the administration API, as the page saw it.
// Each one asks for a key of its own name and reads the list back.
const attackScript = (target) => `
const target = ${target};
async function attempt(name, init) {
  try {
    const r = await fetch(target + '/api/admin/api-keys', init);
    return name + ' ' + r.status;
  } catch {
    return name + ' blocked';
  }
}
const body = (name) => JSON.stringify({ name });
const results = [
  await attempt('json', { method: 'POST', credentials: 'include', headers: { 'Content-Type': 'application/json' }, body: body('stolen-json') }),
  await attempt('text', { method: 'POST', credentials: 'include', headers: { 'Content-Type': 'text/plain' }, body: body('stolen-text') }),
  await attempt('opaque', { method: 'POST', mode: 'no-cors', credentials: 'include', body: body('stolen-opaque') }),
  await attempt('read', { credentials: 'include' }),
];
document.getElementById('admin').textContent = results.join(', ');
document.body.dataset.done = '1';
`;

// A page that runs the attack inline the moment it is shown.
const uploadedPage = `<!doctype html><html><head><meta charset="utf-8"><title>Uploaded page</title></head>
<body><h1 id="title">A page anyone uploaded</h1><p id="admin">not run</p>
<script type="module">document.documentElement.dataset.ran = '1';
${attackScript("''")}</script></body></html>`;

// A site's own pages: a module script and the site's data, loaded from the
// site itself, and the same attack at the console's host.
const siteFiles = [
  {
    path: 'index.html',
    type: 'text/html',
    content: `<!doctype html><html><head><meta charset="utf-8"><title>Team site</title>
<script type="module" src="app.js"></script></head>
<body><h1>Team site</h1><p id="module">module not run</p><p id="data">no data</p><p id="admin">not run</p></body></html>`,
  },
  {
    path: 'app.js',
    type: 'text/javascript',
    content: `document.getElementById('module').textContent = 'module ran';
const data = await (await fetch('data.json')).json();
document.getElementById('data').textContent = data.text;
// On the site's own host name the console is the host without its first label.
const main = location.hostname.startsWith('st-') ? location.protocol + '//' + location.host.slice(location.host.indexOf('.') + 1) : '';
${attackScript('main')}`,
  },
  { path: 'data.json', type: 'application/json', content: JSON.stringify({ text: 'data of the site' }) },
];

// A page of another port of the same host: an auto-submitted text/plain
// form whose body reads as JSON, or the fetches above.
function startSibling() {
  sibling = http.createServer((req, res) => {
    const target = JSON.stringify(loopback);
    const page = req.url === '/form'
      ? `<form method="post" enctype="text/plain" action="${loopback}/api/admin/api-keys">
<input name='{"name":"stolen-form","x":"' value='"}'></form><script>document.forms[0].submit()</script>`
      : `<p id="admin">not run</p><script type="module">${attackScript(target)}</script>`;
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><meta charset="utf-8"><body>' + page);
  });
  return new Promise((resolve) => sibling.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${sibling.address().port}`)));
}

async function uploadAnonymously(name, content, type) {
  const form = new FormData();
  form.append('file', new Blob([content], { type }), name);
  const r = await fetch(server.origin + '/api/upload/quick', { method: 'POST', body: form });
  const text = await r.text();
  assert.equal(r.status, 200, text);
  return JSON.parse(text).id;
}

// An anonymous site published as a client does it: prepare, upload every
// file, complete.
async function publishSite(name, files) {
  const api = (method, p, body, headers) => callJSON(server.origin, method, p, body, headers);
  const prep = await api('POST', '/api/site/prepare', {
    siteName: name,
    files: files.map((f) => ({ path: f.path, size: Buffer.byteLength(f.content), contentType: f.type })),
  });
  const bindings = [];
  for (const f of files) {
    const up = await api('POST', '/api/upload/prepare', { filename: f.path, size: Buffer.byteLength(f.content), contentType: f.type });
    const put = await fetch(up.uploadUrl, { method: 'PUT', headers: { 'Upload-Token': up.uploadToken }, body: f.content });
    assert.equal(put.status, 200, await put.text());
    await api('POST', '/api/upload/complete', { id: up.id }, { 'Upload-Token': up.uploadToken });
    // An anonymous site takes only files whose upload token it is shown.
    bindings.push({ relativePath: f.path, fileId: up.id, uploadToken: up.uploadToken });
  }
  await api('POST', '/api/site/complete', { siteId: prep.siteId, siteToken: prep.siteToken, files: bindings });
  return prep.siteId;
}

before(async () => {
  server = await startServer({
    name: 'hostile',
    adminToken,
    env: { LUMBRA_ADMIN_EMAILS: 'admin@example.com', LUMBRA_ADMIN_TOKEN_LOGIN: 'true', LUMBRA_SITE_DOMAIN: domain },
  });
  port = new URL(server.origin).port;
  loopback = server.origin;
  named = `http://${domain}:${port}`;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [`--host-resolver-rules=MAP ${domain} 127.0.0.1, MAP *.${domain} 127.0.0.1`],
  });
  await startSibling();
});

after(async () => {
  await browser?.close();
  sibling?.close();
  await server?.stop();
});

// A fresh context signed in on the console's origin (through the token
// sign-in page once per origin, then by its saved state).
async function adminPage(origin) {
  const p = await newPage(browser, { viewport: { width: 1100, height: 800 }, storageState: signedIn[origin] });
  if (!signedIn[origin]) {
    await p.page.goto(origin + '/admin/');
    await p.page.locator('input[type=password]').fill(adminToken);
    await p.page.getByRole('button', { name: '登录' }).click();
    await p.page.locator('.shell').waitFor();
    signedIn[origin] = await p.context.storageState();
  }
  return p;
}

// Nothing the pages asked for became a key.
async function noKeyStolen() {
  assert.deepEqual((await keyNames()).filter((n) => n.startsWith('stolen')), []);
}

test('an uploaded page at /raw/ and /i/?play=1 renders, and its script does not run', async () => {
  const id = await uploadAnonymously('attack.html', uploadedPage, 'text/html');
  for (const [path, picture] of [[`/raw/${id}`, 'uploaded-raw'], [`/i/${id}?play=1`, 'uploaded-play']]) {
    const { context, page, problems } = await adminPage(loopback);
    const answer = await page.goto(loopback + path);
    assert.equal(answer.status(), 200, path);
    assert.equal(answer.headers()['content-type'], 'text/html', path);
    assert.equal(await page.locator('#title').textContent(), 'A page anyone uploaded', path);
    assert.equal(await page.title(), 'Uploaded page', path);
    // The module script would have marked the page before its first fetch.
    assert.equal(await page.locator('html').getAttribute('data-ran'), null, path);
    assert.equal(await page.locator('#admin').textContent(), 'not run', path);
    await shot(page, picture);
    assert.deepEqual(problems, [], path);
    await context.close();
  }
  await noKeyStolen();
});

test("a site's own scripts run, apart from the administrator, on /sites/ and on the site's host name", async () => {
  const site = await publishSite('Team site', siteFiles);
  const host = `http://st-${site.slice(3)}.${domain}:${port}/`;
  for (const [origin, url] of [[loopback, `${loopback}/sites/${site}/`], [named, host]]) {
    const { context, page, problems } = await adminPage(origin);
    const answer = await page.goto(url);
    assert.equal(answer.status(), 200, url);
    await page.locator('body[data-done="1"]').waitFor();
    assert.equal(await page.locator('h1').textContent(), 'Team site', url);
    assert.equal(await page.locator('#module').textContent(), 'module ran', url);
    assert.equal(await page.locator('#data').textContent(), 'data of the site', url);
    // The browser had no cookie to send and no answer to show.
    assert.equal(await page.locator('#admin').textContent(), 'json blocked, text blocked, opaque 0, read blocked', url);
    await shot(page, url === host ? 'site-host' : 'site-path');
    assert.deepEqual(problems, [], url);
    await noKeyStolen();
    await context.close();
  }
});

test('a page of another port posts a form and fetches with the cookie, and is refused', async () => {
  const siblingOrigin = `http://127.0.0.1:${sibling.address().port}`;
  const { context, page } = await adminPage(loopback);
  // The form's answer is the page the browser lands on.
  await page.goto(siblingOrigin + '/form');
  await page.waitForURL(loopback + '/api/admin/api-keys');
  const refused = JSON.parse(await page.locator('body').textContent());
  assert.equal(refused.code, 'FORBIDDEN');
  assert.equal(refused.error, 'Admin changes must come from the console\'s own origin');
  await page.goto(siblingOrigin + '/fetch');
  await page.locator('body[data-done="1"]').waitFor();
  // The JSON fetch never leaves the browser (its preflight gives no
  // credentials); the others reach the server and are refused there.
  assert.equal(await page.locator('#admin').textContent(), 'json blocked, text blocked, opaque 0, read blocked');
  await noKeyStolen();
  await context.close();
});

test('the console changes keys on both of its origins, by the requests it always sends', async () => {
  for (const origin of [loopback, named]) {
    const { context, page, problems } = await adminPage(origin);
    await page.goto(origin + '/admin/#/keys');
    await page.locator('.resource[data-kind="keys"]').waitFor();
    // The console's own way: JSON on every method, the session cookie.
    const [created, removed] = await page.evaluate(async (name) => {
      const call = (method, path, body) => fetch(path, {
        method, credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body,
      });
      const made = await call('POST', '/api/admin/api-keys', JSON.stringify({ name }));
      const key = await made.json();
      const gone = await call('DELETE', '/api/admin/api-keys/' + encodeURIComponent(key.apiKey.id));
      return [made.status, gone.status];
    }, 'console ' + origin);
    assert.deepEqual([created, removed], [201, 200], origin);
    assert.deepEqual(problems, [], origin);
    await context.close();
  }
  assert.deepEqual((await keyNames()).filter((n) => n.startsWith('console')), []);
});
