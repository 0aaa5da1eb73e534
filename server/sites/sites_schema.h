// The schema part of this folder, which the migrations of server/schema.cpp
// run.
#pragma once

#include "lib/core/result.h"
#include "lib/sql/sqlite.h"

namespace lumbra {

// The sites' tables (sites_schema.cpp): their part of the first schema
// migration. A file that a site holds cannot be deleted before the site
// (site_files refers to it); deleting a site deletes its rows.
Result<void> createSitesSchema(sql::Executor& db);

}  // namespace lumbra
