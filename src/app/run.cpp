#include "app/run.h"

#include <cstdio>
#include <optional>

#include <pthread.h>

#include "app/bridge.h"
#include "app/dispatch.h"
#include "app/second_instance.h"
#include "app/setup.h"
#include "app/shutdown.h"
#include "app/window_events.h"
#include "config/app_config.h"
#include "platform/desktop.h"
#include "runtime/runtime.h"

namespace arv::app {
namespace {

constexpr size_t kConfigStack = 8 * 1024 * 1024;

struct ConfigJob {
  std::optional<Result<config::AppConfig>> result;
};

// The configuration is assembled on a thread of its own with an 8 MiB stack, which run() waits
// for.
Result<config::AppConfig> build_config_on_large_stack() {
  ConfigJob job;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail("unable to create thread with 8MiB stack");
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attr, kConfigStack) == 0 &&
                       pthread_create(
                           &thread, &attr,
                           [](void* arg) -> void* {
                             auto* j = static_cast<ConfigJob*>(arg);
                             try {
                               j->result = config::build_app_config(config::embedded_assets());
                             } catch (const std::exception& e) {
                               j->result = failf("building the configuration failed: {}", e.what());
                             }
                             return nullptr;
                           },
                           &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return fail("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.result) return fail("building the configuration failed");
  return std::move(*job.result);
}

}  // namespace

int app_main(int argc, char** argv) {
  return run(argc, argv);
}

int run(int argc, char** argv) {
  // What the hooks need exists only once the shell is built; page calls and the hook come from
  // the event loop, after that.
  struct Wiring {
    AppHandle* handle = nullptr;
    Bridge* bridge = nullptr;
  } wiring;

  platform::DesktopHooks hooks;
  hooks.setup = [&wiring](platform::Shell&) -> Status { return setup_app(*wiring.handle); };
  hooks.close_requested = [](platform::Shell& shell, const std::string& label) {
    return handle_window_event(shell, label, WindowEvent::CloseRequested);
  };
  hooks.second_instance = [](platform::Shell& shell, std::vector<std::string> args,
                             std::string cwd) { on_second_instance(shell, args, cwd); };
  hooks.page_call = [&wiring](platform::Shell&, const config::CallOrigin& origin,
                              const std::string& cmd, nlohmann::json args,
                              platform::PageReply reply) {
    if (!wiring.bridge) return reply(fail("the application is not ready"));
    wiring.bridge->call(origin, cmd, std::move(args), std::move(reply));
  };

  auto config = build_config_on_large_stack();
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().c_str());
    return 101;
  }
  auto built = platform::build_desktop_app(argc, argv, *config, std::move(hooks));
  if (!built) {
    std::fprintf(stderr, "error while running Arvelune Desktop: %s\n", built.error().c_str());
    return 101;
  }
  if (!built->app) return 0;  // handed over to the running instance

  // The runtime stops (and its tasks with it) before the shell they talk to goes away.
  runtime::Runtime runtime(runtime::kProgramBlockingThreads);
  AppHandle handle{built->app->shell(), runtime};
  Bridge bridge(handle.shell, [&handle](const std::string& cmd, nlohmann::json args, Reply reply) {
    return invoke_handler(handle, cmd, std::move(args), std::move(reply));
  });
  wiring = {&handle, &bridge};
  const int code = built->app->run();
  wiring = {};
  // "Quit" may come while transfers run: end them before the runtime they complete into goes.
  stop_background_work(runtime);
  return code;
}

}  // namespace arv::app
