// The sizes of a stored session's waiting files, found again before a later run of it (a resume,
// a retry of its failed files). A file that was rewritten or finished after it was recorded is
// sent as it is now, under an upload address for its new size, instead of failing again on the
// old size.
//
// Threads: awaited on the runtime's orchestration thread; the files are looked at on the blocking
// pool, the database written in place. Failures: the database's text. A file that cannot be looked
// at, or is no longer a regular file of an acceptable size, keeps its recorded size: its transfer
// then reports what is wrong with it.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.h"
#include "support/result.h"

namespace arv::upload {

// Each "pending" file of the session whose entry is a regular file (not followed through a link)
// of 1 to kScanMaxFileBytes bytes, other than its recorded size, takes that size and loses its
// asset and address (db::set_pending_file_size). Answers how many files changed.
boost::asio::awaitable<Result<std::uint64_t>> refresh_pending_file_sizes(runtime::Runtime& runtime,
                                                                         std::string session_id);

}  // namespace arv::upload
