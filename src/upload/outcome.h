// How an engine pass, and finally a whole run of an upload session, ended; the status and error
// text that an outcome leaves in the session row; its diagnostic text; the rate-limit wait it
// names; how two outcomes of one pass are merged; and the two writes that store it.
//
// Threads: plain values and pure functions, any thread. The writes follow db/uploads.h (same
// failure texts, the connection held for their statements).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace arv::upload {

struct UploadSessionOutcome {
  // In this order; the last four carry one text.
  enum class Kind : std::uint8_t {
    Completed,
    Partial,
    Failed,
    Paused,
    Cancelled,
    Interrupted,  // the reason ("network", "session_race", "rate_limited:{}", ...)
    Closed,       // the service's error code
    Auth,         // an interface error code
    Store,        // a database error message
  };

  Kind kind = Kind::Completed;
  std::string payload;

  static UploadSessionOutcome completed() { return {Kind::Completed, {}}; }
  static UploadSessionOutcome partial() { return {Kind::Partial, {}}; }
  static UploadSessionOutcome failed() { return {Kind::Failed, {}}; }
  static UploadSessionOutcome paused() { return {Kind::Paused, {}}; }
  static UploadSessionOutcome cancelled() { return {Kind::Cancelled, {}}; }
  static UploadSessionOutcome interrupted(std::string reason) {
    return {Kind::Interrupted, std::move(reason)};
  }
  static UploadSessionOutcome closed(std::string code) { return {Kind::Closed, std::move(code)}; }
  static UploadSessionOutcome auth(std::string code) { return {Kind::Auth, std::move(code)}; }
  static UploadSessionOutcome store(std::string message) {
    return {Kind::Store, std::move(message)};
  }

  bool operator==(const UploadSessionOutcome&) const = default;
};

// The session status an outcome is stored as. `Auth` and `Store` are stored "interrupted" (never
// "failed"): the session can be resumed once the cause is gone.
std::string_view outcome_session_status(const UploadSessionOutcome& outcome);

// The interface code of an outcome, none for the five kinds without payload:
// "UPLOAD_INTERRUPTED:{}", "UPLOAD_SESSION_CLOSED:{}", the `Auth` code itself,
// "UPLOAD_STORE_ERROR:{}". Also the error text stored with the session.
std::optional<std::string> outcome_error_code(const UploadSessionOutcome& outcome);

// The kind's name ("Completed", ...); for the four kinds with a payload followed by the payload
// as a quoted text in parentheses: `Interrupted("network")`. For log records.
std::string debug_text(const UploadSessionOutcome& outcome);

// The seconds of an `Interrupted` outcome whose reason is "rate_limited:{n}" (one leading "+"
// allowed, then decimal digits only); 0 for an unreadable number, an overflow and every other
// outcome.
std::uint64_t parse_rate_limited_secs(const UploadSessionOutcome& outcome);

// Keeps one of two outcomes of the same pass. An ordinary interruption (an `Interrupted` whose
// reason is neither "session_race" nor "session_unconfirmed") gives way to any other outcome; of
// two ordinary ones the longer rate-limit wait is kept, the first on a tie; otherwise the first.
UploadSessionOutcome merge_step_errors(UploadSessionOutcome first, UploadSessionOutcome second);

// The end of a pass (db::finalize_upload_session): "uploading" files back to "pending", then the
// outcome's status and code on the session, in one transaction.
Status finalize_upload_session(std::string_view session_id, const UploadSessionOutcome& outcome);

// The outcome's status and code alone, files untouched (db::set_session_outcome).
Status set_session_outcome(std::string_view session_id, const UploadSessionOutcome& outcome);

}  // namespace arv::upload
