// The free-space estimate's asks of the file system, and the process's file size limit.
#include "store/free_space.h"

#include <sys/resource.h>
#include <sys/statvfs.h>

#include "base/file_system.h"

namespace kv {

// A failed ask returns before any store, so the old estimate, its age and the block size stay.
std::optional<std::int64_t> FreeSpace::Ask(std::int64_t now) {
  struct statvfs st;
  if (dir_.fd() < 0 || CurrentFileSystem().Fstatvfs(dir_.fd(), &st) != 0) return std::nullopt;
  const auto block = static_cast<std::int64_t>(st.f_frsize > 0 ? st.f_frsize : st.f_bsize);
  // f_bavail counts units of f_frsize: 256 of 4096 bytes give 1 MiB.
  const auto free = static_cast<std::int64_t>(st.f_bavail) * block;
  // RoundUp divides by this, so it must never be zero.
  block_.store(block > 0 ? block : 4096, std::memory_order_relaxed);
  estimate_.store(free, std::memory_order_relaxed);
  asked_at_.store(now, std::memory_order_relaxed);
  return free;
}

std::uint64_t FileSizeLimit() {
  rlimit limit{};
  // A limit that cannot be read counts as none.
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return UINT64_MAX;
  }
  return limit.rlim_cur;
}

}  // namespace kv
