// POSIX descriptor helpers.
#include "base/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/failure.h"
#include "base/file_system.h"

namespace kv {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

bool UniqueFd::Close() {
  if (fd_ < 0) return true;
  return ::close(release()) == 0;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

FileLock::FileLock(int fd, Mode mode) {
  const int operation = mode == Mode::kShared ? LOCK_SH : LOCK_EX;
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  if (result == 0) fd_ = fd;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Unlock();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileLock::Unlock() {
  if (fd_ < 0) return;
  const int error = errno;  // an unlock leaves the caller's errno as it was
  ::flock(fd_, LOCK_UN);
  errno = error;
  fd_ = -1;
}

UniqueFd OpenFile(const std::string& path, int flags, mode_t mode) {
  return OpenFileAt(AT_FDCWD, path, flags, mode);
}

UniqueFd OpenFileAt(int dir, const std::string& name, int flags, mode_t mode) {
  UniqueFd fd;
  do {
    fd = CurrentFileSystem().OpenAt(dir, name, flags | O_CLOEXEC, mode);
  } while (!fd.valid() && errno == EINTR);
  return fd;
}

namespace {

FileIdentity IdentityFrom(const struct stat& st) {
  return FileIdentity{
      .device = st.st_dev,
      .inode = st.st_ino,
      .size = static_cast<std::uint64_t>(st.st_size),
      .modified_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
      .changed_ns = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec,
  };
}

// Removes whatever the name `name` in `dir` stands for (not what a symlink points to). True if
// the name is free now.
bool RemoveName(int dir, const std::string& name) {
  if (CurrentFileSystem().UnlinkAt(dir, name, 0) == 0 || errno == ENOENT) return true;
  // Linux answers EISDIR for a directory, POSIX allows EPERM.
  if (errno != EISDIR && errno != EPERM) return false;
  const int unlink_error = errno;
  if (CurrentFileSystem().UnlinkAt(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  if (errno == ENOTDIR) errno = unlink_error;  // not a directory: unlink's answer holds
  return false;
}

// What stands at `path` cannot be removed to make a fresh file there (errno says why): the
// operator must mend it.
void ReportStanding(std::string_view shown) {
  Report({.kind = Failure::Kind::kNameInTheWay, .path = std::string(shown), .error = errno});
}

}  // namespace

std::optional<FileIdentity> IdentityOf(int fd) {
  struct stat st;
  if (CurrentFileSystem().Fstat(fd, &st) != 0) return std::nullopt;
  return IdentityFrom(st);
}

std::optional<FileIdentity> IdentityOfPath(const std::string& path) {
  return IdentityAt(AT_FDCWD, path);
}

std::optional<FileIdentity> IdentityAt(int dir, const std::string& name) {
  struct stat st;
  if (CurrentFileSystem().StatAt(dir, name, &st, 0) != 0) return std::nullopt;
  return IdentityFrom(st);
}

UniqueFd MakeFreshFile(const std::string& path, mode_t mode) {
  return MakeFreshFileAt(AT_FDCWD, path, path, mode);
}

UniqueFd MakeFreshFileAt(int dir, const std::string& name, std::string_view shown, mode_t mode) {
  // A name that something else fills again between the removal and the creation, time after
  // time, ends the attempts.
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    UniqueFd fd = OpenFileAt(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd.valid() || errno != EEXIST) return fd;
    if (!RemoveName(dir, name)) break;
    errno = EEXIST;
  }
  ReportStanding(shown);
  return UniqueFd();
}

bool FreshFileCanBeMade(const std::string& path) {
  return FreshFileCanBeMadeAt(AT_FDCWD, path, path);
}

bool FreshFileCanBeMadeAt(int dir, const std::string& name, std::string_view shown) {
  struct stat st;
  if (CurrentFileSystem().StatAt(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT;
  }
  if (!S_ISDIR(st.st_mode) || CurrentFileSystem().UnlinkAt(dir, name, AT_REMOVEDIR) == 0 ||
      errno == ENOENT) {
    return true;
  }
  ReportStanding(shown);
  return false;
}

bool ReadExactlyAt(int fd, std::uint64_t offset, std::size_t length, std::string& out) {
  out.resize(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n =
        CurrentFileSystem().Pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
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
    const ssize_t n = CurrentFileSystem().Write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

bool WriteAllAt(int fd, std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n =
        CurrentFileSystem().Pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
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
    const ssize_t n = CurrentFileSystem().CopyFileRange(in, &from, out, &to, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // File systems (or kernels) without an in-kernel copy between these two files.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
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

std::optional<std::uint64_t> CopySpans(int in, std::span<const FileSpan> spans, int out) {
  std::uint64_t total = 0;
  for (const FileSpan& span : spans) total += span.length;
  // Spans this long on average are copied in the kernel, one call each.
  constexpr std::uint64_t kKernelCopyFrom = std::uint64_t{256} << 10;
  if (spans.empty() || total / spans.size() >= kKernelCopyFrom) {
    std::uint64_t written = 0;
    for (const FileSpan& span : spans) {
      if (!CopyRange(in, span.offset, out, written, span.length)) return std::nullopt;
      written += span.length;
    }
    return written;
  }
  // One pass over the file from the first span to the end of the last, a block at a time; the
  // spans' bytes gather in `pending` until a block's worth is written.
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::string block;
  std::string pending;
  std::uint64_t written = 0;
  std::size_t next = 0;  // the first span not wholly gathered
  std::uint64_t at = spans.front().offset;
  const std::uint64_t end = spans.back().offset + spans.back().length;
  while (at < end) {
    const std::size_t length = std::min<std::uint64_t>(kBlock, end - at);
    if (!ReadExactlyAt(in, at, length, block)) return std::nullopt;
    const std::uint64_t block_end = at + length;
    for (; next < spans.size() && spans[next].offset < block_end; ++next) {
      const std::uint64_t from = std::max(spans[next].offset, at);
      const std::uint64_t to = std::min(spans[next].offset + spans[next].length, block_end);
      pending.append(block, from - at, to - from);
      if (spans[next].offset + spans[next].length > block_end) break;  // goes on in the next
    }
    if (pending.size() >= kBlock || block_end == end) {
      if (!WriteAllAt(out, written, pending)) return std::nullopt;
      written += pending.size();
      pending.clear();
    }
    at = block_end;
  }
  return written;
}

bool ForEachLine(int fd, std::size_t max_head, const std::function<void(const LineHead&)>& visit,
                 std::size_t block) {
  std::string buffer(max_head + block, '\0');
  // The start of the current line stands at the start of `buffer`: all of it so far, or, once
  // it is longer than max_head (`long_line`), its head only.
  std::size_t held = 0;
  bool long_line = false;
  std::uint64_t line_offset = 0;
  std::uint64_t line_length = 0;  // of a long line: its bytes so far
  std::uint64_t offset = 0;       // of the next read
  auto pass = [&](std::string_view line, std::uint64_t length, bool terminated) {
    visit(LineHead{.offset = line_offset,
                   .length = length,
                   .head = line.substr(0, std::min<std::uint64_t>(length, max_head)),
                   .terminated = terminated});
    line_offset += length;
  };
  for (;;) {
    const ssize_t n =
        CurrentFileSystem().Pread(fd, buffer.data() + held, buffer.size() - held, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    offset += n;
    std::string_view fresh(buffer.data() + held, n);

    if (long_line) {
      const std::size_t feed = fresh.find('\n');
      if (feed == std::string_view::npos) {
        line_length += n;
        continue;
      }
      pass(std::string_view(buffer.data(), held), line_length + feed + 1, true);
      fresh.remove_prefix(feed + 1);
      std::memmove(buffer.data(), fresh.data(), fresh.size());
      fresh = std::string_view(buffer.data(), fresh.size());
      held = 0;
      long_line = false;
    }

    // The held start of a line (which holds no line feed) and the fresh bytes after it.
    const std::string_view filled(buffer.data(), held + fresh.size());
    std::size_t start = 0;
    for (std::size_t end = held; (end = filled.find('\n', end)) != std::string_view::npos;) {
      pass(filled.substr(start, end + 1 - start), end + 1 - start, true);
      start = ++end;
    }
    const std::size_t rest = filled.size() - start;
    long_line = rest > max_head;
    line_length = rest;
    held = long_line ? max_head : rest;
    std::memmove(buffer.data(), buffer.data() + start, held);
  }
  if (long_line) {
    pass(std::string_view(buffer.data(), held), line_length, false);
  } else if (held > 0) {
    pass(std::string_view(buffer.data(), held), held, false);
  }
  return true;
}

bool SetAppend(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_APPEND) == 0;
}

FlushCounts& Flushes() {
  static FlushCounts counts;
  return counts;
}

bool SyncFile(int fd) {
  int result;
  do {
    result = CurrentFileSystem().Fdatasync(fd);
  } while (result != 0 && errno == EINTR);
  Flushes().files.Add();
  if (result != 0) Flushes().failures.Add();
  return result == 0;
}

bool SyncDirectory(const std::string& dir) {
  const UniqueFd fd = OpenFile(dir, O_RDONLY | O_DIRECTORY);
  return fd.valid() && SyncDirectoryFd(fd.get());
}

bool SyncDirectoryFd(int dir) {
  int result;
  do {
    result = CurrentFileSystem().Fsync(dir);
  } while (result != 0 && errno == EINTR);
  Flushes().directories.Add();
  if (result != 0) Flushes().failures.Add();
  return result == 0;
}

}  // namespace kv
