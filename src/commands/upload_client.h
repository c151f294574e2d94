// How the upload commands reach the service: the process's token gate as the upload client's
// token source, and the settings of every upload API client they build (the build's service
// address, that token source, the client's default time-outs). One place, so every upload command
// and the session runner talk to the same service with the same sign-in.
//
// Threads: any; the token source is a coroutine that resumes on its awaiting executor. Building
// a client cannot fail.
#pragma once

#include <string>

#include "upload/api_client.h"

namespace arv::commands {

// An access token from the process's token gate (auth_context()).
upload::UploadTokenSource upload_token_source();

// api_base_url() and upload_token_source(), everything else at its default.
upload::ApiClientSettings upload_client_settings();

// A client for every organisation (the queries), or bound to `org_id` (a session's runs; an empty
// id binds to none).
upload::ApiClient make_upload_client();
upload::ApiClient make_upload_client_for_org(std::string org_id);

}  // namespace arv::commands
