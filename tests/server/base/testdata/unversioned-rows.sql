PRAGMA foreign_keys=ON;
BEGIN;
INSERT INTO api_keys (id, name, key_prefix, key_hash, status, created_at, last_used_at) VALUES
  ('key_plain', 'plain', 'lmk_aaaaaaaa', 'hash-plain', 'active', '2026-01-01T00:00:00Z', '2026-01-05T00:00:00Z'),
  ('key_owned', 'owned', 'lmk_bbbbbbbb', 'hash-owned', 'active', '2026-01-01T00:00:00Z', NULL),
  ('key_gone', 'revoked', 'lmk_cccccccc', 'hash-gone', 'revoked', '2026-01-01T00:00:00Z', NULL);
INSERT INTO accounts VALUES ('acc_1', 'owner@example.com', '2026-01-01T00:00:00Z'),
  ('acc_2', 'other@example.com', '2026-01-02T00:00:00Z');
INSERT INTO account_api_keys VALUES ('key_owned', 'acc_1');
INSERT INTO account_codes VALUES ('new@example.com', 'code-hash', 1767225600, 1, 1767225000);
INSERT INTO account_sessions VALUES ('session-hash', 'acc_1', 1767225600);
INSERT INTO account_mail_limits VALUES ('account:acc_1', 1767225000, 2);
INSERT INTO account_login_activity VALUES ('acc_1', '2026-01-03T00:00:00Z');
INSERT INTO admin_login_codes VALUES ('admin@example.com', 'admin-code-hash', '2026-01-01T00:10:00Z', 0, '2026-01-01T00:00:00Z');
INSERT INTO admin_bootstrap VALUES (1, 'admin@example.com', '2026-01-01T00:00:00Z');
INSERT INTO queues (id, name, owner_id, mode, retention, lease_seconds, max_bytes, status, created_at) VALUES
  ('q_inbox', 'inbox', 'account:acc_1', 'work', 86400, 60, 1000000, 'active', '2026-01-01T00:00:00Z');
INSERT INTO queue_keys VALUES
  ('qk_prod', 'q_inbox', 'producer', 'producer', 'hash-qprod', 'qk_pppp', 'active', '2026-01-01T00:00:00Z'),
  ('qk_cons', 'q_inbox', 'consumer', 'consumer', 'hash-qcons', 'qk_cccc', 'active', '2026-01-01T00:00:00Z');
INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, api_key_id, created_at,
  completed_at, expires_at, max_downloads, download_count, burn_after_read, burn_consumed_at, etag, storage_profile,
  provider_upload_id, upload_mode, upload_expires_at, upload_token_hash, upload_offset, checksum, password_hash,
  client_encryption, queue_id, queue_producer_id) VALUES
  ('f_done', 'report.pdf', 'application/pdf', 1234, 1234, 'done', 'objects/f_done', 'key_plain', '2026-01-02T00:00:00Z',
   '2026-01-02T00:00:05Z', '2026-02-02T00:00:00Z', 5, 2, 0, NULL, 'etag-done', 'local', NULL, 'single', NULL, NULL, 0,
   'sha256 AAAA', 'pbkdf2$secret', NULL, NULL, NULL),
  ('f_owned', 'photo.png', 'image/png', 2048, 2048, 'done', 'objects/f_owned', 'key_owned', '2026-01-03T00:00:00Z',
   '2026-01-03T00:00:02Z', NULL, NULL, 0, 1, NULL, 'etag-owned', 'local', NULL, 'multipart', NULL, NULL, 0,
   NULL, NULL, 'age', NULL, NULL),
  ('f_parts', 'big.bin', 'application/octet-stream', 0, 20000, 'preparing', 'objects/f_parts', 'key_plain',
   '2026-01-04T00:00:00Z', NULL, NULL, NULL, 0, 0, NULL, NULL, 'local', 'up-1', 'multipart', '2026-01-05T00:00:00Z',
   'token-hash', 0, NULL, NULL, NULL, NULL, NULL),
  ('f_live', 'stream.log', 'text/plain', 0, 9000, 'preparing', 'objects/f_live', NULL, '2026-01-04T01:00:00Z', NULL,
   NULL, NULL, 0, 0, NULL, NULL, 'local', NULL, 'sequential', '2026-01-05T01:00:00Z', 'token-hash-2', 4096, NULL, NULL,
   NULL, NULL, NULL),
  ('f_queued', 'job.json', 'application/json', 10, 10, 'done', 'objects/f_queued', NULL, '2026-01-05T00:00:00Z',
   '2026-01-05T00:00:01Z', NULL, NULL, 0, 0, NULL, 'etag-q', 'local', NULL, 'single', NULL, NULL, 0, NULL, NULL, NULL,
   'q_inbox', 'qk_prod'),
  ('f_acked', 'old-job.json', 'application/json', 12, 12, 'done', 'objects/f_acked', NULL, '2026-01-04T12:00:00Z',
   '2026-01-04T12:00:01Z', NULL, NULL, 0, 0, NULL, 'etag-a', 'local', NULL, 'single', NULL, NULL, 0, NULL, NULL, NULL,
   'q_inbox', 'qk_prod'),
  ('f_site', 'index.html', 'text/html', 42, 42, 'done', 'objects/f_site', NULL, '2026-01-06T00:00:00Z',
   '2026-01-06T00:00:01Z', NULL, NULL, 0, 0, NULL, 'etag-s', 'local', NULL, 'single', NULL, NULL, 0, NULL, NULL, NULL,
   NULL, NULL),
  ('f_gone', 'x.txt', 'text/plain', 1, 1, 'cancelled', 'objects/f_gone', 'key_plain', '2026-01-06T00:00:00Z', NULL,
   NULL, NULL, 0, 0, NULL, NULL, 'local', NULL, 'single', NULL, NULL, 0, NULL, NULL, NULL, NULL, NULL);
INSERT INTO upload_parts VALUES ('f_parts', 1, 10000, 10000, 'etag-p1', 'parts/f_parts/00001', '2026-01-04T00:01:00Z', 'sha256 P1'),
  ('f_parts', 2, 10000, 0, NULL, 'parts/f_parts/00002', NULL, NULL);
INSERT INTO multipart_verification VALUES ('f_parts', 'etag-p1', 'sha256 ALL', 10000, X'0102030405');
INSERT INTO live_uploads VALUES ('f_live', 'sha256 LIVE', 4096, '', 0, 1);
INSERT INTO queue_jobs (file_id, queue_id, state, lease_owner, receipt_hash, lease_until, acked_at) VALUES
  ('f_queued', 'q_inbox', 'leased', 'consumer-1', 'receipt-hash', 1767226000, NULL),
  ('f_acked', 'q_inbox', 'acked', NULL, NULL, NULL, '2026-01-04T13:00:00Z');
INSERT INTO queue_acks VALUES ('f_acked', 'consumer-1', '2026-01-04T13:00:00Z');
INSERT INTO queue_reservations VALUES ('pending-file', 'q_inbox', 300, 1767225000);
INSERT INTO sites VALUES ('s_1', 'site-token-hash', 'docs', 'index.html', 'done', 1, 42, 'key_plain',
  '2026-01-06T00:00:00Z', '2026-01-06T00:00:02Z', NULL);
INSERT INTO site_manifest VALUES ('s_1', 'index.html', 42, 'text/html');
INSERT INTO site_files VALUES ('s_1', 'index.html', 'f_site');
INSERT INTO file_download_sessions VALUES ('download-token-hash', 'f_done', 1767226000);
INSERT INTO file_password_attempts VALUES ('f_done', 'client-hash', 1767225000, 2);
INSERT INTO chat_model_usage VALUES ('account:acc_1', 1767225000, 3);
INSERT INTO command_notifications VALUES ('n_1', 'key:key_plain', 'req-hash', 'owner@example.com', 'Done', 'It is done',
  'pending', 1, 1767225000, 1767225300, 0);
INSERT INTO mail_relay_requests VALUES ('inst_1', 'req-1', 'payload-hash', 'sent', 1767225000, 0);
INSERT INTO registered_instances VALUES ('inst_1', 'acc_1', 'home', 'https://files.example.com', 'instance-key-hash',
  'active', '2026-01-01T00:00:00Z', '2026-01-02T00:00:00Z', '2026-01-03T00:00:00Z');
INSERT INTO upload_idempotency VALUES ('key:key_plain', 'idem-hash', 'request-hash', 'f_done', '{"id":"f_done"}', 1767225000);
INSERT INTO download_traffic (file_id, storage_profile, mode, bytes, estimated, status, created_at) VALUES
  ('f_done', 'local', 'proxy', 1234, 0, 'complete', '2026-01-02T01:00:00Z'),
  ('f_owned', 'local', 'proxy', 100, 1, 'partial', '2026-01-03T01:00:00Z');
INSERT INTO sharing_policy VALUES (1, 24, 168);
INSERT INTO share_subscriptions VALUES ('f_owned', 'account:acc_1', 'owner@example.com', 1, 0);
INSERT INTO share_events VALUES ('f_owned', 'upload', '2026-01-03T00:00:03Z');
UPDATE files SET status = 'done', completed_at = '2026-01-04T02:00:00Z', size = 9000 WHERE id = 'f_live';
COMMIT;
