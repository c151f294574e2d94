// The local database: the one process-wide connection (`DB`), its opening and migration, the rule
// every data-access function follows, and the rows of the `tokens` table.
//
// The data-access rule: before init_database has succeeded every access fails with
// "Database not initialized"; otherwise the caller takes the connection's mutex for exactly one
// statement or one transaction. A holder that leaves by an exception breaks the mutex for the rest
// of the process, after which every access fails with "DB lock poisoned: {}".
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/sqlite.h"
#include "support/result.h"

namespace arv::db {

inline constexpr std::string_view kDatabaseFileName = "arvelune.db";
inline constexpr std::string_view kNotInitialized = "Database not initialized";
inline constexpr std::string_view kAlreadyInitialized = "Database already initialized";

// Opens (creating when missing) and migrates the database at `path`, then makes it the process's
// connection. Fails with "Database already initialized" when a connection is already set; the
// first one stays in use.
Status init_database(const std::filesystem::path& path);

namespace detail {
// Takes the connection under the data-access rule and calls fn(conn, ctx). Fails without calling
// it when there is no connection or the mutex is broken.
Status run_locked(void (*fn)(Connection&, void*), void* ctx);
}  // namespace detail

// Runs `body(Connection&)`, which answers a Result, holding the connection. For the data-access
// functions of the program; the body runs one statement or one transaction and waits for nothing
// else.
template <class F>
auto with_connection(F&& body) -> std::invoke_result_t<F&, Connection&> {
  using R = std::invoke_result_t<F&, Connection&>;
  struct Ctx {
    F& body;
    std::optional<R> result;
  } ctx{body, std::nullopt};
  auto status = detail::run_locked(
      [](Connection& conn, void* p) {
        auto* c = static_cast<Ctx*>(p);
        c->result.emplace(c->body(conn));
      },
      &ctx);
  if (!status) return R(std::unexpect, std::move(status.error()));
  return std::move(*ctx.result);
}

// Rows of `tokens`: protected token bytes by key. An absent key is "Query returned no rows".
Result<std::vector<std::uint8_t>> get_token(std::string_view key);
Status set_token(std::string_view key, std::span<const std::uint8_t> value);
// Several rows written in one transaction: all of them are stored, or none.
struct TokenRow {
  std::string_view key;
  std::span<const std::uint8_t> value;
};
Status set_tokens(std::span<const TokenRow> rows);
Status set_tokens(std::initializer_list<TokenRow> rows);
Status clear_tokens();

namespace testing {
// Closes and forgets the process's connection so that the next init_database opens another file.
// For tests only, between cases, while nothing else touches the database.
void reset_database();
}  // namespace testing

}  // namespace arv::db
