// A resumable-upload client of the IETF drafts that nobody here wrote
// (tus-js-client, in node) on the sequential road, as the upload documents'
// section for such clients tells it: the session made by a prepare, its
// upload URL given to the client, the Upload-Token on every request, the
// content type the road takes, and for a source of unknown length the
// completion the client does not send. Every published file is read back
// byte for byte.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { PassThrough, Readable } from 'node:stream';
import { callJSON, startServer } from './support.mjs';

const require = createRequire(path.join(process.env.LUMBRA_BROWSER_MODULES, 'driver.cjs'));
const tus = require('tus-js-client');

const adminToken = 'clients-admin-token-0123456789abcdef';
// The server's append limit, and a client chunk below it: a file of a few
// chunks takes several appends.
const appendLimit = 256 * 1024;
const chunkSize = 200 * 1024;

let server, origin;

before(async () => {
  server = await startServer({
    name: 'clients',
    adminToken,
    env: { LUMBRA_MAX_APPEND_SIZE: String(appendLimit) },
  });
  origin = server.origin;
});

after(async () => {
  await server?.stop();
});

// Bytes that differ from place to place, so that a part in the wrong place
// changes the file.
function pattern(n, seed) {
  const out = Buffer.alloc(n);
  let x = seed * 2654435761 >>> 0;
  for (let i = 0; i < n; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}

function sequential(filename, size) {
  return callJSON(origin, 'POST', '/api/upload/prepare',
    size === undefined ? { filename, mode: 'sequential', deferLength: true } : { filename, size, mode: 'sequential' });
}

// Runs one upload of the client to its end: the error it reports, or null.
function run(options) {
  return new Promise((resolve) => {
    const upload = new tus.Upload(options.source, {
      uploadUrl: options.uploadUrl,
      protocol: options.protocol,
      chunkSize,
      headers: options.headers,
      uploadLengthDeferred: options.deferred ?? false,
      retryDelays: null,
      storeFingerprintForResuming: false,
      // A client that never marks an append as its last.
      onBeforeRequest: options.unmarked
        ? (req) => { if (req.getMethod() === 'PATCH') req.setHeader('Upload-Complete', '?0'); }
        : undefined,
      onSuccess: () => resolve(null),
      onError: (err) => resolve(err),
    });
    upload.start();
  });
}

async function expectPublished(id, bytes) {
  const r = await fetch(`${origin}/d/${id}`);
  assert.equal(r.status, 200, `download of ${id}`);
  const got = Buffer.from(await r.arrayBuffer());
  assert.equal(got.length, bytes.length);
  assert.ok(got.equals(bytes), 'the published bytes are the ones sent');
}

test('each draft protocol uploads a file of known length that is published by its last append', async () => {
  const cases = [
    { protocol: 'ietf-draft-05', headers: {} },
    // This draft's client names no content type: the one the road takes is
    // set among the client's headers, as the documents say.
    { protocol: 'ietf-draft-03', headers: { 'Content-Type': 'application/partial-upload' } },
  ];
  let seed = 1;
  for (const c of cases) {
    const bytes = pattern(3 * chunkSize + 1234, seed++);
    const prep = await sequential(`${c.protocol}.bin`, bytes.length);
    const err = await run({
      source: bytes,
      uploadUrl: prep.uploadUrl,
      protocol: c.protocol,
      headers: { 'Upload-Token': prep.uploadToken, ...c.headers },
    });
    assert.equal(err, null, `${c.protocol}: ${err}`);
    await expectPublished(prep.id, bytes);
  }
});

test('without the content type the draft-03 client is refused at its first append and nothing is taken', async () => {
  const bytes = pattern(chunkSize, 7);
  const prep = await sequential('no-type.bin', bytes.length);
  const err = await run({
    source: bytes,
    uploadUrl: prep.uploadUrl,
    protocol: 'ietf-draft-03',
    headers: { 'Upload-Token': prep.uploadToken },
  });
  assert.ok(err, 'the client reports the refusal');
  assert.equal(err.originalResponse?.getStatus(), 415, String(err));
  const head = await fetch(prep.uploadUrl, { method: 'HEAD' });
  assert.equal(head.headers.get('upload-offset'), '0');
});

test('a stream of unknown length is published by the append the client marks as its last', async () => {
  // A stream that gives its bytes in pieces of its own, its length told
  // nowhere, and ends some time after its last byte: the client tells the
  // length and the end in an append of its own.
  const bytes = pattern(2 * chunkSize + 4321, 9);
  const prep = await sequential('stream.bin');
  const stream = new PassThrough();
  stream.write(bytes.subarray(0, 70000));
  stream.write(bytes.subarray(70000, 300000));
  stream.write(bytes.subarray(300000));
  setTimeout(() => stream.end(), 200);
  const err = await run({
    source: stream,
    uploadUrl: prep.uploadUrl,
    protocol: 'ietf-draft-05',
    headers: { 'Upload-Token': prep.uploadToken },
    deferred: true,
  });
  assert.equal(err, null, String(err));
  await expectPublished(prep.id, bytes);
});

test('a client that never marks its last append is published by the completion that follows it', async () => {
  // As a client of an earlier draft, or one that cannot tell which append
  // is its last, sends them: every append with Upload-Complete: ?0.
  const bytes = pattern(2 * chunkSize + 77, 11);
  const prep = await sequential('unmarked.bin');
  const err = await run({
    // Pieces no larger than a chunk: the client's stream reader takes what
    // a read gives.
    source: Readable.from([bytes.subarray(0, 150000), bytes.subarray(150000, 300000), bytes.subarray(300000)]),
    uploadUrl: prep.uploadUrl,
    protocol: 'ietf-draft-05',
    headers: { 'Upload-Token': prep.uploadToken },
    deferred: true,
    unmarked: true,
  });
  assert.equal(err, null, String(err));
  // The client reported success: every byte is there, and the file waits
  // for its completion.
  const waiting = await callJSON(origin, 'GET', `/api/upload/status/${prep.id}`);
  assert.equal(waiting.uploadOffset, bytes.length, JSON.stringify(waiting));
  assert.notEqual((await fetch(`${origin}/d/${prep.id}`)).status, 200, 'not published before its completion');
  const done = await callJSON(origin, 'POST', '/api/upload/complete', { id: prep.id }, { 'Upload-Token': prep.uploadToken });
  assert.equal(done.id, prep.id);
  await expectPublished(prep.id, bytes);
});
