// Which stored unfinished sessions the signed-in organisation may pick up again: the organisation
// rule of stored sessions, and the filter of the recoverable list.
//
// Threads: pure functions, any thread; they cannot fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/uploads.h"

namespace arv::upload {

// A session recorded without an organisation (before organisations were stored) belongs to every
// organisation; otherwise its id must equal `org_id` byte for byte.
bool session_belongs_to_org(const db::UploadSession& session, std::string_view org_id);

// The entries that remain, in input order: the running session (`running_id`, compared byte for
// byte) is left out, and so is every session of another organisation.
std::vector<db::RecoverableUpload> filter_recoverable_sessions(
    std::vector<db::RecoverableUpload> entries, const std::optional<std::string>& running_id,
    std::string_view org_id);

}  // namespace arv::upload
