/*
 * Moves the stored recoverable sessions into a new list in input order, leaving out the running
 * session and any session whose stored organisation is neither empty nor byte-equal to `org_id`.
 */
#include "upload/recoverable.h"

#include <utility>

namespace arv::upload {

bool session_belongs_to_org(const db::UploadSession& session, std::string_view org_id) {
  return session.org_id.empty() || session.org_id == org_id;
}

std::vector<db::RecoverableUpload> filter_recoverable_sessions(
    std::vector<db::RecoverableUpload> entries, const std::optional<std::string>& running_id,
    std::string_view org_id) {
  std::vector<db::RecoverableUpload> kept;
  kept.reserve(entries.size());
  for (auto& entry : entries) {
    if (running_id && entry.session.id == *running_id) continue;
    if (!session_belongs_to_org(entry.session, org_id)) continue;
    kept.push_back(std::move(entry));
  }
  return kept;
}

}  // namespace arv::upload
