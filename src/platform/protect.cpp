/*
 * Keeps one random secretbox key per key folder and seals or opens byte blobs with it. Protecting
 * reads the key file and creates the folder and key on first use; opening only reads, and fails
 * when the key is absent. A key file is written under a temporary name, synced, then moved into
 * place without replacing, so concurrent first uses settle on one key. Each blob carries its own
 * fresh random nonce, so protecting the same data twice gives different blobs.
 */
#include "platform/protect.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "arvelune/build_config.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "support/random.h"
#include "support/sodium.h"

namespace arv::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kKeyFileName = "data-protection.key";
// Blob layout: magic, nonce, then the secretbox (MAC followed by the ciphertext).
constexpr std::array<std::uint8_t, 4> kMagic = {'A', 'V', 'P', '1'};
// Magic plus nonce is 4 + 24 = 28 bytes; the sealed box starts right after it.
constexpr std::size_t kHeaderSize = kMagic.size() + crypto_secretbox_NONCEBYTES;

// The key in memory, wiped when it goes out of scope.
struct Key {
  std::array<unsigned char, crypto_secretbox_KEYBYTES> bytes{};
  Key() = default;
  // Copying is deleted and a move zeroes the source, so a key's bytes live in one Key object at a
  // time.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  Key(Key&& other) noexcept : bytes(other.bytes) {
    sodium_memzero(other.bytes.data(), other.bytes.size());
  }
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

// Loops until all `size` bytes are in, retrying reads cut short by a signal. An end of file before
// then fails, and a size of 0 succeeds at once.
Status read_exactly(int fd, unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error_text(errno));
    if (n == 0) return fail("unexpected end of file");
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

// The key stored at `file`; none when there is no such file. Anything but a regular file of the
// right size owned by this user is refused rather than trusted.
Result<std::optional<Key>> read_key(const fs::path& file) {
  // O_NOFOLLOW makes a symbolic link at the key's name fail to open instead of being followed.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // A missing file is not an error; the caller decides whether to create a key.
    if (errno == ENOENT) return std::optional<Key>{};
    return failf("cannot open key file {}: {}", file.string(), error_text(errno));
  }
  struct stat st {};
  // fstat on the open descriptor checks the very file that will be read, not whatever the name
  // points at later.
  if (::fstat(fd.get(), &st) != 0)
    return failf("cannot read key file {}: {}", file.string(), error_text(errno));
  if (!S_ISREG(st.st_mode)) return failf("key file {} is not a regular file", file.string());
  if (st.st_uid != ::geteuid()) return failf("key file {} belongs to another user", file.string());
  // Exactly 32 bytes, libsodium's secretbox key size. Any other size is reported as damage rather
  // than padded or cut.
  if (st.st_size != static_cast<off_t>(crypto_secretbox_KEYBYTES))
    return failf("key file {} is damaged", file.string());
  Key key;
  if (auto r = read_exactly(fd.get(), key.bytes.data(), key.bytes.size()); !r)
    return failf("cannot read key file {}: {}", file.string(), r.error());
  return std::optional<Key>(std::move(key));
}

// Parents are created with default permissions, but the final folder is created with 0700 (less
// any umask bits). EEXIST from a concurrent creator counts as success.
Status make_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return ok();
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return failf("cannot create folder {}: {}", dir.parent_path().string(), ec.message());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return failf("cannot create folder {}: {}", dir.string(), error_text(errno));
  return ok();
}

// Writes a new random key under a temporary name and moves it into place without replacing, so
// the key file appears whole or not at all; when another process created one meanwhile, that one
// is used.
Result<Key> create_key(const fs::path& dir, const fs::path& file) {
  if (auto r = make_private_dir(dir); !r) return fail(r.error());
  // A hidden name made unique by a random UUID, so concurrent creators never share a temporary
  // file.
  const std::string temp_name = fmt::format(".{}.{}", kKeyFileName, uuid_v4());
  auto temp = TempFile::create_beside(file, temp_name, 0600);
  if (!temp) return failf("cannot create key file in {}: {}", dir.string(), temp.error());

  Key key;
  crypto_secretbox_keygen(key.bytes.data());
  const std::span<const char> bytes(reinterpret_cast<const char*>(key.bytes.data()),
                                    key.bytes.size());
  if (auto r = temp->write(bytes); !r)
    return failf("cannot write key file {}: {}", temp->path().string(), r.error());
  // Synced before the move, so the key's bytes are flushed before the file appears under its final
  // name.
  if (auto r = temp->sync(); !r)
    return failf("cannot write key file {}: {}", temp->path().string(), r.error());

  // Losing the race is not an error. The winner's key is read back and returned, and the key
  // generated here is wiped when `key` goes.
  if (auto moved = temp->commit_no_replace(); !moved) {
    if (moved.error() != kAlreadyExists)
      return failf("cannot create key file {}: {}", file.string(), moved.error());
    auto existing = read_key(file);
    if (!existing) return fail(existing.error());
    // The file existed when the move was refused but was gone by the time it was read.
    if (!*existing) return failf("key file {} vanished while being created", file.string());
    return std::move(**existing);
  }
  (void)sync_dir(dir);  // best effort: the key is already in place
  return key;
}

}  // namespace

std::optional<fs::path> default_protect_key_dir() {
  auto base = user_config_dir();
  if (!base) return std::nullopt;
  return *base / std::string(build::kAppIdentifier);
}

Result<Bytes> dpapi_protect(const fs::path& key_dir, std::span<const std::uint8_t> data) {
  if (!sodium_ready()) return fail("DPAPI encrypt failed: the crypto library cannot start");
  // A relative or empty folder is refused, so the key never lands relative to the current folder.
  if (!key_dir.is_absolute()) return fail("DPAPI encrypt failed: no folder for the protection key");
  const fs::path file = key_dir / kKeyFileName;
  auto stored = read_key(file);
  if (!stored) return failf("DPAPI encrypt failed: {}", stored.error());
  std::optional<Key> key = std::move(*stored);
  if (!key) {
    auto created = create_key(key_dir, file);
    if (!created) return failf("DPAPI encrypt failed: {}", created.error());
    key.emplace(std::move(*created));
  }

  // With a 16-byte MAC, 10 bytes of data give a 28 + 16 + 10 = 54-byte blob.
  Bytes blob(kHeaderSize + crypto_secretbox_MACBYTES + data.size());
  std::copy(kMagic.begin(), kMagic.end(), blob.begin());
  unsigned char* nonce = blob.data() + kMagic.size();
  // A fresh random nonce for each blob, stored in the clear in the header so the blob can be
  // opened.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  if (crypto_secretbox_easy(blob.data() + kHeaderSize, data.data(), data.size(), nonce,
                            key->bytes.data()) != 0)
    return fail("DPAPI encrypt failed: encryption failed");
  return blob;
}

Result<Bytes> dpapi_unprotect(const fs::path& key_dir, std::span<const std::uint8_t> blob) {
  if (!sodium_ready()) return fail("DPAPI decrypt failed: the crypto library cannot start");
  if (!key_dir.is_absolute()) return fail("DPAPI decrypt failed: no folder for the protection key");
  // Checked before the key is touched. Anything shorter than 28 + 16 = 44 bytes cannot hold a
  // header and a MAC, and the magic must match.
  if (blob.size() < kHeaderSize + crypto_secretbox_MACBYTES ||
      !std::equal(kMagic.begin(), kMagic.end(), blob.begin()))
    return fail("DPAPI decrypt failed: the data is not a protected blob");
  const fs::path file = key_dir / kKeyFileName;
  auto key = read_key(file);
  if (!key) return failf("DPAPI decrypt failed: {}", key.error());
  // Unlike protecting, opening never creates a key; a new key could not open earlier blobs anyway.
  if (!*key) return failf("DPAPI decrypt failed: no protection key at {}", file.string());

  // A 54-byte blob gives 54 - 28 - 16 = 10 bytes of plaintext, and a 44-byte blob opens to empty
  // data.
  Bytes plain(blob.size() - kHeaderSize - crypto_secretbox_MACBYTES);
  // The MAC is verified before any plaintext is produced. Tampering, truncation and a different
  // key all end in this same failure.
  if (crypto_secretbox_open_easy(plain.data(), blob.data() + kHeaderSize, blob.size() - kHeaderSize,
                                 blob.data() + kMagic.size(), (*key)->bytes.data()) != 0)
    return fail("DPAPI decrypt failed: the data is damaged or was protected under another key");
  return plain;
}

}  // namespace arv::platform
