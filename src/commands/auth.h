// Sign-in commands: start_login, get_auth_state and logout, over the build's service address, the
// user's protection key folder, the system clock and the process's token gate. All three run on
// the runtime; the browser opens through the shell on the main thread. Failures are the sign-in's
// texts ("Token exchange failed: {}", "Failed to open browser: {}", ...).
#pragma once

#include <functional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/session.h"
#include "commands/command.h"
#include "support/result.h"

namespace arv::platform {
class Shell;
}
namespace arv::runtime {
class Runtime;
}

namespace arv::commands {

std::span<const Command> auth_commands();

// What every service call of the program passes to the token gate: api_base_url(), the key folder
// under the user's configuration folder, the system clock and the process's AuthGate.
auth::AuthContext auth_context();

// Opens an address in the browser through the shell, on the main thread, and answers the
// handler's exit status (awaited on the runtime's blocking pool).
std::function<boost::asio::awaitable<Status>(std::string)> browser_opener(
    platform::Shell& shell, runtime::Runtime& runtime);

}  // namespace arv::commands
