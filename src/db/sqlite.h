// A thin RAII layer over the SQLite C API: a connection that closes itself and statements that
// finalise themselves. Values always go in as bound parameters; column reads check the stored type
// so that a row of an unexpected shape fails instead of being read as a default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace arv::db {

// Text of a single-row read that found no row.
inline constexpr std::string_view kNoRows = "Query returned no rows";

class Statement;

inline constexpr std::int64_t kSynchronousNormal = 1;

class Connection {
 public:
  // Opens `path` with the given SQLite open flags; extended result codes on and the busy time-out
  // set right after opening. On failure the handle is closed and SQLite's message answered.
  static Result<Connection> open(const std::string& path, int flags, int busy_timeout_ms);

  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), wal_(std::exchange(other.wal_, false)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a script of one or more statements without parameters (schema, pragmas, BEGIN/COMMIT).
  Status exec(const std::string& sql);
  Result<Statement> prepare(std::string_view sql);
  // Prepares `sql` with `values` bound to ?1, ?2, ..., ready to step through its rows.
  template <class... Args>
  Result<Statement> query(std::string_view sql, const Args&... values);
  // Prepares `sql` with `values` bound, runs it and answers the changed rows.
  template <class... Args>
  Result<std::int64_t> execute(std::string_view sql, const Args&... values);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // False while a transaction is open.
  bool autocommit() const;
  // The connection's "PRAGMA synchronous" level (0 off to 3 extra) and its change; SQLite
  // refuses a change while a transaction is open.
  Result<std::int64_t> synchronous_level();
  Status set_synchronous(std::int64_t level);
  // Asks for the write-ahead journal ("PRAGMA journal_mode=WAL") and answers whether SQLite
  // took it: where the file's system offers no shared memory it keeps its rollback journal and
  // says so only in the pragma's answer. The answer is remembered (write_ahead_log()).
  Result<bool> use_write_ahead_log();
  // Whether the last use_write_ahead_log() put the connection in the write-ahead journal.
  bool write_ahead_log() const { return wal_; }
  std::string last_error() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  bool wal_ = false;
};

// One prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Status bind(int index, std::string_view text);
  Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status bind(int index, std::int64_t value);
  Status bind(int index, std::int32_t value);
  // Booleans are stored as the 32-bit integer 1 or 0.
  Status bind(int index, bool value) {
    return bind(index, static_cast<std::int32_t>(value ? 1 : 0));
  }
  Status bind(int index, std::span<const std::uint8_t> blob);
  Status bind(int index, std::nullopt_t);
  template <class T>
  Status bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }

  // Binds every argument in order to ?1, ?2, ...
  template <class... Args>
  Status bind_all(const Args&... args) {
    int index = 0;
    Status status;
    ((status = status ? bind(++index, args) : status), ...);
    return status;
  }

  // Advances to the next row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the row that a single-row read expects; "Query returned no rows" when there is none.
  Status single_row();
  // Runs the statement to its end and answers the number of changed rows.
  Result<std::int64_t> run();
  // Clears the bindings' results so the statement can run again with new values.
  Status reset();

  // Column reads of the current row. A stored type that does not fit fails; NULL is accepted only
  // by the optional forms.
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::int64_t> int64(int column) const;
  Result<std::optional<std::int64_t>> optional_int64(int column) const;
  Result<std::int32_t> int32(int column) const;
  Result<bool> boolean(int column) const;
  Result<std::vector<std::uint8_t>> blob(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status check_bind(int rc) const;
  std::string column_name(int column) const;
  std::string type_error(int column, int found) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

template <class... Args>
Result<Statement> Connection::query(std::string_view sql, const Args&... values) {
  auto stmt = prepare(sql);
  if (!stmt) return stmt;
  if (auto bound = stmt->bind_all(values...); !bound) return fail(bound.error());
  return stmt;
}

template <class... Args>
Result<std::int64_t> Connection::execute(std::string_view sql, const Args&... values) {
  auto stmt = query(sql, values...);
  if (!stmt) return fail(stmt.error());
  return stmt->run();
}

// A write's answer when the number of changed rows does not matter: success, or its failure.
inline Status without_count(const Result<std::int64_t>& changed) {
  if (!changed) return fail(changed.error());
  return ok();
}

// Steps through every row of `stmt` and collects read_row(stmt) (a Result<T>) for each. A failing
// step or an unreadable row fails the whole list: no row is skipped.
template <class F>
auto collect_rows(Statement& stmt, F&& read_row)
    -> Result<std::vector<typename std::invoke_result_t<F&, const Statement&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const Statement&>::value_type;
  std::vector<T> rows;
  while (true) {
    auto row = stmt.step();
    if (!row) return fail(row.error());
    if (!*row) return rows;
    auto value = read_row(std::as_const(stmt));
    if (!value) return fail(std::move(value.error()));
    rows.push_back(std::move(*value));
  }
}

// Reads several fallible values into fields, keeping the first failure:
//   FieldReads reads;
//   reads(entry.id, stmt.text(0))(entry.total, stmt.int64(1));
//   if (reads.failure) return fail(*reads.failure);
struct FieldReads {
  std::optional<std::string> failure;
  template <class T, class U>
  FieldReads& operator()(T& target, Result<U> value) {
    if (failure) return *this;
    if (value)
      target = std::move(*value);
    else
      failure = std::move(value.error());
    return *this;
  }
};

// Runs `body` (answering a Result) inside "BEGIN DEFERRED" ... "COMMIT". Any failure, and an
// exception leaving `body`, rolls back; the first failure is answered. A failed COMMIT that left
// the transaction open is rolled back too.
template <class F>
auto transaction(Connection& conn, F&& body) -> decltype(body()) {
  using R = decltype(body());
  if (auto begun = conn.exec("BEGIN DEFERRED"); !begun) return R(std::unexpect, begun.error());
  struct RollbackUnlessDone {
    Connection& conn;
    bool done = false;
    ~RollbackUnlessDone() {
      if (!done && !conn.autocommit()) (void)conn.exec("ROLLBACK");
    }
  } guard{conn};
  R result = body();
  if (!result) return result;  // the guard rolls back
  if (auto committed = conn.exec("COMMIT"); !committed) return R(std::unexpect, committed.error());
  guard.done = true;
  return result;
}

// Runs `body` (answering a Result) with the commits it makes left unflushed: SQLite's
// synchronous=NORMAL under the write-ahead journal, the connection's own level put back after.
// Such a commit survives a crash of the program (it is in the journal file) but a power cut may
// take it; what survives is always every commit up to some point, in order, and the next flushed
// commit or checkpoint makes them durable. For writes that a later run can rebuild from
// elsewhere. Fails without running `body` when the level cannot be read or changed; a level that
// cannot be put back is answered as the failure, whatever `body` answered. A connection not in
// the write-ahead journal (write_ahead_log() false) runs `body` at its own level: there an
// unflushed commit could leave a corrupt file after a power cut, not just an older one.
template <class F>
auto unflushed(Connection& conn, F&& body) -> decltype(body()) {
  using R = decltype(body());
  if (!conn.write_ahead_log()) return body();
  auto level = conn.synchronous_level();
  if (!level) return R(std::unexpect, std::move(level.error()));
  if (auto set = conn.set_synchronous(kSynchronousNormal); !set)
    return R(std::unexpect, set.error());
  struct RestoreOnThrow {
    Connection& conn;
    std::int64_t level;
    bool done = false;
    ~RestoreOnThrow() {
      if (!done) (void)conn.set_synchronous(level);
    }
  } guard{conn, *level};
  R result = body();
  guard.done = true;
  if (auto back = conn.set_synchronous(*level); !back) return R(std::unexpect, back.error());
  return result;
}

}  // namespace arv::db
