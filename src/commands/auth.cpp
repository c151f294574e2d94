#include "commands/auth.h"

#include "config/base_url.h"
#include "platform/main_thread.h"
#include "platform/protect.h"

namespace arv::commands {

auth::AuthContext auth_context() {
  auth::AuthContext ctx;
  ctx.base_url = config::api_base_url();
  // Without a resolvable folder the key path stays empty and protecting tokens fails with a
  // clear text instead of writing a key beside the working folder.
  ctx.key_dir = platform::default_protect_key_dir().value_or(std::filesystem::path());
  return ctx;
}

std::function<boost::asio::awaitable<Status>(std::string)> browser_opener(platform::Shell& shell) {
  return [&shell](std::string address) -> boost::asio::awaitable<Status> {
    auto opening = platform::call_on_main<Status>(
        shell, [&shell, address] { return shell.open_with_default_handler(address); });
    auto opened = co_await std::move(opening);
    if (!opened) co_return fail("the shell dropped the request");
    co_return *opened;
  };
}

boost::asio::awaitable<Result<auth::AuthState>> start_login(app::AppHandle app) {
  auth::SignInOptions options;
  options.auth = auth_context();
  options.open_browser = browser_opener(app.shell);
  co_return co_await auth::start_login(std::move(options));
}

boost::asio::awaitable<auth::AuthState> get_auth_state() {
  co_return co_await auth::get_auth_state(auth_context());
}

boost::asio::awaitable<Status> logout() {
  co_return co_await auth::logout(auth_context());
}

}  // namespace arv::commands
