/*
 * Maps an UploadSessionOutcome to the status text and optional error code stored with a session,
 * renders it for logs, reads the rate-limit wait out of an interruption reason, and picks one of
 * two outcomes from the same pass. Both stored writes derive their status and code from the same
 * two functions, so either write stores the same pair for a given outcome. merge_step_errors
 * relies on parse_rate_limited_secs to compare two ordinary interruptions.
 */
#include "upload/outcome.h"

#include <fmt/format.h>

#include "db/uploads.h"
#include "support/json.h"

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
    // Interrupted, Auth and Store fall through to the closing return, so all three are stored as
    // "interrupted". A Kind value outside the enumerators also ends up there.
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
      // The Auth code is stored bare, with no prefix, unlike the other three kinds that carry a
      // payload.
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

namespace {

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Completed:
      return "Completed";
    case Kind::Partial:
      return "Partial";
    case Kind::Failed:
      return "Failed";
    case Kind::Paused:
      return "Paused";
    case Kind::Cancelled:
      return "Cancelled";
    case Kind::Interrupted:
      return "Interrupted";
    case Kind::Closed:
      return "Closed";
    case Kind::Auth:
      return "Auth";
    case Kind::Store:
      return "Store";
  }
  return "Unknown";
}

bool has_payload(Kind kind) {
  return kind == Kind::Interrupted || kind == Kind::Closed || kind == Kind::Auth ||
         kind == Kind::Store;
}

// Session-level interruptions that a retry of the session cannot mend outrank the ordinary ones.
bool is_ordinary_interruption(const UploadSessionOutcome& outcome) {
  // Interrupted("network") and Interrupted("rate_limited:30") are ordinary.
  // Interrupted("session_race") is not, and it wins any merge it takes part in.
  return outcome.kind == Kind::Interrupted && outcome.payload != "session_race" &&
         outcome.payload != "session_unconfirmed";
}

}  // namespace

std::string debug_text(const UploadSessionOutcome& outcome) {
  std::string text(kind_name(outcome.kind));
  if (has_payload(outcome.kind)) text += "(" + json::quote(outcome.payload) + ")";
  return text;
}

std::uint64_t parse_rate_limited_secs(const UploadSessionOutcome& outcome) {
  constexpr std::string_view kPrefix = "rate_limited:";
  if (outcome.kind != Kind::Interrupted || !outcome.payload.starts_with(kPrefix)) return 0;
  std::string_view digits = std::string_view(outcome.payload).substr(kPrefix.size());
  // Only one plus sign is removed: for "++5" the second plus fails the digit test, and the result
  // is 0.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This tests value against (UINT64_MAX - digit) / 10 before multiplying, so the check itself
    // cannot wrap. An overflow gives 0 rather than a clamped value. For example,
    // "rate_limited:+45" gives 45, while "rate_limited:" and "rate_limited:4a" give 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

UploadSessionOutcome merge_step_errors(UploadSessionOutcome first, UploadSessionOutcome second) {
  const bool first_ordinary = is_ordinary_interruption(first);
  // A first outcome that is not an ordinary interruption, such as Store or
  // Interrupted("session_race"), is kept whatever the second one is.
  if (!first_ordinary) return first;
  if (!is_ordinary_interruption(second)) return second;
  // The strict comparison keeps the first outcome on a tie. First "rate_limited:10" and second
  // "network": 0 > 10 is false, so the first is kept. With the two swapped, 10 > 0, so
  // "rate_limited:10" is kept again.
  return parse_rate_limited_secs(second) > parse_rate_limited_secs(first) ? second : first;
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
