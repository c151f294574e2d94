#include "upload/outcome.h"

#include <fmt/format.h>

#include "db/uploads.h"

namespace arv::upload {

using Kind = UploadSessionOutcome::Kind;

std::string_view outcome_session_status(const UploadSessionOutcome& outcome) {
  switch (outcome.kind) {
    case Kind::Completed:
      return "completed";
    case Kind::Partial:
      return "partial";
    case Kind::Failed:
      return "failed";
    case Kind::Paused:
      return "paused";
    case Kind::Cancelled:
      return "cancelled";
    case Kind::Closed:
      return "closed";
    case Kind::Interrupted:
    case Kind::Auth:
    case Kind::Store:
      break;
  }
  return "interrupted";
}

std::optional<std::string> outcome_error_code(const UploadSessionOutcome& outcome) {
  switch (outcome.kind) {
    case Kind::Interrupted:
      return fmt::format("UPLOAD_INTERRUPTED:{}", outcome.payload);
    case Kind::Closed:
      return fmt::format("UPLOAD_SESSION_CLOSED:{}", outcome.payload);
    case Kind::Auth:
      return outcome.payload;
    case Kind::Store:
      return fmt::format("UPLOAD_STORE_ERROR:{}", outcome.payload);
    case Kind::Completed:
    case Kind::Partial:
    case Kind::Failed:
    case Kind::Paused:
    case Kind::Cancelled:
      break;
  }
  return std::nullopt;
}

Status finalize_upload_session(std::string_view session_id, const UploadSessionOutcome& outcome) {
  return db::finalize_upload_session(session_id, outcome_session_status(outcome),
                                     outcome_error_code(outcome));
}

Status set_session_outcome(std::string_view session_id, const UploadSessionOutcome& outcome) {
  return db::set_session_outcome(session_id, outcome_session_status(outcome),
                                 outcome_error_code(outcome));
}

}  // namespace arv::upload
