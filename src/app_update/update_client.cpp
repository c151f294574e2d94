/*
 * Implements the update client. check() fetches the channel's manifest and turns a 2xx body into
 * the offered update. download() first checks the minisign signature's signer and its trusted
 * comment, before any request is made. It then creates the pending installer file on the blocking
 * pool and streams the body into it through engine callbacks that enforce the byte cap. Last, it
 * finishes and verifies the file on the blocking pool. The callbacks and the coroutine share one
 * heap Received record, whose flags are read only after the stream has returned.
 */
#include "app_update/update_client.h"

#include <cstddef>
#include <memory>

#include "app_update/minisign.h"
#include "arvelune/build_config.h"
#include "net/reply.h"
#include "runtime/blocking.h"

namespace arv::app_update {
namespace {

// A manifest is a few hundred bytes; anything this large is not one.
constexpr std::size_t kManifestCap = 1 << 20;

std::string user_agent() {
  return fmt::format("Arvelune-Desktop/{}", build::kVersion);
}

std::string reply_failure(std::string_view what, const net::ReplyError& error) {
  // TooLarge is given its own text; every other failure reports the error's own message.
  if (error.failure == net::ReplyFailure::TooLarge) return fmt::format("{}: reply too large", what);
  return fmt::format("{}: {}", what, error.error.message);
}

// Any status from 200 to 299 counts. check() handles 204 before calling this, so a 204 never
// reaches the manifest parser.
bool success(int status) {
  return status >= 200 && status <= 299;
}

}  // namespace

// The `file:` name is split on '_' and blanks, and each piece is compared whole. For example, with
// "app_1.4.2 x" the first piece "app" fails, the prefix "app_" is dropped, and "1.4.2" matches.
// "1.4.20" or "app-1.4.2" would not match "1.4.2".
Status check_signed_for_version(std::string_view trusted_comment, std::string_view version) {
  auto file = minisign_signed_file(trusted_comment);
  if (!file) return fail("the trusted comment names no file");
  std::string_view rest = *file;
  while (!rest.empty()) {
    const auto end = rest.find_first_of("_ ");
    if (rest.substr(0, end) == version) return ok();
    // The last piece is compared with end == npos above, and only then does the loop stop.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return failf("the signature is for {}, not for version {}", *file, version);
}

Result<UpdateClient> UpdateClient::build(UpdateClientSettings settings) {
  // Only the manifest address is checked here; the other settings are taken as given.
  if (auto allowed = net::check_url(settings.manifest_url); !allowed)
    return failf("update endpoint {}: {}", settings.manifest_url, allowed.error().message);
  return UpdateClient(std::move(settings));
}

boost::asio::awaitable<Result<std::optional<OfferedUpdate>>> UpdateClient::check() const {
  net::ClientOptions options;
  options.timeout = settings_.request_timeout;
  options.user_agent = user_agent();
  options.ca_file = settings_.ca_file;
  net::Request request(settings_.manifest_url);
  request.header("Accept", "application/json");
  net::ReplyOptions reply_options;
  reply_options.max_body_bytes = kManifestCap;
  // The body is read only for 2xx replies and is capped, so a larger reply fails as TooLarge.
  reply_options.read_body = net::ReadBody::Only2xx;
  auto reply =
      co_await net::fetch_reply(net::HttpClient(options), std::move(request), reply_options);
  if (!reply) co_return fail(reply_failure("manifest request failed", reply.error()));
  // "Nothing offered" is an empty optional and a success, not a failure.
  if (reply->status == 204) co_return std::optional<OfferedUpdate>{};
  if (!success(reply->status))
    co_return failf("manifest request failed: HTTP status {}", reply->status);
  // offered_update compares against the running version, so a 2xx reply can still offer nothing.
  auto offered = offered_update(reply->body, settings_.running);
  if (!offered) co_return failf("manifest: {}", offered.error());
  co_return std::move(*offered);
}

boost::asio::awaitable<Result<std::shared_ptr<PendingInstaller>>> UpdateClient::download(
    OfferedUpdate update, runtime::Runtime& runtime, std::filesystem::path folder) const {
  // The signature first: one of another key, with a changed comment or for another version
  // fetches nothing.
  auto key = read_minisign_public_key(settings_.public_key);
  if (!key) co_return failf("installer signature: {}", key.error());
  auto signature = read_minisign_signature(update.signature);
  if (!signature) co_return failf("installer signature: {}", signature.error());
  if (auto signer = check_minisign_signer(*key, *signature); !signer)
    co_return failf("installer signature: {}", signer.error());
  // This binds the signature to the offered version. A valid signature for another version's
  // installer fails here, before any download.
  if (auto bound = check_signed_for_version(signature->trusted_comment, update.version); !bound)
    co_return failf("installer signature: {}", bound.error());

  auto create = [folder, version = update.version]() -> Result<std::shared_ptr<PendingInstaller>> {
    auto created = PendingInstaller::create(folder, version);
    if (!created) return fail(std::move(created.error()));
    return std::make_shared<PendingInstaller>(std::move(*created));
  };
  // Creating the temporary file touches the disk, so it runs on the blocking pool rather than the
  // caller's executor.
  auto created = co_await runtime::run_blocking(runtime, std::move(create));
  if (!created) co_return failf("installer download failed: {}", created.error());

  // Filled on the engine thread; read here only once the transfer has ended. Owned by this frame
  // alone: the engine calls the consumer only until the transfer has completed, which it has
  // before this frame resumes (also when the caller's limit cancels it), so a cancelled download
  // has removed its temporary file by the time the caller goes on.
  struct Received {
    std::shared_ptr<PendingInstaller> file;
    int status = 0;
    bool too_large = false;
    std::string write_error;
  };
  auto owned = std::make_unique<Received>();
  owned->file = std::move(*created);
  Received* received = owned.get();
  // The cap is copied into both callbacks, so they read neither settings_ nor this object on the
  // engine thread.
  const std::uint64_t cap = settings_.max_installer_bytes;
  net::BodyConsumer consumer;
  consumer.on_head = [received, cap](const net::ResponseHead& head) {
    received->status = head.status;
    if (!success(head.status)) return false;
    // An announced length beyond the cap is refused before a byte of the body.
    if (auto length = head.content_length(); length && *length > cap) {
      received->too_large = true;
      return false;
    }
    return true;
  };
  consumer.on_data = [received, cap](std::span<const char> chunk) {
    // This compares against the remaining room rather than size plus chunk. Because every accepted
    // chunk fits, size() never exceeds cap, so the subtraction cannot wrap. With cap 100 and 90
    // bytes written, a 20-byte chunk exceeds the room of 10 and is refused.
    if (chunk.size() > cap - received->file->size()) {
      received->too_large = true;
      return false;
    }
    // A failed write keeps its message and stops the transfer.
    if (auto written = received->file->write(chunk); !written) {
      received->write_error = std::move(written.error());
      return false;
    }
    return true;
  };

  net::ClientOptions options;
  options.user_agent = user_agent();
  options.ca_file = settings_.ca_file;
  net::Request request(update.url);
  request.header("Accept", "application/octet-stream");
  auto streamed = co_await net::HttpClient(options).stream(std::move(request), std::move(consumer));
  // The consumer's flags are checked before the stream's result, so the log names the cap or the
  // write failure as the cause rather than whatever the stream returned for the stop.
  if (received->too_large)
    co_return failf("installer download failed: the installer is larger than {} bytes", cap);
  if (!received->write_error.empty())
    co_return failf("installer download failed: {}", received->write_error);
  if (!streamed) co_return failf("installer download failed: {}", streamed.error().message);
  if (!success(streamed->status))
    co_return failf("installer download failed: HTTP status {}", streamed->status);

  // The lambda holds its own copies of the file pointer and the key and takes the signature, so
  // the blocking pool needs nothing from this frame. finish() runs first so the file is complete.
  // A prehashed signature uses the digest computed while streaming; any other signature maps and
  // verifies the whole file.
  auto verify = [file_ptr = received->file, key = *key,
                 signature = std::move(*signature)]() -> Status {
    PendingInstaller& file = *file_ptr;
    if (auto finished = file.finish(); !finished) return finished;
    if (signature.prehashed)
      return verify_minisign_digest(file.fingerprint().digest, key, signature);
    return file.with_mapped_bytes(
        [&](std::string_view bytes) { return verify_minisign(bytes, key, signature); });
  };
  if (auto verified = co_await runtime::run_blocking(runtime, std::move(verify)); !verified)
    co_return failf("installer signature: {}", verified.error());
  // The verified file is handed back still under its temporary name.
  co_return std::move(received->file);
}

}  // namespace arv::app_update
