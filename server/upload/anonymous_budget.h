// The bytes anonymous senders may hold on this machine's disk.
//
// Nothing else bounds what a sender without an API key (and without a
// queue, whose quota bounds it) takes of the disk for as long as its files
// live: one address could fill it down to the free-space reserve, and then
// every other sender's upload is refused until those files expire. So an
// anonymous upload to a store on this machine's disk (BlobStore::DiskDir)
// records its sender's network (files.anonymous_client, clientNetwork) and
// holds, for as long as its bytes are there, what it declared: the larger
// of its declared and its received size, so a length told later holds
// what has arrived, and a published file the thumbnail its client stored
// too (Uploads::storeClientThumbnail), each stored file in whole blocks of
// the disk (storedBlock), so that many tiny files hold what they take. A
// row holds while it is a session or a published file (a site's files
// among them) whose bytes are there; a cancelled or retired session, a
// deleted file and a burnt one whose bytes were released once its one
// download ended (files.released_at) have given their bytes back. A file whose link or session
// has expired still holds them until they are removed: the hourly cleanup
// removes them, and so does an anonymous upload that finds a budget short
// (Uploads::freeAnonymousRoom), so that a file that expires gives its
// bytes back as soon as someone needs them, never before they are gone.
//
// A declaration is a promise of bytes, not bytes: a session holds its
// declared size only while bytes come at a real rate. Its prepare holds
// it for Config::AnonymousIdleHold (files.anonymous_hold_until); from then
// on only bytes move that time on, a second for every holdCreditBytes
// received, credited to the millisecond so that small bodies add up (a
// new request earns nothing of its own), never further than the idle
// hold from now. So a session must
// bring holdCreditBytes a second on average over any stretch longer than
// the idle hold: one that sends a byte now and then lapses one idle hold
// after its last real bytes, and holds what it has written. A lapsed
// declaration whose room another upload took (freeAnonymousRoom) is held
// again by its next body, against the budgets before a byte of it is
// read, and from then on by that body's bytes.
// One network may keep at most Config::AnonymousSessions sessions open.
//
// The budgets are read from running totals per network and for all
// anonymous senders (anonymous_holdings, schema migration 4), which
// triggers keep in step with every change of a row in the statement's own
// transaction: so they last across restarts, cost one look however many
// rows there are, and the transaction that records new bytes decides, so
// two uploads deciding at once cannot both take the last room.
//
// The budgets are shares of the room anonymous senders would have if they
// held nothing: the room above the reserve now plus the bytes their rows
// have already written (declared bytes not yet written are still free
// space, and counting them there too would let declarations outgrow the
// share); anonymous bytes written do not shrink it, everyone else's do.
// One network may hold an eighth of it, all anonymous senders together
// half. Measured so, the shares follow the disk: with 256 MiB above the
// reserve an address holds up to 32 MiB, four addresses hold as much each,
// and key holders keep at least the other half, on a small disk as on a
// large one. An operator may give either budget as a fixed number of
// bytes instead (Config::AnonymousAddressBudget, AnonymousTotalBudget).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "lib/core/result.h"
#include "lib/core/timeutil.h"
#include "lib/http/http.h"
#include "lib/sql/sqlite.h"
#include "server/base/jsonapi.h"
#include "server/base/refusal.h"
#include "server/storage/storage.h"
#include "server/upload/session_bodies.h"

namespace lumbra {

// What the rows of anonymous uploads hold: the bytes declared by those of
// one network and by all of them, and of the latter the bytes already on
// the disk; the network's open sessions.
struct anonymousHoldings {
  int64_t clientHeld = 0;
  int64_t held = 0;
  int64_t written = 0;
  int64_t clientSessions = 0;

  bool operator==(const anonymousHoldings&) const = default;
};

// The budgets as bytes; 0 for the default share (an eighth of the room for
// one network, half of it for all). sessions: the open sessions one network
// may keep (0: anonymousSessionsDefault).
struct anonymousBudgets {
  int64_t perAddress = 0;
  int64_t total = 0;
  int64_t sessions = 0;
};

inline constexpr int64_t anonymousSessionsDefault = 16;

// The bytes that move a declaration's hold on by a second: a session holds
// while it brings 64 KiB a second on average (an honest slow upload of a
// MiB every 5 s brings three times that).
inline constexpr int64_t holdCreditBytes = int64_t{64} << 10;

// Which budget, if any, `incoming` more bytes of the network would pass.
enum class budgetVerdict { fits, addressFull, allFull };

// The decision on its numbers alone. room is the room above the reserve
// (spaceAboveReserve); when it is unknown (-1) a share cannot be measured
// and only fixed budgets apply.
budgetVerdict anonymousBudgetVerdict(const anonymousHoldings& h, int64_t incoming, int64_t room,
                                     const anonymousBudgets& budgets);

// Whether the network may open one more session.
bool anonymousSessionFits(const anonymousHoldings& h, const anonymousBudgets& budgets);

// What the rows of anonymous uploads hold, and of them those of the
// network: two rows of the running totals.
Result<anonymousHoldings> anonymousHoldingsOf(sql::Executor& db, const std::string& client);

// The 507 of a budget used up: the disk has room, but not for more bytes
// of this network, or of anonymous senders at all. Retryable, as the files
// that hold the budget expire; an API key is not held to it.
Refusal anonymousBudgetRefusal(budgetVerdict why);

// The 429 of a network that keeps as many sessions open as it may:
// retryable once one of them is completed, cancelled or expired.
Refusal anonymousSessionsRefusal();

// An anonymous upload's claim on the budgets: its sender's network and the
// budgets as configured.
struct anonymousClaim {
  std::string client;
  anonymousBudgets budgets;
};

// In the transaction that records `incoming` more bytes of the claim's
// network (and, with opensSession, a new session of it), given the room
// the disk had for them: refused (anonymousSessionsRefusal,
// anonymousBudgetRefusal) when they would pass a bound; a failed read is
// passed on.
Refusable<void> holdAnonymousBytes(sql::Executor& tx, const anonymousClaim& claim, int64_t incoming, int64_t room,
                                   bool opensSession = false);

// A session's request body as a blob source that ends, failing with
// errUploadGone, once the session takes no more bytes: at most every
// second, and every 4 MiB, and once more at the body's end, it asks
// stillOpen, which is given the bytes received and not yet credited to
// the session's hold and takes off those it credits; so a body still
// streaming into a session that a look finds closed writes no more than
// that to the disk. With its register entry (sessionBodies) it ends at
// once when its session is ended, and so does a wait of its for bytes.
class sessionBody : public BlobReader {
 public:
  sessionBody(http::Body& body, std::function<bool(int64_t& uncredited)> stillOpen,
              std::unique_ptr<sessionBodies::entry> entry = nullptr);
  ~sessionBody() override;
  sessionBody(sessionBody&&) = default;
  Result<size_t> read(std::span<char> buf) override;

 private:
  bool ask();
  bool ended() const { return entry_ && entry_->ended().done(); }

  http::Body& body_;
  std::function<bool(int64_t&)> stillOpen_;
  std::unique_ptr<sessionBodies::entry> entry_;
  timeutil::Instant asked_ = timeutil::now();
  int64_t sinceAsked_ = 0;
  int64_t uncredited_ = 0;
  bool askedAtEnd_ = false;
};

}  // namespace lumbra
