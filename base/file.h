// The floor under every folder: the owner of a POSIX descriptor, file locks, and the file
// helpers the record store, its journal, the cache's snapshot and the server use.
//
// Every function retries on EINTR and on short transfers; on failure it returns false (or
// nullopt) with errno set by the failing call.
#ifndef KV_BASE_FILE_H_
#define KV_BASE_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/counter.h"

namespace kv {

// Owns one file descriptor and closes it exactly once. Movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);
  // Closes the descriptor now. Returns false, with errno set by close(), when the system
  // reports an error for it (for a file: data written before may be lost). The descriptor is
  // released either way; closing nothing succeeds.
  bool Close();

 private:
  int fd_ = -1;
};

// Holds an flock on an open file from construction until destruction. The lock belongs to the
// open file description, so two opens of one file exclude each other even within one process;
// a shared lock admits other shared ones, an exclusive lock excludes every other. Movable, not
// copyable.
class FileLock {
 public:
  enum class Mode { kShared, kExclusive };

  FileLock() = default;
  // Waits until the lock on `fd` is had. If it cannot be had, held() is false and errno tells
  // why. REQUIRES: `fd` stays open while the lock is held.
  FileLock(int fd, Mode mode);
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Unlock(); }

  bool held() const { return fd_ >= 0; }

 private:
  void Unlock();

  int fd_ = -1;
};

// Opens `path` with `flags` (O_CLOEXEC is added) and `mode` for created files.
UniqueFd OpenFile(const std::string& path, int flags, mode_t mode = 0666);

// The helpers below that name a file by its path have a form for a name in the directory open
// as `dir` (AT_FDCWD: the working directory) as well, ending in At; their messages name the
// file as `shown`. base/directory.h wraps them for a held directory.
UniqueFd OpenFileAt(int dir, const std::string& name, int flags, mode_t mode);

// Makes a new, empty regular file under `path` and opens it for reading and writing. Nothing
// that stands at `path` is ever opened, followed or truncated: it is removed first, whatever it
// is (a stale file, a hard link to another file, a symlink, whose target stays as it is, a
// FIFO, an empty directory), and the file is then created with O_CREAT | O_EXCL | O_NOFOLLOW.
// So pass only a name that is the caller's own to reuse. When what stands there cannot be
// removed (a directory that is not empty, a name the process may not remove), it is reported
// as a Failure of kind kNameInTheWay (base/failure.h), for no caller can mend that and the
// operator must. Any failure returns an invalid descriptor with
// errno set; a failure to create (no such directory, no permission, no descriptor) prints
// nothing. Costs one open when nothing stands at `path`.
UniqueFd MakeFreshFile(const std::string& path, mode_t mode = 0666);

// Whether MakeFreshFile(path) would find its name free: nothing stands there, or something it
// may remove, which a directory is only when empty (and it is removed now). When it would not,
// it reports the same Failure as MakeFreshFile. Costs one lstat.
bool FreshFileCanBeMade(const std::string& path);

UniqueFd MakeFreshFileAt(int dir, const std::string& name, std::string_view shown, mode_t mode);
bool FreshFileCanBeMadeAt(int dir, const std::string& name, std::string_view shown);

// What identifies the state of a file: which file it is, and its size and change times.
// Two equal identities mean the file was neither replaced nor written in between (to the
// resolution of the file system's clock).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> IdentityOf(int fd);
// The identity of the file that `path` names now; nullopt (errno set) if there is none.
std::optional<FileIdentity> IdentityOfPath(const std::string& path);
std::optional<FileIdentity> IdentityAt(int dir, const std::string& name);

// Reads exactly `length` bytes at `offset` into `out` (replacing its contents). Fails, with
// errno EIO, if the file ends first.
bool ReadExactlyAt(int fd, std::uint64_t offset, std::size_t length, std::string& out);

// Writes all of `bytes` at the descriptor's file position (the end, for O_APPEND).
bool WriteAll(int fd, std::string_view bytes);

// Writes all of `bytes` at `offset`.
bool WriteAllAt(int fd, std::uint64_t offset, std::string_view bytes);

// Copies `length` bytes from `in` at `in_offset` to `out` at `out_offset`, in the kernel where
// the file system allows it (copy_file_range), else through a buffer.
bool CopyRange(int in, std::uint64_t in_offset, int out, std::uint64_t out_offset,
               std::uint64_t length);

// A run of a file's bytes: `length` of them from `offset`.
struct FileSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Copies the spans of `in` (in file order, none overlapping the next) one after another to
// `out` from offset 0; the bytes written, or nullopt with errno set. Many short spans (a
// rewrite that cuts many lines) are read in large blocks and written from memory: the kernel's
// copy costs a system call per span, tens of microseconds each; a few long ones are copied in
// the kernel, as CopyRange does.
std::optional<std::uint64_t> CopySpans(int in, std::span<const FileSpan> spans, int out);

// Adds O_APPEND to the descriptor's status flags.
bool SetAppend(int fd);

// Makes the data written to `fd` durable (fdatasync): it survives a crash of the system once
// this returns true.
bool SyncFile(int fd);

// Makes the entries of the directory `dir` durable (fsync of the directory): files created,
// renamed or removed in it before the call stay so after a crash of the system.
bool SyncDirectory(const std::string& dir);
// The same for the directory open as `dir`.
bool SyncDirectoryFd(int dir);

// The flushes SyncFile and SyncDirectory made since the process began, and those that failed.
struct FlushCounts {
  Counter files;
  Counter directories;
  Counter failures;
};
FlushCounts& Flushes();

// One line of a file as ForEachLine passes it on.
struct LineHead {
  std::uint64_t offset = 0;  // where the line starts in the file
  std::uint64_t length = 0;  // all its bytes, line feed included
  std::string_view head;     // its first min(length, max_head) bytes
  bool terminated = false;   // it ends in a line feed (only the file's last line may not)

  bool whole() const { return head.size() == length; }
};

// The bytes ForEachLine reads at a time.
inline constexpr std::size_t kLineReadBlock = 1 << 20;

// Calls `visit` with every line of the file from offset 0, in file order; a last line without
// line feed is passed as it is. Of a line longer than `max_head` bytes only the first
// `max_head` are kept (and passed as its head, with its full length); the rest is read past
// and dropped, so memory stays at one buffer of max_head + `block` bytes whatever the lines
// are. A head is valid during its call only. False, with errno set, on a read error; the lines
// before it have been passed. REQUIRES: max_head >= 1, block >= 1.
bool ForEachLine(int fd, std::size_t max_head, const std::function<void(const LineHead&)>& visit,
                 std::size_t block = kLineReadBlock);

}  // namespace kv

#endif  // KV_BASE_FILE_H_
