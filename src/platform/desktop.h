// The desktop application shell as the run routine builds and runs it. The Qt shell
// (src/platform/qt/) implements it; only the desktop program links it, so this header knows no
// toolkit type.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/app_config.h"
#include "config/permissions.h"
#include "platform/shell.h"
#include "support/result.h"

namespace arv::platform {

using PageReply = std::function<void(Result<nlohmann::ordered_json>)>;

struct DesktopHooks {
  // The start-up hook: run once on the main thread after window `main` exists. An error stops the
  // program with exit code 101.
  std::function<Status(Shell&)> setup;
  // A close request of a window, on the main thread: true keeps the window (the handler decides
  // what becomes of it); false lets it close, which ends the program.
  std::function<bool(Shell&, const std::string& label)> close_requested;
  // Another launch handed over: its arguments and working folder. On the main thread.
  std::function<void(Shell&, std::vector<std::string> args, std::string cwd)> second_instance;
  // A call of the page (application or service command). `reply` may run on any thread, once.
  std::function<void(Shell&, const config::CallOrigin&, const std::string& cmd, nlohmann::json args,
                     PageReply reply)>
      page_call;
};

class DesktopApp {
 public:
  virtual ~DesktopApp() = default;
  virtual Shell& shell() = 0;
  // Runs the event loop; once it is ready creates window `main` and runs the start-up hook.
  // Answers the process's exit code.
  virtual int run() = 0;
};

struct DesktopBuild {
  std::unique_ptr<DesktopApp> app;  // none when this launch handed over to a running instance
};

// Builds the application: the tray entry the configuration declares, then the services, among
// them the single-instance check. A second launch hands its arguments to the running instance and
// answers an empty build. Fails with the shell's error.
Result<DesktopBuild> build_desktop_app(int argc, char** argv, const config::AppConfig& config,
                                       DesktopHooks hooks);

}  // namespace arv::platform
