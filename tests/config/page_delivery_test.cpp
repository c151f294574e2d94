/*
 * Exercises serving the embedded page. serve_asset looks a request path up in an AssetTable
 * through a chain of fallbacks, Brotli-decompresses the entry and types it by extension. For HTML
 * documents it also builds a Content-Security-Policy from the configured text, the table's script
 * hashes and fresh nonces. The fixture compresses a small in-memory page into the same table shape
 * the build produces. The remaining tests cover content types, the policy meta tag, the Policy
 * editor, the configured policy and service domain, and the page compiled into this build.
 */
#include "config/page_delivery.h"

#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "config/policy.h"
#include "fixtures/csp_hash.h"

namespace arv::config {
namespace {

// Compresses at quality 5 into a buffer sized from Brotli's worst-case bound. The encoder writes
// the real length back through size, and the buffer is then shrunk to it.
std::vector<unsigned char> compress(std::string_view text) {
  size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<unsigned char> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// A small page: a document, a script, a style sheet, and entries that exercise the fallbacks.
class PageDelivery : public ::testing::Test {
 protected:
  struct File {
    std::string key, text;
  };
  // /index.html must stay last: later tests read its text through files.back() and drop it with
  // assets.end() - 1. The other entries exercise space decoding, the .html fallback and the folder
  // index.
  std::vector<File> files{
      {"/a b.txt", "spaced"},
      {"/about.html", "<html><head></head><body>about</body></html>"},
      {"/assets/app.css", "body{}"},
      {"/assets/app.js", "console.log('app')"},
      {"/docs/index.html", "<html><head></head><body>docs</body></html>"},
      {"/index.html",
       "<!doctype html><html><head><script type=\"module\" src=\"/assets/app.js\"></script>"
       "</head><body><div id=\"root\"></div></body></html>"},
  };
  // data[i] holds the compressed form of files[i]; SetUp fills the two in step.
  std::vector<std::vector<unsigned char>> data;
  std::vector<EmbeddedAsset> assets;
  std::vector<std::string_view> hashes{"'sha256-SCRIPT='"};
  std::vector<std::string_view> index_hashes{"'sha256-INLINE='"};
  std::vector<DocumentHashes> documents;
  AssetTable table;

  // data and assets are appended to, while documents and table are reassigned. A test that edits
  // files must therefore clear data and assets before calling SetUp again.
  void SetUp() override {
    for (const auto& f : files) data.push_back(compress(f.text));
    for (size_t i = 0; i < files.size(); ++i) assets.push_back({files[i].key, data[i]});
    documents = {{"/index.html", index_hashes}};
    table = {assets, hashes, documents};
  }
};

constexpr std::string_view kPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'";

TEST_F(PageDelivery, PathsResolveByTheFallbackSteps) {
  struct Case {
    std::string_view path, key;
  };
  // The cases cover each step: an empty path or '/' gives the document, percent-escapes are
  // decoded, one trailing slash is dropped, and then come the exact key, key + .html, key +
  // /index.html, and finally the document itself.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/app.js/", "/assets/app.js"},   // one trailing slash dropped
      {"/assets/app%2Ejs", "/assets/app.js"},  // percent-escapes decoded
      {"/a%20b.txt", "/a b.txt"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/nothing/here", "/index.html"},     // unknown paths get the document
      {"/assets/app%zz", "/index.html"},    // a broken escape stays literal, so no entry matches
      {"/assets/app.js//", "/index.html"},  // only one slash is dropped
  };
  for (const auto& c : cases) {
    auto served = serve_asset(table, c.path, kPolicy);
    ASSERT_TRUE(served) << c.path << ": " << served.error();
    EXPECT_EQ(served->key, c.key) << c.path;
  }
}

TEST_F(PageDelivery, BodiesAreDecompressedAndTypedByExtension) {
  auto js = serve_asset(table, "/assets/app.js", kPolicy);
  ASSERT_TRUE(js);
  EXPECT_EQ(js->body, "console.log('app')");
  EXPECT_EQ(js->content_type, "text/javascript");
  // Only documents get a policy; the script and the style sheet carry none.
  EXPECT_FALSE(js->content_security_policy);
  auto css = serve_asset(table, "/assets/app.css", kPolicy);
  ASSERT_TRUE(css);
  EXPECT_EQ(css->content_type, "text/css");
  EXPECT_FALSE(css->content_security_policy);
  auto html = serve_asset(table, "/", kPolicy);
  ASSERT_TRUE(html);
  EXPECT_EQ(html->content_type, "text/html");
  // files.back() is /index.html, which is where '/' resolves.
  EXPECT_EQ(html->body, files.back().text);
}

TEST_F(PageDelivery, DocumentsCarryThePolicyWithSelfAndTheScriptHashes) {
  auto index = serve_asset(table, "/", kPolicy);
  ASSERT_TRUE(index);
  // There is no script-src in kPolicy, so a new one is appended: 'self' first, then the table-wide
  // hash, then the index's own inline hash.
  EXPECT_EQ(index->content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' "
            "'sha256-SCRIPT=' 'sha256-INLINE='");
  // Another document gets the hashes for every document but not the index's own.
  auto about = serve_asset(table, "/about", kPolicy);
  ASSERT_TRUE(about);
  EXPECT_EQ(about->content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' "
            "'sha256-SCRIPT='");
  // A fallback to the document carries the same header.
  auto missing = serve_asset(table, "/missing", kPolicy);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->content_security_policy, index->content_security_policy);
  // No configured policy: no header at all.
  auto bare = serve_asset(table, "/", std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->content_security_policy);
}

TEST_F(PageDelivery, NoncePlaceholdersGetFreshNumbersNamedInThePolicy) {
  // files[1] is /about.html. Its text becomes a script tag and a style tag, each with a nonce
  // placeholder.
  files[1].text = std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) +
                  "\">x</script><style nonce=\"" + std::string(kStyleNoncePlaceholder) +
                  "\"></style>";
  // SetUp appends, so the old compressed data and asset entries are cleared first to keep data[i]
  // matched with files[i].
  data.clear();
  assets.clear();
  SetUp();
  auto a = serve_asset(table, "/about.html", kPolicy);
  auto b = serve_asset(table, "/about.html", kPolicy);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body.find(kScriptNoncePlaceholder), std::string::npos);
  EXPECT_EQ(a->body.find(kStyleNoncePlaceholder), std::string::npos);
  // Reads the first nonce attribute, which is the script's. It starts 7 characters after the start
  // of nonce=" and runs to the next quote.
  auto nonce_at = a->body.find("nonce=\"") + 7;
  std::string nonce = a->body.substr(nonce_at, a->body.find('"', nonce_at) - nonce_at);
  ASSERT_FALSE(nonce.empty());
  EXPECT_NE(a->content_security_policy->find("script-src 'self' 'nonce-" + nonce +
                                             "' "
                                             "'sha256-SCRIPT='"),
            std::string::npos)
      << *a->content_security_policy;
  // The style nonce is added after the sources already in style-src, so 'unsafe-inline' stays
  // ahead of it.
  EXPECT_NE(a->content_security_policy->find("style-src 'self' 'unsafe-inline' 'nonce-"),
            std::string::npos);
  EXPECT_NE(a->body, b->body);  // every request draws new nonces
}

TEST_F(PageDelivery, FailsOnlyWithoutADocumentOrOnACorruptEntry) {
  // The last asset, /index.html, is dropped and no documents are given, so unknown paths have
  // nothing to fall back to.
  std::vector<EmbeddedAsset> no_index(assets.begin(), assets.end() - 1);
  AssetTable without{no_index, hashes, {}};
  // A direct hit still works without a document.
  EXPECT_TRUE(serve_asset(without, "/assets/app.js", kPolicy));
  auto missing = serve_asset(without, "/nowhere", kPolicy);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "asset not found: /nowhere");

  // Bytes that Brotli cannot decode turn into a read error that names the entry's key.
  const unsigned char garbage[] = {0xff, 0x00, 0x12, 0x34};
  std::vector<EmbeddedAsset> corrupt{{"/index.html", garbage}};
  auto broken = serve_asset(AssetTable{corrupt, {}, {}}, "/", kPolicy);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "asset /index.html cannot be read: corrupt entry");
}

TEST(ContentType, FollowsTheExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  // The extension is matched without regard to case, so .CSS gives text/css.
  EXPECT_EQ(content_type_for("/assets/index-x.CSS"), "text/css");
  EXPECT_EQ(content_type_for("/assets/index-x.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/logo.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/font.woff2"), "font/woff2");
  // A path with no extension gets the generic binary type.
  EXPECT_EQ(content_type_for("/blob"), "application/octet-stream");
}

TEST(PolicyMeta, GoesRightAfterTheHeadTagEscaped) {
  const std::string policy = "default-src 'self'; script-src 'self' 'sha256-a+b/c='";
  // The meta tag goes right after the first head start tag, whatever its case or attributes. The
  // policy text is HTML-escaped for the attribute value, as the second case's quotes, angle
  // brackets and ampersand show.
  EXPECT_EQ(
      with_policy_meta("<!doctype html><html><HEAD lang=x><title>t</title></head></html>", policy),
      "<!doctype html><html><HEAD lang=x><meta http-equiv=\"Content-Security-Policy\" "
      "content=\"default-src 'self'; script-src 'self' 'sha256-a+b/c='\"><title>t</title>"
      "</head></html>");
  // <header> is not the head; without a head the meta goes after the doctype.
  EXPECT_EQ(with_policy_meta("<!DOCTYPE html><body><header>h</header></body>", "a \"b\" <c>&"),
            "<!DOCTYPE html><meta http-equiv=\"Content-Security-Policy\" content=\"a &quot;b&quot; "
            "&lt;c&gt;&amp;\"><body><header>h</header></body>");
}

TEST(Policy, AddsSourcesKeepingOrderAndSelf) {
  // Parsing trims spaces and drops the empty directive left by the doubled semicolon, and text()
  // rejoins with '; '.
  auto p = Policy::parse("  default-src 'self' ;script-src https://x;; img-src data:");
  EXPECT_EQ(p.text(), "default-src 'self'; script-src https://x; img-src data:");
  // 'self' is added when a directive lacks it, and the new sources go after the existing ones. A
  // directive that did not exist is appended at the end.
  p.add_sources("script-src", {"'sha256-A='"});
  p.add_sources("style-src", {});  // nothing to add: no directive created
  p.add_sources("font-src", {"'nonce-1'"});
  EXPECT_EQ(p.text(),
            "default-src 'self'; script-src https://x 'self' 'sha256-A='; img-src data:; "
            "font-src 'self' 'nonce-1'");
}

TEST(Policy, ConfiguredTextAndServiceDomain) {
  // connect-src allows every subdomain of the service domain plus the storage host over https, and
  // img-src allows data: plus the storage host.
  EXPECT_EQ(configured_policy("https://app.arvelune.example", "storage.arvelune.example"),
            "default-src 'self'; connect-src 'self' https://*.arvelune.example "
            "https://storage.arvelune.example; img-src 'self' data: "
            "https://storage.arvelune.example; style-src 'self' 'unsafe-inline'");
  // The scheme, port and path are dropped. A host of three or more labels loses only its first
  // label, while a two-label host or an IP address stays whole.
  EXPECT_EQ(service_domain("https://app.arvelune.example"), "arvelune.example");
  EXPECT_EQ(service_domain("https://a.b.arvelune.example:8443/x"), "b.arvelune.example");
  EXPECT_EQ(service_domain("https://arvelune.example/"), "arvelune.example");
  EXPECT_EQ(service_domain("http://127.0.0.1:8787"), "127.0.0.1");
}

// The page compiled into this build: the document's policy names the hash of every script
// exactly as served, and the document loads those scripts.
TEST(EmbeddedPage, DocumentPolicyCarriesTheHashOfTheServedScript) {
  const AssetTable& table = embedded_assets();
  ASSERT_NE(table.find("/index.html"), nullptr);
  auto index = serve_asset(table, "/", "default-src 'self'");
  ASSERT_TRUE(index) << index.error();
  ASSERT_TRUE(index->content_security_policy);
  // This uses the real table compiled into the build. Each script's served bytes must hash to a
  // source named in the document's policy.
  int scripts = 0;
  for (const auto& asset : table.assets) {
    if (!asset.key.ends_with(".js")) continue;
    ++scripts;
    auto script = serve_asset(table, asset.key, "default-src 'self'");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->content_type, "text/javascript");
    EXPECT_NE(index->content_security_policy->find("script-src 'self' "), std::string::npos);
    EXPECT_NE(index->content_security_policy->find(test::csp_sha256_source(script->body)),
              std::string::npos)
        << asset.key << " in " << *index->content_security_policy;
    // Each script's key must also appear in the document body.
    EXPECT_NE(index->body.find(std::string(asset.key)), std::string::npos) << asset.key;
  }
  EXPECT_GE(scripts, 1);
  // With only default-src configured, unsafe-inline must not appear anywhere in the served
  // document policy.
  EXPECT_EQ(index->content_security_policy->find("unsafe-inline"), std::string::npos);
}

}  // namespace
}  // namespace arv::config
