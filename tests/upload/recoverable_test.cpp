// Which stored unfinished sessions the signed-in organisation gets to see.
#include "upload/recoverable.h"

#include <gtest/gtest.h>

namespace arv::upload {
namespace {

db::RecoverableUpload entry(std::string id, std::string org) {
  db::RecoverableUpload e;
  e.session.id = std::move(id);
  e.session.org_id = std::move(org);
  e.session.status = "interrupted";
  return e;
}

std::vector<std::string> ids(const std::vector<db::RecoverableUpload>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.session.id);
  return out;
}

TEST(FilterRecoverableSessions, DropsTheRunningSessionAndOtherOrganisationsInOrder) {
  const std::vector<db::RecoverableUpload> list = {
      entry("s-1", "org-1"), entry("s-2", ""),      entry("s-3", "org-2"),
      entry("s-4", "ORG-1"), entry("S-5", "org-1"), entry("s-5", "org-1"),
  };
  struct Case {
    std::optional<std::string> running;
    std::string org;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {std::nullopt, "org-1", {"s-1", "s-2", "S-5", "s-5"}},
      {"s-5", "org-1", {"s-1", "s-2", "S-5"}},  // ids compare byte for byte
      {"s-2", "org-2", {"s-3"}},                // an empty organisation matches any, unless running
      {"unknown", "", {"s-2"}},                 // a token without organisation sees only those
      {std::nullopt, "org-3", {"s-2"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(filter_recoverable_sessions(list, c.running, c.org)), c.kept)
        << c.running.value_or("(none)") << " / " << c.org;
}

}  // namespace
}  // namespace arv::upload
