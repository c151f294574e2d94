#include "db/uploads.h"

#include "db/database.h"
#include "support/time.h"

namespace arv::db {

Result<std::uint64_t> reconcile_orphan_uploads(std::optional<std::string> keep_id) {
  // No session id is empty, so binding "" keeps nothing.
  const std::string keep = keep_id.value_or(std::string());
  return with_connection([&](Connection& conn) -> Result<std::uint64_t> {
    auto files = conn.execute(
        "UPDATE upload_files SET status = 'pending'\n"
        "WHERE status = 'uploading'\n"
        "AND session_id IN (SELECT id FROM upload_sessions WHERE status = 'uploading' AND id <> "
        "?1)",
        keep);
    if (!files) return fail(files.error());
    auto sessions = conn.execute(
        "UPDATE upload_sessions SET status = 'interrupted', updated_at = ?2\n"
        "WHERE status = 'uploading' AND id <> ?1",
        keep, now_rfc3339());
    if (!sessions) return fail(sessions.error());
    return static_cast<std::uint64_t>(*sessions);
  });
}

}  // namespace arv::db
