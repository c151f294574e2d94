#include "commands/upload_control.h"

#include <array>
#include <string>

#include "commands/args.h"
#include "db/uploads.h"
#include "upload/progress.h"
#include "upload/registry.h"

namespace arv::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The run itself records the pause when it ends.
Result<ordered_json> pause_upload(AppHandle&, const json&, std::string_view) {
  return null_answer(upload::pause_active_upload());
}

// Stored statuses that a cancel may still close; the others are left as they are.
bool cancellable(std::string_view status) {
  static constexpr std::array<std::string_view, 5> kStatuses = {"interrupted", "partial", "paused",
                                                                "closed", "failed"};
  return std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
}

Result<ordered_json> cancel_upload(AppHandle&, const json& args, std::string_view name) {
  auto session_id = arg<std::string>(args, name, "sessionId");
  if (!session_id) return fail(session_id.error());
  auto running = upload::cancel_active_upload(*session_id);
  if (!running) return fail(running.error());
  if (*running) return ordered_json(nullptr);  // the run records the cancel when it ends

  // Sessions left "uploading" by no run are repaired first, so that such a session can be
  // cancelled too.
  auto keep = upload::active_upload_session_id();
  if (auto repaired = db::reconcile_orphan_uploads(std::move(keep)); !repaired)
    return fail(repaired.error());
  auto session = db::get_upload_session(*session_id);
  if (!session) return fail(session.error());
  if (!*session) return fail("UPLOAD_NOT_FOUND");
  if (cancellable((*session)->status)) {
    if (auto marked = db::mark_session_cancelled(*session_id); !marked) return fail(marked.error());
  }
  return ordered_json(nullptr);
}

Result<ordered_json> current_upload(AppHandle&, const json&, std::string_view) {
  auto running = upload::active_upload_session_id();
  if (!running) return ordered_json(nullptr);
  auto last = upload::last_upload_progress();
  if (!last || last->session_id != *running) return ordered_json(nullptr);
  return upload::to_json(*last);
}

constexpr Command kCommands[] = {
    {"pause_upload", pause_upload, nullptr},
    {"cancel_upload", cancel_upload, nullptr},
    {"current_upload", current_upload, nullptr},
};

}  // namespace

std::span<const Command> upload_control_commands() {
  return kCommands;
}

}  // namespace arv::commands
