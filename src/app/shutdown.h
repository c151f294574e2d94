// The end of the program with work still in flight (a download, a token refresh, a listing):
// the runtime's loop stops first, so no task goes on to claim anything, then the HTTP engines
// abort their transfers and end, so nothing posts into the runtime any more; the caller then
// destroys the runtime, and with it the suspended tasks, whose cleanup (temporary files,
// registrations) runs there. A run left open keeps its history row, which the next start marks
// interrupted.
// Threads: call on the thread that owns the runtime (the main thread), once its event loop has
// returned. No failures.
#pragma once

#include "runtime/runtime.h"

namespace arv::app {

void stop_background_work(runtime::Runtime& runtime);

}  // namespace arv::app
