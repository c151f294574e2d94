/*
 * Awaits a token from the source, decodes its claims and answers their organisation id, mapping
 * either failure to an error text.
 */
#include "upload/upload_auth.h"

#include <utility>

#include "auth/token.h"

namespace arv::upload {

boost::asio::awaitable<Result<std::string>> require_upload_auth(UploadTokenSource access_token) {
  auto token = co_await access_token();
  if (!token) co_return fail(auth::auth_error_code(std::move(token.error())));
  auto claims = auth::decode_jwt_claims(*token);
  if (!claims) co_return failf("AUTH_NOT_AUTHENTICATED:{}", claims.error());
  co_return std::move(claims->org_id);
}

}  // namespace arv::upload
