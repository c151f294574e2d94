#include "config/page_delivery.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <brotli/decode.h>

#include "config/policy.h"
#include "support/ascii.h"
#include "support/encoding.h"
#include "support/random.h"
#include "support/utf8.h"

namespace arv::config {
namespace {

// Streams through a 64 KiB buffer, appending what each pass fills. The loop repeats only while the
// decoder reports more output pending.
Result<std::string> decompress(std::span<const unsigned char> data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return fail("out of memory");
  std::string out;
  const uint8_t* next_in = data.data();
  size_t avail_in = data.size();
  std::array<uint8_t, 64 * 1024> buffer;
  BrotliDecoderResult result;
  do {
    uint8_t* next_out = buffer.data();
    size_t avail_out = buffer.size();
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // A stream that stops short, or input left over after a complete stream, counts as corrupt. The
  // decoder state is destroyed before either answer.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return fail("corrupt entry");
  return out;
}

uint64_t random_u64() {
  uint64_t v = 0;
  if (auto bytes = random_bytes(sizeof v)) {
    std::memcpy(&v, bytes->data(), sizeof v);
  } else {
    // A nonce must stay unguessable: fall back to the kernel's source, never to a fixed value.
    std::random_device rd;
    // Used only when random_bytes fails. Two draws are combined, the first shifted into the high
    // half.
    v = (uint64_t{rd()} << 32) ^ rd();
  }
  return v;
}

// Replaces every occurrence of `placeholder` with a fresh random number; answers the nonce
// sources ("'nonce-N'").
std::vector<std::string> replace_nonces(std::string& body, std::string_view placeholder) {
  std::vector<std::string> sources;
  size_t pos = 0;
  while ((pos = body.find(placeholder, pos)) != std::string::npos) {
    std::string nonce = std::to_string(random_u64());
    body.replace(pos, placeholder.size(), nonce);
    // Skipping past the inserted number keeps the search from matching inside it. Each placeholder
    // gets its own nonce, so two placeholders yield two different sources.
    pos += nonce.size();
    sources.push_back("'nonce-" + nonce + "'");
  }
  return sources;
}

}  // namespace

std::string content_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},       {".htm", "text/html"},
      {".css", "text/css"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".json", "application/json"},
      {".map", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
      {".webp", "image/webp"},      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},       {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},         {".otf", "font/otf"},
      {".txt", "text/plain"},       {".wasm", "application/wasm"},
  };
  // Extensions are compared case-insensitively, and the first match in table order wins; "a.html"
  // does not end with ".htm". Unknown extensions fall to octet-stream.
  for (const auto& [ext, type] : kTypes)
    if (ascii_iends_with(key, ext)) return std::string(type);
  return "application/octet-stream";
}

Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view path,
                                std::optional<std::string_view> policy) {
  // One trailing slash is dropped before decoding, so "/docs/" tries "/docs", "/docs.html",
  // "/docs/index.html", then "/index.html". An empty path becomes "/index.html".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  if (decoded.empty())
    decoded = "index.html";
  else if (decoded.front() == '/')
    decoded.erase(0, 1);

  const std::string base = "/" + decoded;
  const EmbeddedAsset* entry = nullptr;
  for (const std::string& candidate :
       {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
    if ((entry = table.find(candidate))) break;
  }
  if (!entry) return failf("asset not found: {}", utf8::echo(base));

  auto body = decompress(entry->brotli);
  if (!body) return failf("asset {} cannot be read: {}", entry->key, body.error());

  ServedAsset served{std::string(entry->key), content_type_for(entry->key), std::move(*body), {}};
  // Only keys ending in lowercase ".html" get a policy, unlike the case-insensitive type check; a
  // ".htm" key is served without one.
  if (served.key.ends_with(".html") && policy) {
    Policy csp = Policy::parse(*policy);
    // Script sources are this request's nonces, then the hashes shared by all documents, then this
    // document's own. Style nonces are gathered separately from their own placeholder.
    std::vector<std::string> script_sources = replace_nonces(served.body, kScriptNoncePlaceholder);
    for (auto h : table.script_hashes) script_sources.emplace_back(h);
    for (auto h : table.document_hashes(served.key)) script_sources.emplace_back(h);
    std::vector<std::string> style_sources = replace_nonces(served.body, kStyleNoncePlaceholder);
    csp.add_sources("script-src", script_sources);
    csp.add_sources("style-src", style_sources);
    served.content_security_policy = csp.text();
  }
  return served;
}

std::string with_policy_meta(std::string_view html, std::string_view policy) {
  // Escaping &, ", < and > keeps the policy text from closing the content attribute or the tag.
  std::string escaped;
  for (char c : policy) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + escaped + "\">";
  // The tag is searched in a lowercased copy, so "<HEAD>" is found. ASCII lowering keeps the
  // length, so positions carry over to the original.
  const std::string lower = ascii_lowercase(html);
  size_t head = lower.find("<head");
  // The character after "<head" must be '>' or whitespace, so "<header>" is passed over and "<head
  // lang=x>" is accepted.
  while (head != std::string::npos && head + 5 < lower.size() && lower[head + 5] != '>' &&
         !std::isspace(static_cast<unsigned char>(lower[head + 5])))
    head = lower.find("<head", head + 5);  // skip <header> and the like
  std::string out(html);
  if (head != std::string::npos) {
    size_t end = lower.find('>', head);
    if (end != std::string::npos) return out.insert(end + 1, meta);
  }
  // No head element: the meta goes first, where the parser still opens the head for it.
  size_t doctype_end = lower.rfind("<!doctype", 0) == 0 ? lower.find('>') : std::string::npos;
  return out.insert(doctype_end == std::string::npos ? 0 : doctype_end + 1, meta);
}

}  // namespace arv::config
