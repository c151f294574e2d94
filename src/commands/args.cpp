/*
 * Holds the non-template parts of the argument readers: the invalid_args text that wraps every
 * argument failure, and a reader for text with a size limit.
 */
#include "commands/args.h"

namespace arv::commands {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

Result<std::string> bounded_text_arg(const nlohmann::json& args, std::string_view command,
                                     std::string_view key, std::size_t max_bytes) {
  // The length is checked in bytes after decoding. With `max_bytes` 1024, a 1025-byte string fails
  // here, and arg_with then wraps the text with the key and command.
  return arg_with(args, command, key, [max_bytes](const nlohmann::json& v) -> Result<std::string> {
    auto text = json::read<std::string>(v);
    if (!text) return text;
    if (text->size() > max_bytes)
      return failf("invalid length {}, expected a string of at most {} bytes", text->size(),
                   max_bytes);
    return text;
  });
}

}  // namespace arv::commands
