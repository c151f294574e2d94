// Build step: turns every file of the page's build folder into a C++ source holding the Brotli
// asset table and the script hashes of the content security policy.
//
//   arvelune-embed-assets <page build folder> <output .cpp>
//
// Keys are the files' paths below the folder with a leading "/". Every script file (.js, .mjs)
// contributes "'sha256-<base64>'" of its exact bytes to the hashes of every HTML document; each
// HTML document also records the hashes of its own inline scripts.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string key;
  std::string bytes;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string csp_hash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string brotli(const std::string& in) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Contents of the <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> found;
  const std::string low = lower(html);
  size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string_view tag(low.data() + pos, tag_end - pos);
    size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = false;
    for (size_t i = tag.find("src"); i != std::string_view::npos; i = tag.find("src", i + 1)) {
      char before = tag[i - 1];
      size_t after = i + 3;
      while (after < tag.size() && std::isspace(static_cast<unsigned char>(tag[after]))) ++after;
      if (std::isspace(static_cast<unsigned char>(before)) && after < tag.size() &&
          tag[after] == '=')
        has_src = true;
    }
    if (!has_src) found.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close;
  }
  return found;
}

std::string cpp_string(std::string_view s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      r += '\\';
      r += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      r += buf;
    } else {
      r += static_cast<char>(c);
    }
  }
  return r + "\"";
}

void write_bytes(std::ostream& out, const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: arvelune-embed-assets <page build folder> <output .cpp>\n";
    return 2;
  }
  try {
    const fs::path root = argv[1];
    if (!fs::is_directory(root)) throw std::runtime_error("not a folder: " + root.string());
    std::vector<Entry> entries;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      if (!item.is_regular_file()) continue;
      std::string key = "/" + fs::relative(item.path(), root).generic_string();
      entries.push_back({key, read_file(item.path())});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
    if (std::none_of(entries.begin(), entries.end(),
                     [](const Entry& e) { return e.key == "/index.html"; }))
      throw std::runtime_error("the page has no index.html in " + root.string());

    std::vector<std::string> script_hashes;
    for (const auto& e : entries)
      if (ends_with(lower(e.key), ".js") || ends_with(lower(e.key), ".mjs"))
        script_hashes.push_back(csp_hash(e.bytes));

    std::ostringstream out;
    out << "// Generated by arvelune-embed-assets from the page build. Do not edit.\n"
        << "#include \"config/assets.h\"\n\n"
        << "namespace arv::config {\nnamespace {\n";
    for (size_t i = 0; i < entries.size(); ++i) {
      out << "\nconst unsigned char kData" << i << "[] = {";
      write_bytes(out, brotli(entries[i].bytes));
      out << "\n};\n";
    }
    out << "\nconst EmbeddedAsset kAssets[] = {\n";
    for (size_t i = 0; i < entries.size(); ++i)
      out << "    {" << cpp_string(entries[i].key) << ", kData" << i << "},\n";
    out << "};\n\nconst std::string_view kScriptHashes[] = {\n";
    for (const auto& h : script_hashes) out << "    " << cpp_string(h) << ",\n";
    out << "    \"\"};\n";

    std::vector<std::pair<std::string, std::vector<std::string>>> documents;
    for (const auto& e : entries) {
      if (!ends_with(lower(e.key), ".html")) continue;
      std::vector<std::string> hashes;
      for (const auto& s : inline_scripts(e.bytes)) hashes.push_back(csp_hash(s));
      documents.emplace_back(e.key, hashes);
    }
    for (size_t i = 0; i < documents.size(); ++i) {
      out << "\nconst std::string_view kDocHashes" << i << "[] = {";
      for (const auto& h : documents[i].second) out << cpp_string(h) << ", ";
      out << "\"\"};\n";
    }
    out << "\nconst DocumentHashes kDocuments[] = {\n";
    for (size_t i = 0; i < documents.size(); ++i)
      out << "    {" << cpp_string(documents[i].first) << ", std::span(kDocHashes" << i << ", "
          << documents[i].second.size() << ")},\n";
    out << "};\n\n}  // namespace\n\n"
        << "const AssetTable& embedded_assets() {\n"
        << "  static const AssetTable table{kAssets, std::span(kScriptHashes, "
        << script_hashes.size() << "), kDocuments};\n"
        << "  return table;\n}\n\n}  // namespace arv::config\n";

    const fs::path target = argv[2];
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file) throw std::runtime_error("cannot write " + target.string());
  } catch (const std::exception& e) {
    std::cerr << "arvelune-embed-assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
