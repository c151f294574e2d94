// Opening a folder, file or address with the desktop's default handler from a coroutine on the
// runtime, answering the handler's own verdict.
// Threads: the handler is started by the shell on the main thread; its exit status is awaited on
// the runtime's blocking pool, so neither the main thread nor the orchestration thread blocks.
// Failures: the shell's launch failure, the handler's failure exit ("xdg-open exited with status
// 3"), or "the shell dropped the request".
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/default_handler.h"
#include "support/result.h"

namespace arv::runtime {
class Runtime;
}

namespace arv::platform {

class Shell;

boost::asio::awaitable<Status> open_target(Shell& shell, runtime::Runtime& runtime,
                                           std::string target,
                                           std::chrono::milliseconds settle = kHandlerSettleTime);

}  // namespace arv::platform
