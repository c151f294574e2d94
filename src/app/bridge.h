// Routes the page's calls. An application command goes to the command dispatcher unchecked; a
// service command ("plugin:<service>|<command>") must pass the permission table first and is then
// carried out here with the shell (events, dialogs, notifications, window queries, link opening).
// Shared by every shell, so the window and the loopback harness behave alike.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch.h"
#include "config/permissions.h"
#include "platform/shell.h"
#include "support/result.h"

namespace arv::app {

// The command dispatcher: answers false when the name is not an application command; otherwise
// calls `reply` exactly once (at once, or later from another thread).
using Dispatcher = std::function<bool(const std::string& cmd, nlohmann::json args, Reply reply)>;

class Bridge {
 public:
  Bridge(platform::Shell& shell, Dispatcher dispatcher);

  // One call of the page. `reply` runs exactly once, on the main thread, after this returns.
  // Call on the main thread.
  void call(const config::CallOrigin& origin, const std::string& cmd, nlohmann::json args,
            Reply reply);

 private:
  void service_call(const std::string& cmd, const nlohmann::json& args, Reply reply);

  platform::Shell& shell_;
  Dispatcher dispatcher_;
  uint32_t next_listener_ = 0;
};

// Event names the page may listen to or emit: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

}  // namespace arv::app
