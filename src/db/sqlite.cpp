/*
 * Wraps the SQLite C API in two owning types. Connection::open passes the raw handle to a
 * Connection at once, so every failure path closes it through the destructor. prepare passes the
 * new statement handle and the connection handle to a Statement, which finalises the statement
 * when destroyed and takes its error text from the connection. A statement is used by binding,
 * then step, single_row or run, then reset before it is bound again. Column reads check
 * sqlite3_column_type first, so a value of the wrong type fails with a message naming the type,
 * index and column instead of being converted silently.
 */
#include "db/sqlite.h"

#include <limits>

#include <fmt/format.h>

#include <sqlite3.h>

namespace arv::db {

namespace {

// Maps a SQLite type code to the word used in type_error messages; every code other than the four
// value types, SQLITE_NULL included, reads as "Null".
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

// ---- Connection ----

Result<Connection> Connection::open(const std::string& path, int flags, int busy_timeout_ms) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection conn(raw);  // closes the handle on every early return, also when open failed
  if (rc != SQLITE_OK) {
    // When SQLite could not even allocate a handle, raw stays null and there is nothing to ask for
    // a message, so the generic text for the result code is used.
    if (!raw) return fail(sqlite3_errstr(rc));
    return fail(std::string(sqlite3_errmsg(raw)));
  }
  // The checks in this file compare only SQLITE_OK, SQLITE_ROW and SQLITE_DONE, and these have no
  // extended variants, so turning extended codes on does not change them.
  sqlite3_extended_result_codes(raw, 1);
  // While another connection holds a lock, calls on this handle retry for up to busy_timeout_ms
  // before failing as busy.
  if (sqlite3_busy_timeout(raw, busy_timeout_ms) != SQLITE_OK) return fail(conn.last_error());
  return conn;
}

Connection::~Connection() {
  // close_v2 defers the close until every statement is finalised; ours are all RAII-owned.
  if (db_) sqlite3_close_v2(db_);
}

// Closes the handle this object held before taking over the other one's, so the old connection is
// not leaked; the moved-from object is left empty and its destructor does nothing.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    wal_ = std::exchange(other.wal_, false);
  }
  return *this;
}

Status Connection::exec(const std::string& sql) {
  char* message = nullptr;
  // Every statement in the script runs in turn, and execution stops at the first failure; SQLite
  // allocates the error message, which must be released with sqlite3_free.
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return ok();
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(std::move(text));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The byte length is passed, so the view need not be null-terminated; only the first statement
  // is compiled and the tail is dropped.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(last_error());
  }
  return Statement(db_, stmt);
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

bool Connection::autocommit() const {
  return sqlite3_get_autocommit(db_) != 0;
}

Result<std::int64_t> Connection::synchronous_level() {
  auto stmt = prepare("PRAGMA synchronous");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto row = stmt->single_row(); !row) return fail(std::move(row.error()));
  return stmt->int64(0);
}

Status Connection::set_synchronous(std::int64_t level) {
  if (level < 0 || level > 3) return failf("no synchronous level {}", level);
  return exec(fmt::format("PRAGMA synchronous={}", level));
}

Result<bool> Connection::use_write_ahead_log() {
  auto stmt = prepare("PRAGMA journal_mode=WAL;");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto row = stmt->single_row(); !row) return fail(std::move(row.error()));
  auto mode = stmt->text(0);
  if (!mode) return fail(std::move(mode.error()));
  wal_ = *mode == "wal";
  return wal_;
}

std::string Connection::last_error() const {
  return db_ ? sqlite3_errmsg(db_) : "no connection";
}

// ---- Statement ----

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Status Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return ok();
  // A bind that fails, for example on an index outside the statement's parameters, is reported
  // with the connection's latest message.
  return fail(std::string(sqlite3_errmsg(db_)));
}

Status Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view only has to live
  // until bind returns; the explicit size keeps any embedded zero bytes.
  return check_bind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind(int index, std::int32_t value) {
  return check_bind(sqlite3_bind_int(stmt_, index, value));
}

Status Statement::bind(int index, std::span<const std::uint8_t> blob) {
  // A zero-length blob must still be a BLOB, not NULL: bind_zeroblob keeps the type.
  if (blob.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  return check_bind(sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT));
}

Status Statement::bind(int index, std::nullopt_t) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(std::string(sqlite3_errmsg(db_)));
}

Status Statement::single_row() {
  auto row = step();
  if (!row) return fail(row.error());
  if (!*row) return fail(std::string(kNoRows));
  return ok();
}

// Each row is stepped past and discarded; the count is sqlite3_changes64, the rows changed by the
// most recent INSERT, UPDATE or DELETE on the connection.
Result<std::int64_t> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) break;
  }
  return sqlite3_changes64(db_);
}

Status Statement::reset() {
  // Rewinds the statement, and clear_bindings sets every parameter to NULL, so a parameter that is
  // not bound again runs as NULL rather than with its old value.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return ok();
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? name : "?";
}

std::string Statement::type_error(int column, int found) const {
  // For example, reading text from integer column 2 named seq gives "Invalid column type Integer
  // at index: 2, name: seq".
  return fmt::format("Invalid column type {} at index: {}, name: {}", type_name(found), column,
                     column_name(column));
}

Result<std::string> Statement::text(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) return fail(type_error(column, type));
  // The type is checked first so that column_text returns the stored text rather than a converted
  // value; bytes is read after text so the size matches that pointer.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  return std::string(data ? data : "", static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  // NULL answers an empty optional before text() checks the type, so every other non-text type
  // still fails.
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>();
  auto value = text(column);
  if (!value) return fail(value.error());
  return std::optional<std::string>(std::move(*value));
}

Result<std::int64_t> Statement::int64(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_INTEGER) return fail(type_error(column, type));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<std::int64_t>> Statement::optional_int64(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::int64_t>();
  auto value = int64(column);
  if (!value) return fail(value.error());
  return std::optional<std::int64_t>(*value);
}

Result<std::int32_t> Statement::int32(int column) const {
  auto value = int64(column);
  if (!value) return fail(value.error());
  // For example, a stored 3000000000 fails here instead of wrapping to a negative 32-bit value.
  if (*value < std::numeric_limits<std::int32_t>::min() ||
      *value > std::numeric_limits<std::int32_t>::max())
    return failf("Integer {} is out of range at index {}, name: {}", *value, column,
                 column_name(column));
  return static_cast<std::int32_t>(*value);
}

Result<bool> Statement::boolean(int column) const {
  // Booleans are stored from a 32-bit value and read back as true when not 0.
  auto value = int64(column);
  if (!value) return fail(value.error());
  return *value != 0;
}

Result<std::vector<std::uint8_t>> Statement::blob(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_BLOB) return fail(type_error(column, type));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  // A zero-length blob can come back as a null pointer with size 0, and is answered as an empty
  // vector.
  if (!data || size <= 0) return std::vector<std::uint8_t>();
  return std::vector<std::uint8_t>(data, data + size);
}

}  // namespace arv::db
