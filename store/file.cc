// POSIX descriptor helpers.
#include "store/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace kv {

// Wraps POSIX descriptor calls so that callers see whole results: reads, writes and copies loop
// over short transfers and interrupted calls, and return false with the cause in errno. UniqueFd
// owns one descriptor, a negative number standing for none; moving from it leaves it empty.
// CopyRange falls back on ReadExactlyAt and WriteAllAt. BackgroundCloser passes descriptors
// through a locked queue to its own thread.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) {
  // A descriptor already held is closed before the new number is stored, so `fd` must not be the
  // one held.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

UniqueFd OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

namespace {

// Seconds are scaled in 64 bits before the nanoseconds are added: 2 s and 5 ns give 2,000,000,005.
FileIdentity IdentityFrom(const struct stat& st) {
  return FileIdentity{
      .device = st.st_dev,
      .inode = st.st_ino,
      .size = static_cast<std::uint64_t>(st.st_size),
      .modified_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
      .changed_ns = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec,
  };
}

}  // namespace

std::optional<FileIdentity> IdentityOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return IdentityFrom(st);
}

std::optional<FileIdentity> IdentityOfPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return IdentityFrom(st);
}

bool ReadExactlyAt(int fd, std::uint64_t offset, std::size_t length, std::string& out) {
  out.resize(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // End of file sets no errno, so EIO gives the caller a cause. `out` keeps its full length,
    // with only `done` bytes read.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += n;
  }
  return true;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

bool WriteAllAt(int fd, std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(n);
    offset += n;
  }
  return true;
}

namespace {

bool CopyThroughBuffer(int in, std::uint64_t in_offset, int out, std::uint64_t out_offset,
                       std::uint64_t length) {
  constexpr std::size_t kChunk = 1 << 20;
  std::string buffer;
  while (length > 0) {
    const std::size_t chunk = std::min<std::uint64_t>(length, kChunk);
    if (!ReadExactlyAt(in, in_offset, chunk, buffer)) return false;
    if (!WriteAllAt(out, out_offset, buffer)) return false;
    in_offset += chunk;
    out_offset += chunk;
    length -= chunk;
  }
  return true;
}

}  // namespace

bool CopyRange(int in, std::uint64_t in_offset, int out, std::uint64_t out_offset,
               std::uint64_t length) {
  while (length > 0) {
    auto from = static_cast<off_t>(in_offset);
    auto to = static_cast<off_t>(out_offset);
    const ssize_t n = ::copy_file_range(in, &from, out, &to, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // File systems (or kernels) without an in-kernel copy between these two files.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        // Earlier passes may have copied a part; the offsets and length moved on with it, so the
        // buffer takes over from there.
        return CopyThroughBuffer(in, in_offset, out, out_offset, length);
      }
      return false;
    }
    if (n == 0) {
      errno = EIO;  // the file is shorter than what was asked for
      return false;
    }
    in_offset += n;
    out_offset += n;
    length -= n;
  }
  return true;
}

bool ForEachLine(int fd, const std::function<void(std::string_view line)>& visit) {
  std::string buffer(1 << 20, '\0');
  std::size_t held = 0;  // bytes of an unfinished line at the start of `buffer`
  std::uint64_t offset = 0;
  for (;;) {
    // With no room left, pread would be asked for 0 bytes and its 0 would pass for end of file. A
    // 3 MiB line grows the buffer to 4 MiB.
    if (held == buffer.size()) buffer.resize(buffer.size() * 2);
    const ssize_t n =
        ::pread(fd, buffer.data() + held, buffer.size() - held, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    offset += n;

    const std::string_view filled(buffer.data(), held + n);
    std::size_t start = 0;
    for (std::size_t end; (end = filled.find('\n', start)) != std::string_view::npos;) {
      visit(filled.substr(start, end + 1 - start));
      start = end + 1;
    }
    held = filled.size() - start;
    // The unfinished tail moves to the front, where the next read continues it. The ranges may
    // overlap, and views passed to `visit` are overwritten.
    std::memmove(buffer.data(), buffer.data() + start, held);
  }
  if (held > 0) visit(std::string_view(buffer.data(), held));
  return true;
}

// F_SETFL replaces the status flags, so the current ones are read first. On Linux pwrite appends
// whatever its offset once O_APPEND is set, so WriteAllAt needs a descriptor without it.
bool SetAppend(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_APPEND) == 0;
}

BackgroundCloser::BackgroundCloser() {
  try {
    thread_ = std::thread(&BackgroundCloser::Run, this);
  } catch (const std::system_error&) {
    // Close closes on the caller's thread.
  }
}

BackgroundCloser::~BackgroundCloser() {
  {
    // Set under the lock, so that Run cannot test the flag, miss the notification and then sleep
    // on.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void BackgroundCloser::Close(UniqueFd fd) {
  if (!thread_.joinable()) return;  // `fd` closes on return
  {
    const std::lock_guard lock(mutex_);
    if (pending_.size() >= kMaxPending) return;  // likewise, after the lock is released
    pending_.push_back(std::move(fd));
    ++queued_count_;
  }
  queued_.notify_one();
}

void BackgroundCloser::WaitUntilClosed() {
  std::unique_lock lock(mutex_);
  // Descriptors are closed in queue order, so reaching this count covers all the earlier ones:
  // with 5 queued and 3 closed, two more closes end the wait, even if a sixth arrives.
  const std::uint64_t queued = queued_count_;
  closed_.wait(lock, [this, queued] { return closed_count_ >= queued; });
}

void BackgroundCloser::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, and everything is closed
    // One at a time, so that what waits stays counted in pending_.
    UniqueFd closing = std::move(pending_.front());
    pending_.pop_front();
    // The close runs without the lock, so Close can go on queueing; closed_count_ rises only once
    // it is done.
    lock.unlock();
    closing.reset();
    lock.lock();
    ++closed_count_;
    closed_.notify_all();
  }
}

}  // namespace kv
