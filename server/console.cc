// Server console.
#include "server/console.h"

#include <cstring>

namespace kv {

void Console::Error(std::string_view text, int error) {
  // This may change errno; `error` was taken by value beforehand.
  Flush();
  std::string line(text);
  line.append(": ").append(std::strerror(error)).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), err_);
  std::fflush(err_);
}

void Console::Flush() {
  // Line queues nothing when out_ is null, so this return also keeps fwrite from a null stream.
  if (pending_.empty()) return;
  std::fwrite(pending_.data(), 1, pending_.size(), out_);
  std::fflush(out_);
  pending_.clear();
}

}  // namespace kv
