/*
 * Puts the three sign-in commands in the command table and builds what they share. Each handler
 * gets a fresh AuthContext from auth_context, awaits the matching auth routine and turns its
 * outcome into JSON. start_login also gets a browser opener bound to the app's shell and runtime.
 */
#include "commands/auth.h"

#include "auth/pkce.h"
#include "auth/token.h"
#include "config/base_url.h"
#include "platform/open_target.h"
#include "platform/protect.h"

namespace arv::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

boost::asio::awaitable<Result<ordered_json>> start_login(AppHandle app, json, std::string_view) {
  auth::SignInOptions options;
  options.auth = auth_context();
  options.open_browser = browser_opener(app.shell, app.runtime);
  auto state = co_await auth::start_login(std::move(options));
  // Only start_login can fail at this level, while get_auth_state always answers a state.
  if (!state) co_return fail(state.error());
  co_return auth::auth_state_to_json(*state);
}

boost::asio::awaitable<Result<ordered_json>> get_auth_state(AppHandle, json, std::string_view) {
  auto ctx = auth_context();
  auto state = co_await auth::get_auth_state(std::move(ctx));
  co_return auth::auth_state_to_json(state);
}

boost::asio::awaitable<Result<ordered_json>> logout(AppHandle, json, std::string_view) {
  auto ctx = auth_context();
  auto done = co_await auth::logout(std::move(ctx));
  // Success answers null, and a failure's text passes through unchanged.
  co_return null_answer(done);
}

constexpr Command kCommands[] = {
    {"start_login", nullptr, start_login},
    {"get_auth_state", nullptr, get_auth_state},
    {"logout", nullptr, logout},
};

}  // namespace

std::span<const Command> auth_commands() {
  return kCommands;
}

auth::AuthContext auth_context() {
  auth::AuthContext ctx;
  ctx.base_url = config::api_base_url();
  // Without a resolvable folder the key path stays empty and protecting tokens fails with a
  // clear text instead of writing a key beside the working folder.
  ctx.key_dir = platform::default_protect_key_dir().value_or(std::filesystem::path());
  return ctx;
}

std::function<boost::asio::awaitable<Status>(std::string)> browser_opener(
    platform::Shell& shell, runtime::Runtime& runtime) {
  // The lambda holds the shell and runtime by reference, so the returned function must not outlive
  // them.
  return [&shell, &runtime](std::string address) -> boost::asio::awaitable<Status> {
    return platform::open_target(shell, runtime, std::move(address));
  };
}

}  // namespace arv::commands
