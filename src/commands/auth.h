// Sign-in commands: start_login, get_auth_state and logout, over the build's service address, the
// user's protection key folder, the system clock and the process's token gate.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/dispatch.h"
#include "auth/pkce.h"
#include "auth/session.h"
#include "support/result.h"

namespace arv::commands {

// What every service call of the program passes to the token gate: api_base_url(), the key folder
// under the user's configuration folder, the system clock and the process's AuthGate.
auth::AuthContext auth_context();

// Opens an address in the browser through the shell, on the main thread.
std::function<boost::asio::awaitable<Status>(std::string)> browser_opener(platform::Shell& shell);

boost::asio::awaitable<Result<auth::AuthState>> start_login(app::AppHandle app);
boost::asio::awaitable<auth::AuthState> get_auth_state();
boost::asio::awaitable<Status> logout();

}  // namespace arv::commands
