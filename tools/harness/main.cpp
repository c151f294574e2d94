// arvelune-harness: the real core and command dispatcher behind a loopback HTTP interface, for
// tests and automation (see tests/e2e/README.md).
//
//   arvelune-harness --data DIR --api URL [--port N]
//                    [--update-base URL] [--update-key TEXT] [--update-scale F]
//
// First line on standard output: "listening http://127.0.0.1:PORT token=TOKEN".
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <malloc.h>
#include <pthread.h>

#include "app/bridge.h"
#include "app/dispatch.h"
#include "app/setup.h"
#include "app/shutdown.h"
#include "app_update/auto_update.h"
#include "config/app_config.h"
#include "config/base_url.h"
#include "harness_shell.h"
#include "net/http_client.h"
#include "platform/instance_lock.h"
#include "runtime/runtime.h"
#include "server.h"
#include "support/encoding.h"
#include "support/random.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "arvelune-harness: %s\nusage: arvelune-harness --data DIR --api URL [--port N]\n"
               "         [--update-base URL] [--update-key TEXT] [--update-scale F]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data, api;
  int port = 0;
  std::optional<std::string> update_base, update_key;
  std::optional<double> update_scale;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
    const std::string value = argv[++i];
    if (arg == "--data") {
      data = value;
    } else if (arg == "--api") {
      api = value;
    } else if (arg == "--port") {
      try {
        port = std::stoi(value);
      } catch (...) {
        port = -1;
      }
      if (port < 0 || port > 65535) return usage("--port needs a number from 0 to 65535");
    } else if (arg == "--update-base") {
      if (auto checked = arv::net::check_absolute_url(value); !checked)
        return usage(("--update-base: " + checked.error()).c_str());
      update_base = value;
    } else if (arg == "--update-key") {
      update_key = value;
    } else if (arg == "--update-scale") {
      double factor = 0;
      try {
        factor = std::stod(value);
      } catch (...) {
      }
      if (!(factor > 0)) return usage("--update-scale needs a number above 0");
      update_scale = factor;
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }
  if (data.empty() || api.empty()) return usage("--data and --api are required");
  if (!data.starts_with("/")) data = (std::filesystem::current_path() / data).string();

  // The update task's settings when an option changes them: with --update-base it runs against
  // that origin as if this were the production service (same manifest paths, same channel rule).
  std::optional<arv::app_update::UpdateEndpoint> update;
  if (update_base || update_key || update_scale) {
    update = arv::app_update::build_update_endpoint(api);
    if (update_base) {
      update->base_url = arv::config::PRODUCTION_API_URL;
      update = arv::app_update::with_manifest_origin(std::move(*update), *update_base);
    }
    if (update_key) update->public_key = *update_key;
    if (update_scale) update->time_scale = *update_scale;
  }

  // Large blocks (request bodies, the arrays of their documents) are mapped and unmapped one by
  // one. Left to itself the allocator raises this threshold after the first large block is freed,
  // and later large bodies then stay in the arenas of the server's threads after their requests.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  // Termination signals end the main loop normally; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The service base address of this process, set once before any command runs.
  if (auto set = arv::config::override_api_base_url(api); !set) return usage(set.error().c_str());

  auto config = arv::config::build_app_config(arv::config::embedded_assets());
  if (!config) return usage(config.error().c_str());
  // The program's own single-instance lock, taken before the database is opened: a harness and a
  // program (or two harnesses) never share a data folder.
  auto lock = arv::platform::InstanceLock::try_take(data);
  if (!lock) {
    std::fprintf(stderr, "arvelune-harness: %s\n", lock.error().c_str());
    return 1;
  }
  if (!*lock) {
    std::fprintf(stderr, "arvelune-harness: another instance runs on the data folder %s\n",
                 data.c_str());
    return 1;
  }
  auto token_bytes = arv::random_bytes(16);
  if (!token_bytes) return usage(token_bytes.error().c_str());
  const std::string token = arv::hex_lower(*token_bytes);

  arv::harness::HarnessShell shell(data);
  int code = 0;
  {
    arv::runtime::Runtime runtime;
    arv::AppHandle handle{shell, runtime};
    arv::app::Bridge bridge(
        shell, [&handle](const std::string& cmd, nlohmann::json args, arv::app::Reply reply) {
          return arv::app::invoke_handler(handle, cmd, std::move(args), std::move(reply));
        });
    arv::harness::Server server(shell, bridge, token, config->content_security_policy);
    auto bound = server.bind(port);
    if (!bound) {
      std::fprintf(stderr, "arvelune-harness: %s\n", bound.error().c_str());
      return 1;
    }
    // The start-up hook runs first on the main loop; calls queue behind it.
    shell.post_to_main([&] {
      if (auto r = arv::app::setup_app(handle, update); !r) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                     r.error().c_str());
        shell.exit(101);
      }
    });
    std::thread http([&server] { server.listen(); });
    std::thread waiter([&shell, signals] {
      int sig = 0;
      sigwait(&signals, &sig);
      shell.exit(0);
    });
    std::printf("listening http://127.0.0.1:%d token=%s\n", *bound, token.c_str());
    std::fflush(stdout);

    code = shell.run_main_loop();
    // As the program ends: no task goes on, no transfer completes into the runtime; the runtime
    // (at the end of this block) then destroys what was left suspended.
    arv::app::stop_background_work(runtime);
    server.stop();
    http.join();
    pthread_kill(waiter.native_handle(), SIGTERM);  // wakes sigwait if no signal came
    waiter.join();
  }
  return code;
}
