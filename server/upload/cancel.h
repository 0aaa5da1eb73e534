// Cancellation and release of uploads.
//
// A sender abandons an unfinished upload with DELETE of its session: the
// row becomes "cancelled" (a tombstone that every upload route answers
// 410) and everything the upload holds in storage is freed at once.
//
// Uploads::releaseUploadResources is the one operation that frees what an
// upload holds in storage: live part objects, an open provider multipart
// upload, the stored object, the sequential staging file, its thumbnail,
// and the rows of its parts and of its saved whole-file digest; the row
// then records when its bytes were released (files.released_at). Besides the cancellation,
// the hourly cleanup, the administrator's file deletion and the end of the
// download that consumed a burn-after-reading file (Uploads::releaseConsumed)
// call it. A local store's removals are on disk when it returns, so a power
// cut after a cancel's answer brings nothing back. Every
// step is repeatable (stores treat missing objects and unknown provider
// uploads as gone, absent rows delete to nothing), so a release that
// failed is finished by running it again. It takes no lock of its own:
// callers hold the file's "task" lock exclusively around it, and each
// decides the fate of the files row itself.
#pragma once
