// The sign-in every command that starts or lists upload sessions requires: a valid access token
// whose claims can be read, answering the signed-in organisation id for the caller to compare
// with a session's.
//
// Threads: a coroutine; it resumes on the awaiting coroutine's executor and keeps no state.
// Failures, as the page gets them: the token gate's code ("AUTH_NOT_AUTHENTICATED",
// "AUTH_SESSION_EXPIRED", "AUTH_RATE_LIMITED:{secs}", "AUTH_REFRESH_FAILED"), or
// "AUTH_NOT_AUTHENTICATED:{reason}" when the token's claims cannot be read.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "support/result.h"
#include "upload/api_client.h"

namespace arv::upload {

// The organisation id named by the token `access_token` hands out, as decoded (possibly empty:
// the callers' organisation rule decides what an empty one matches).
boost::asio::awaitable<Result<std::string>> require_upload_auth(UploadTokenSource access_token);

}  // namespace arv::upload
