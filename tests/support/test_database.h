// A fresh database file in a temporary folder, made the process's connection for the life of the
// object (the previous one, if any, is dropped first and again at the end).
#pragma once

#include <filesystem>

#include "db/sqlite.h"
#include "support/temp_dir.h"

namespace arv::test {

class TestDatabase {
 public:
  // Opens and migrates `arvelune.db` in a new temporary folder; fails the test on error.
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::filesystem::path& file() const { return file_; }
  const TempDir& dir() const { return dir_; }
  // A second connection to the same file, to arrange and inspect rows behind the program's back.
  db::Connection raw() const;

 private:
  TempDir dir_;
  std::filesystem::path file_;
};

// Opens a plain read-write connection to `file` (created when missing).
db::Connection open_raw(const std::filesystem::path& file);

}  // namespace arv::test
