#include "support/log.h"

#include <mutex>

namespace arv::log {
namespace {

struct SinkSlot {
  std::mutex mutex;
  Sink sink;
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

void write(Level level, std::string_view target, std::string message) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.sink) s.sink(Record{level, std::string(target), std::move(message)});
}

}  // namespace arv::log
