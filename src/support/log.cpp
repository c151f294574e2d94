#include "support/log.h"

#include <mutex>

namespace arv::log {
namespace {

struct SinkSlot {
  std::mutex mutex;
  Sink sink;
  Sink file;
};

SinkSlot& slot() {
  static SinkSlot s;
  return s;
}

}  // namespace

Sink set_sink(Sink sink) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  std::swap(s.sink, sink);
  return sink;
}

void set_file_sink(Sink sink) {
  auto& s = slot();
  {
    std::lock_guard lock(s.mutex);
    std::swap(s.file, sink);
  }
  // The previous one (now in `sink`) goes outside the lock: ending it may wait for its writer.
}

void write(Level level, std::string_view target, std::string message) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.sink && !s.file) return;
  const Record record{level, std::string(target), std::move(message)};
  if (s.file) s.file(record);
  if (s.sink) s.sink(record);
}

}  // namespace arv::log
