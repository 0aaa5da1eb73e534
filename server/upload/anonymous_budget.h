// The bytes anonymous senders may hold on this machine's disk.
//
// Nothing else bounds what a sender without an API key (and without a
// queue, whose quota bounds it) takes of the disk for as long as its files
// live: one address could fill it down to the free-space reserve, and then
// every other sender's upload is refused until those files expire. So an
// anonymous upload to a store on this machine's disk (BlobStore::DiskDir)
// records its sender's network (files.anonymous_client, clientNetwork) and
// holds, for as long as its row counts, what it declared: the larger of
// its declared and its received size, so a length told later holds what
// has arrived. A row counts while its session can still take bytes, while
// its published file has not expired, and while a site uses it; a
// cancelled, deleted or expired file gives its bytes back at once. The
// budgets are read from the rows, in the transaction that records new
// bytes, so they last across restarts, need no bookkeeping of their own,
// and two uploads deciding at once cannot both take the last room.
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
#include <string>

#include "lib/core/result.h"
#include "lib/sql/sqlite.h"
#include "server/base/jsonapi.h"
#include "server/base/refusal.h"

namespace lumbra {

// What the rows of anonymous uploads hold: the bytes declared by those of
// one network and by all of them, and of the latter the bytes already on
// the disk.
struct anonymousHoldings {
  int64_t clientHeld = 0;
  int64_t held = 0;
  int64_t written = 0;

  bool operator==(const anonymousHoldings&) const = default;
};

// The budgets as bytes; 0 for the default share (an eighth of the room for
// one network, half of it for all).
struct anonymousBudgets {
  int64_t perAddress = 0;
  int64_t total = 0;
};

// Which budget, if any, `incoming` more bytes of the network would pass.
enum class budgetVerdict { fits, addressFull, allFull };

// The decision on its numbers alone. room is the room above the reserve
// (spaceAboveReserve); when it is unknown (-1) a share cannot be measured
// and only fixed budgets apply.
budgetVerdict anonymousBudgetVerdict(const anonymousHoldings& h, int64_t incoming, int64_t room,
                                     const anonymousBudgets& budgets);

// What the rows of anonymous uploads hold at now (isoNow's form), and of
// them those of the network.
Result<anonymousHoldings> anonymousHoldingsOf(sql::Executor& db, const std::string& client, const std::string& now);

// The 507 of a budget used up: the disk has room, but not for more bytes
// of this network, or of anonymous senders at all. Retryable, as the files
// that hold the budget expire; an API key is not held to it.
Refusal anonymousBudgetRefusal(budgetVerdict why);

// An anonymous upload's claim on the budgets: its sender's network and the
// budgets as configured.
struct anonymousClaim {
  std::string client;
  anonymousBudgets budgets;
};

// In the transaction that records `incoming` more bytes of the claim's
// network, given the room the disk had for them: refused
// (anonymousBudgetRefusal) when they would pass a budget; a failed read is
// passed on.
Refusable<void> holdAnonymousBytes(sql::Executor& tx, const anonymousClaim& claim, int64_t incoming, int64_t room);

}  // namespace lumbra
