/*
 * Reads and writes the pass context's server session id, and handles upload rows and asset
 * statuses. The session id is touched only under its poisonable lock. store_server_session_id
 * writes the database first and updates the context only when that write succeeds. Dropping a
 * credential clears the database row before the in-memory copy. The status helpers filter file
 * lists by the service's received statuses and keep list order.
 */
#include "upload/engine_context.h"

#include <algorithm>
#include <array>

namespace arv::upload {

std::optional<std::string> read_server_session_id(EngineContext& context) {
  auto id = context.server_session_id.lock();
  // A poisoned lock reads as no id, so callers treat the session as unknown.
  if (id.poisoned()) return std::nullopt;
  return *id;
}

bool server_session_known(EngineContext& context) {
  return read_server_session_id(context).has_value();
}

void remember_server_session_id(EngineContext& context, std::string server_session_id) {
  auto id = context.server_session_id.lock();
  // On a poisoned lock the write is skipped and the call reports nothing.
  if (!id.poisoned()) *id = std::move(server_session_id);
}

Result<void, UploadSessionOutcome> store_server_session_id(EngineContext& context,
                                                           std::string server_session_id) {
  if (auto stored = db::set_server_session_id(context.session_id, server_session_id); !stored)
    return fail(UploadSessionOutcome::store(std::move(stored.error())));
  remember_server_session_id(context, std::move(server_session_id));
  return {};
}

Result<void, UploadSessionOutcome> drop_file_credential(db::UploadFile& file) {
  if (auto cleared = db::clear_file_credential(file.id); !cleared)
    return fail(UploadSessionOutcome::store(std::move(cleared.error())));
  file.asset_id.reset();
  file.upload_url.reset();
  file.url_expires_at.reset();
  // Only "uploaded" is reset; a "failed" file, for example, stays "failed" with no asset.
  if (file.status == "uploaded") file.status = "pending";
  return {};
}

bool is_asset_received(std::string_view status) {
  static constexpr std::array<std::string_view, 6> kReceived = {
      "SCANNED", "UPLOADED", "ASSIGNED", "CONVERTED", "PROCESSING", "SCANNED_NO_QR"};
  return std::find(kReceived.begin(), kReceived.end(), status) != kReceived.end();
}

std::vector<std::string> collect_asset_ids(const std::vector<db::UploadFile>& files) {
  std::vector<std::string> ids;
  for (const auto& file : files)
    if (file.asset_id) ids.push_back(*file.asset_id);
  return ids;
}

std::vector<db::UploadFile> files_with_received_assets(
    const std::vector<db::UploadFile>& files, const std::map<std::string, std::string>& statuses) {
  std::vector<db::UploadFile> received;
  for (const auto& file : files) {
    if (!file.asset_id) continue;
    auto it = statuses.find(*file.asset_id);
    // A file whose asset is missing from the map counts as not received.
    if (it != statuses.end() && is_asset_received(it->second)) received.push_back(file);
  }
  return received;
}

}  // namespace arv::upload
