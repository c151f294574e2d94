/*
 * Builds upload API clients from one shared settings recipe: the configured API base address, plus
 * a token source that asks the process's auth context for a valid access token.
 */
#include "commands/upload_client.h"

#include <utility>

#include "auth/session.h"
#include "commands/auth.h"
#include "config/base_url.h"

namespace arv::commands {

upload::UploadTokenSource upload_token_source() {
  // The lambda returns the awaitable directly instead of being a coroutine.
  return []() -> boost::asio::awaitable<Result<std::string, auth::AuthError>> {
    return auth::ensure_valid_access_token(auth_context());
  };
}

upload::ApiClientSettings upload_client_settings() {
  upload::ApiClientSettings settings;
  settings.base_url = config::api_base_url();
  settings.access_token = upload_token_source();
  return settings;
}

upload::ApiClient make_upload_client() {
  return upload::new_api_client(upload_client_settings());
}

upload::ApiClient make_upload_client_for_org(std::string org_id) {
  return upload::new_api_client_for_org(upload_client_settings(), std::move(org_id));
}

}  // namespace arv::commands
