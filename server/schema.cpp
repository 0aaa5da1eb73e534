#include "server/schema.h"

#include <iterator>

#include "server/accounts/accounts_schema.h"
#include "server/admin/admin_schema.h"
#include "server/centre/centre_schema.h"
#include "server/chat/chat_schema.h"
#include "server/download/downloads_schema.h"
#include "server/mail/mail_schema.h"
#include "server/queues/queues_schema.h"
#include "server/sharing/sharing_schema.h"
#include "server/sites/sites_schema.h"
#include "server/upload/uploads_schema.h"

namespace lumbra {

// The first versioned schema is every domain's part, each creating only
// what is missing, so that the same steps bring any earlier layout, an
// empty file among them, to it. A part comes after every table that its
// keys, indexes and triggers name.
Result<void> migrateStorageSchema(sql::Executor& db) {
  using Part = Result<void> (*)(sql::Executor&);
  static constexpr Part parts[] = {
      createAccountsSchema,   // api_keys and accounts, which later parts refer to
      createAdminSchema,
      createUploadsSchema,    // files, which later parts refer to or watch
      createSitesSchema,
      createDownloadsSchema,
      createChatSchema,
      createQueuesSchema,
      createMailSchema,
      createCentreSchema,     // refers to accounts
      createSharingSchema,    // watches files, reads account_api_keys
  };
  for (Part part : parts) {
    if (auto r = part(db); !r) return r;
  }
  return ok();
}

namespace {

// The migrations, numbered from 1 without gaps. A released migration is
// never edited, since a database that has its number never runs it again:
// a change of the schema is a new migration at the end (and schemaVersion
// moves with it), its statements in the domains that they serve.
constexpr Migration migrations[] = {
    {1, migrateStorageSchema},
    {2, addSourceChecksumColumn},
    {3, addAnonymousClientColumn},
    {4, addAnonymousHoldings},
    {5, countStoredBlocks},
};
static_assert(static_cast<int64_t>(std::size(migrations)) == schemaVersion &&
              migrations[std::size(migrations) - 1].version == schemaVersion);

}  // namespace

Result<std::shared_ptr<DB>> openDB(const std::string& path, const std::string& objectsDir) {
  return openDatabase(path, migrations, objectsDir);
}

}  // namespace lumbra
