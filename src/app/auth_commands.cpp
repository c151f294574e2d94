// The sign-in commands of the dispatch table.
#include <nlohmann/json.hpp>

#include "app/command.h"
#include "commands/auth.h"

namespace arv::app {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Adapts the command to the dispatch signature: the arguments and the command name are ignored,
// and an error is passed on through fail.
boost::asio::awaitable<Result<ordered_json>> start_login(AppHandle app, json, std::string_view) {
  auto state = co_await commands::start_login(app);
  if (!state) co_return fail(state.error());
  co_return auth::auth_state_to_json(*state);
}

boost::asio::awaitable<Result<ordered_json>> get_auth_state(AppHandle, json, std::string_view) {
  co_return auth::auth_state_to_json(co_await commands::get_auth_state());
}

boost::asio::awaitable<Result<ordered_json>> logout(AppHandle, json, std::string_view) {
  auto done = co_await commands::logout();
  if (!done) co_return fail(done.error());
  // On success the answer is JSON null.
  co_return ordered_json(nullptr);
}

// Rows of name, a null second field and handler.
constexpr Command kCommands[] = {
    {"start_login", nullptr, start_login},
    {"get_auth_state", nullptr, get_auth_state},
    {"logout", nullptr, logout},
};

}  // namespace

// Returns a span over the static table, valid for the whole program.
std::span<const Command> auth_commands() {
  return kCommands;
}

}  // namespace arv::app
