#include "db/database.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <sqlite3.h>

#include "db/schema.h"
#include "support/poisonable_mutex.h"
#include "support/utf8.h"

namespace arv::db {

namespace {

// Read-write, created when missing, URI names accepted, without SQLite's own connection mutex:
// DB's mutex serialises every use.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);
constexpr int kBusyTimeoutMs = 5000;

using Guarded = PoisonableMutex<Connection>;

// DB: set once by init_database and then never emptied. Readers load the pointer without a lock;
// `install` only serialises the setting.
struct Slot {
  std::mutex install;
  std::atomic<Guarded*> current{nullptr};
};

Slot& slot() {
  // Never destroyed: the connection stays open until the process ends, also while other threads
  // are still finishing during exit.
  static Slot* s = new Slot;
  return *s;
}

}  // namespace

Status init_database(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) return fail("Database path contains a NUL character");
  if (!utf8::is_valid(text)) return fail("Database path is not valid UTF-8");

  auto conn = Connection::open(text, kOpenFlags, kBusyTimeoutMs);
  if (!conn) return fail(conn.error());
  if (auto migrated = migrate(*conn); !migrated) return migrated;  // the connection closes here

  Slot& s = slot();
  std::lock_guard lock(s.install);
  if (s.current.load(std::memory_order_acquire) != nullptr)
    return fail(std::string(kAlreadyInitialized));
  s.current.store(new Guarded(std::move(*conn)), std::memory_order_release);
  return ok();
}

Status detail::run_locked(void (*fn)(Connection&, void*), void* ctx) {
  Guarded* db = slot().current.load(std::memory_order_acquire);
  if (db == nullptr) return fail(std::string(kNotInitialized));
  auto guard = db->lock();
  if (guard.poisoned()) return failf("DB lock poisoned: {}", kPoisonedLock);
  fn(*guard, ctx);  // an exception leaving here breaks the mutex
  return ok();
}

Result<std::vector<std::uint8_t>> get_token(std::string_view key) {
  return with_connection([&](Connection& conn) -> Result<std::vector<std::uint8_t>> {
    auto stmt = conn.query("SELECT value FROM tokens WHERE key = ?1", key);
    if (!stmt) return fail(stmt.error());
    if (auto row = stmt->single_row(); !row) return fail(row.error());
    return stmt->blob(0);
  });
}

Status set_token(std::string_view key, std::span<const std::uint8_t> value) {
  return with_connection([&](Connection& conn) -> Status {
    auto ran =
        conn.execute("INSERT OR REPLACE INTO tokens (key, value) VALUES (?1, ?2)", key, value);
    if (!ran) return fail(ran.error());
    return ok();
  });
}

Status set_tokens(std::span<const TokenRow> rows) {
  return with_connection([&](Connection& conn) -> Status {
    return transaction(conn, [&]() -> Status {
      for (const auto& row : rows) {
        auto ran = conn.execute("INSERT OR REPLACE INTO tokens (key, value) VALUES (?1, ?2)",
                                row.key, row.value);
        if (!ran) return fail(ran.error());
      }
      return ok();
    });
  });
}

Status set_tokens(std::initializer_list<TokenRow> rows) {
  return set_tokens(std::span<const TokenRow>(rows.begin(), rows.size()));
}

Status clear_tokens() {
  return with_connection([](Connection& conn) -> Status {
    auto ran = conn.execute("DELETE FROM tokens");
    if (!ran) return fail(ran.error());
    return ok();
  });
}

void testing::reset_database() {
  Slot& s = slot();
  std::lock_guard lock(s.install);
  delete s.current.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace arv::db
