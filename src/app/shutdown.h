// The end of the program with work still in flight (an upload, a download, a token refresh, a
// listing): a running upload session is paused first, as the pause command does, and its runner
// gets a bounded time to record that (the session ends "paused", its files back to "pending",
// "upload-finished" sent), so the session can be resumed and nothing is left "uploading"; then
// the runtime's loop stops, so no task goes on to claim anything, then the HTTP engines abort
// their transfers and end, so nothing posts into the runtime any more; the caller then destroys
// the runtime, and with it the suspended tasks, whose cleanup (temporary files, registrations)
// runs there. A run left open (a download, or an upload whose runner did not end in time) keeps
// its history row, which the next start marks interrupted.
// Threads: call on the thread that owns the runtime (the main thread), once its event loop has
// returned. No failures.
#pragma once

#include <chrono>

#include "runtime/runtime.h"

namespace arv::app {

// How long the end of the program waits for a paused upload's runner: a transfer in flight ends
// at once, but a file read or a request may take a while; the program ends regardless.
inline constexpr std::chrono::milliseconds kUploadEndWait{10'000};

void stop_background_work(runtime::Runtime& runtime,
                          std::chrono::milliseconds upload_wait = kUploadEndWait);

}  // namespace arv::app
