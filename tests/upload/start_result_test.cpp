// The answer of a start: which given paths the rescan never listed, and the record's JSON.
#include "upload/start_result.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace arv::upload {
namespace {

ScanResult sample_scan() {
  ScanResult scan;
  scan.accepted = {{"/in/a.jpg", "a.jpg", 10, std::nullopt}, {"/in/d/b.png", "b.png", 20, {}}};
  scan.raw = {"/in/c.cr2"};
  scan.too_large = {"/in/big.tif"};
  scan.unsupported = {"/in/notes.txt"};
  scan.unreadable = {"/in/locked.jpg"};
  return scan;
}

TEST(FindMissingPaths, KeepsInputOrderAndRepeatsAndComparesNormalForms) {
  const ScanResult scan = sample_scan();
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      {"every list counts as listed",
       {"/in/a.jpg", "/in/c.cr2", "/in/big.tif", "/in/notes.txt", "/in/locked.jpg", "/in/d/b.png"},
       {}},
      {"a folder given directly is not listed itself", {"/in/d", "/in/a.jpg"}, {"/in/d"}},
      {"repeated missing paths stay repeated, in input order",
       {"/gone", "/in/a.jpg", "/in/.hidden.jpg", "/gone"},
       {"/gone", "/in/.hidden.jpg", "/gone"}},
      {"spellings of a listed path are listed under its normal form; case matters",
       {"/IN/A.JPG", "/in//a.jpg", "/in/a.jpg/", "/in/./d/../a.jpg", "/in/a.jpg"},
       {"/IN/A.JPG"}},
      {"a relative path is compared as given",
       {"in/a.jpg", "./in/a.jpg"},
       {"in/a.jpg", "./in/a.jpg"}},
      {"no paths", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_missing_paths(c.paths, scan), c.missing) << c.what;

  // An empty scan lists nothing: every given path is missing.
  const std::vector<std::string> paths = {"/x", "/y", "/x"};
  EXPECT_EQ(find_missing_paths(paths, ScanResult{}), paths);
}

TEST(StartUploadResultJson, RefusalsWithoutAcceptedFilesOrLeaseAndKeysInOrder) {
  ScanResult scan = sample_scan();
  scan.hold_seq = 7;  // a start takes no lease; whatever the scan carried is not answered
  auto result =
      make_start_upload_result("0b6f3c9e-1d2a-4f5b-8c7d-9e0f1a2b3c4d", scan, {"/gone", "/gone"});
  EXPECT_EQ(result.accepted, 2u);
  EXPECT_TRUE(result.refused.accepted.empty());
  EXPECT_FALSE(result.refused.hold_seq);
  EXPECT_EQ(to_json(result).dump(),
            R"({"sessionId":"0b6f3c9e-1d2a-4f5b-8c7d-9e0f1a2b3c4d","accepted":2,)"
            R"("refused":{"accepted":[],"raw":["/in/c.cr2"],"tooLarge":["/in/big.tif"],)"
            R"("unsupported":["/in/notes.txt"],"unreadable":["/in/locked.jpg"]},)"
            R"("missing":["/gone","/gone"]})");

  // Nothing accepted: no session, and a record built by hand is written the same safe way.
  StartUploadResult none;
  none.refused = sample_scan();
  none.refused.hold_seq = 3;
  EXPECT_EQ(to_json(none).dump(),
            R"({"sessionId":null,"accepted":0,)"
            R"("refused":{"accepted":[],"raw":["/in/c.cr2"],"tooLarge":["/in/big.tif"],)"
            R"("unsupported":["/in/notes.txt"],"unreadable":["/in/locked.jpg"]},)"
            R"("missing":[]})");
}

}  // namespace
}  // namespace arv::upload
