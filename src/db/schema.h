// Schema of the local database (versions 1 to 4) and the forward-only migration that brings any
// file to the newest version. Used by init_database before the connection is shared.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/sqlite.h"
#include "support/result.h"

namespace arv::db {

inline constexpr std::int64_t kSchemaVersion = 4;

// Asks for the write-ahead journal (the connection remembers whether the file system gave it; a
// warning is logged when not), runs the version-1 script (busy time-out, tables, the settings
// row), then versions 2, 3 and 4, each in its own transaction and only when `schema_version`
// does not record it yet.
Status migrate(Connection& conn);

// True when `table` has a column named exactly `column`. `table` must be a plain identifier: it is
// placed in the PRAGMA text, which takes no parameters.
Result<bool> column_exists(Connection& conn, std::string_view table, std::string_view column);

// True when `schema_version` records `version`.
Result<bool> schema_version_applied(Connection& conn, std::int64_t version);

}  // namespace arv::db
