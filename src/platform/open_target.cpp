/*
 * Opens a target with the desktop's default handler: the launch runs on the main thread through
 * call_on_main, then the handler's wait for `settle` runs on the runtime's blocking pool and its
 * status is the answer.
 */
#include "platform/open_target.h"

#include <utility>

#include "platform/main_thread.h"
#include "platform/shell.h"
#include "runtime/blocking.h"

namespace arv::platform {

boost::asio::awaitable<Status> open_target(Shell& shell, runtime::Runtime& runtime,
                                           std::string target, std::chrono::milliseconds settle) {
  auto launching = call_on_main<Result<LaunchedHandler>>(
      shell,
      [&shell, target = std::move(target)] { return shell.open_with_default_handler(target); });
  auto launched = co_await std::move(launching);
  if (!launched) co_return fail("the shell dropped the request");
  if (!*launched) co_return fail(launched->error());
  // The handler is moved into the blocking task.
  auto waiting = [handler = std::move(**launched), settle]() mutable {
    return handler.wait(settle);
  };
  co_return co_await runtime::run_blocking(runtime, std::move(waiting));
}

}  // namespace arv::platform
