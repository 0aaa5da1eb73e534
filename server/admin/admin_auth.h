// Administrator sign-in and sessions.
//
// An administrator is someone with an administrator address (configured in
// LUMBRA_ADMIN_EMAILS or the saved mail settings, or, only while none is
// configured, the one address stored by first-run setup) or with the
// administrator token. They prove it with a six-digit code mailed to the
// address, or with the token itself, and get the session cookie
// "lumbra_admin": the address and the expiry second, signed with the
// administrator token. The server keeps no session list, so a new token,
// or an address taken out of the configuration, ends every session of it
// at once.
//
// The cookie is SameSite=Strict, which keeps other sites out but not pages
// of the same site: another port of this host, or a site host under the
// site domain. So a change made under the cookie (anything but GET and
// HEAD through requireAdmin) must come from this server's own origin and
// carry JSON; the token in Authorization is not a browser's and is taken
// as it is.
//
// Pending codes live in admin_login_codes as HMACs under the token, one per
// address; the setup address in the single row of admin_bootstrap. Code
// requests are rationed like account codes, in account_mail_limits: a
// resend gap and hourly windows per address and per client, kept for
// every address asked about, so that an administrator's address answers
// exactly as any other does.
//
// Threads: any request thread; a code request decides in one transaction,
// every other state change is one statement on the single database
// connection, and session checks read no shared memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "lib/core/result.h"
#include "lib/sql/sqlite.h"

namespace lumbra {

// Fixed purpose labels of the code hash and the session signature; each
// differs from every other label used with the administrator token.
inline constexpr std::string_view adminCodeLabel = "lumbra-admin-login-code-v1";
inline constexpr std::string_view adminSessionLabel = "lumbra-admin-session-v1";

inline constexpr std::string_view adminCookieName = "lumbra_admin";
inline constexpr int64_t adminCodeResendGap = 60;
inline constexpr int64_t adminCodeMaxTries = 5;
inline constexpr size_t adminEmailMaxBytes = 254;

// The lifetimes in force: the configured ones, or their defaults (10
// minutes, 14 days) when a configuration leaves them unset.
std::chrono::nanoseconds adminCodeTTL(std::chrono::nanoseconds configured);
std::chrono::nanoseconds adminSessionTTL(std::chrono::nanoseconds configured);

// The sign-in codes' and the first-run address's tables
// (admin_schema.cpp): their part of the first schema migration.
Result<void> createAdminSchema(sql::Executor& db);

}  // namespace lumbra
