/*
 * Makes a migrated database file in a fresh temporary folder the process's database for the
 * object's lifetime, and opens extra raw connections to that file.
 */
#include "support/test_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/database.h"

namespace arv::test {

// dir_ is declared before file_, so it already exists when file_ is built from it.
TestDatabase::TestDatabase() : file_(dir_ / "arvelune.db") {
  db::testing::reset_database();
  auto opened = db::init_database(file_);
  EXPECT_TRUE(opened) << opened.error();
}

TestDatabase::~TestDatabase() {
  db::testing::reset_database();
}

db::Connection TestDatabase::raw() const {
  return open_raw(file_);
}

db::Connection open_raw(const std::filesystem::path& file) {
  auto conn = db::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 5000);
  EXPECT_TRUE(conn) << conn.error();
  // On failure the test is already marked failed, and an empty Connection is returned.
  return conn ? std::move(*conn) : db::Connection();
}

}  // namespace arv::test
