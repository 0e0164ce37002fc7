// The seam under every file operation of the store: one interface whose calls mirror the system
// calls the store makes, a real implementation that makes them, and a process-wide current
// instance that a test may replace (FileSystemOverride) with one that records or changes what
// happens to the files, such as a file system that can lose power (fault_file_system.h).
//
// Each call behaves as the system call it is named after: it returns what that call returns
// and sets errno as it does, and it does not retry on EINTR or short transfers (base/file.h's
// helpers do). Going through the seam costs one virtual call per operation.
#ifndef KV_BASE_FILE_SYSTEM_H_
#define KV_BASE_FILE_SYSTEM_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"

namespace kv {

// Names are given as the *at calls take them: `dir` is the descriptor of the directory a
// relative name starts from, AT_FDCWD for the working directory (a path the process names).
// The store reaches its files through its held data directory (base/directory.h), so what a
// name leads to does not change when a path to that directory is renamed or re-pointed.
//
// Thread-safety: every implementation may be called from any number of threads at once.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // openat(2). The descriptor is invalid, with errno set, on failure.
  virtual UniqueFd OpenAt(int dir, const std::string& name, int flags, mode_t mode) = 0;

  virtual ssize_t Read(int fd, void* buffer, std::size_t count) = 0;
  virtual ssize_t Pread(int fd, void* buffer, std::size_t count, off_t offset) = 0;
  virtual ssize_t Write(int fd, const void* buffer, std::size_t count) = 0;
  virtual ssize_t Pwrite(int fd, const void* buffer, std::size_t count, off_t offset) = 0;
  // copy_file_range(2) without flags.
  virtual ssize_t CopyFileRange(int in, off_t* in_offset, int out, off_t* out_offset,
                                std::size_t count) = 0;
  virtual int Ftruncate(int fd, off_t length) = 0;
  virtual int Fallocate(int fd, int mode, off_t offset, off_t length) = 0;

  // Starts the write-back of the file's dirty bytes in the range without waiting for it
  // (sync_file_range(2) with SYNC_FILE_RANGE_WRITE): it makes nothing durable, and shortens a
  // later flush.
  virtual int StartWriteback(int fd, off_t offset, off_t length) = 0;

  // fdatasync(2) and fsync(2). fsync of a directory's descriptor makes its entries durable.
  virtual int Fdatasync(int fd) = 0;
  virtual int Fsync(int fd) = 0;

  // renameat(2).
  virtual int RenameAt(int from_dir, const std::string& from, int to_dir,
                       const std::string& to) = 0;
  // unlinkat(2): with AT_REMOVEDIR in `flags` it removes an empty directory, as rmdir(2).
  virtual int UnlinkAt(int dir, const std::string& name, int flags) = 0;

  // fstatat(2): with AT_SYMLINK_NOFOLLOW in `flags` a symlink itself, as lstat(2).
  virtual int StatAt(int dir, const std::string& name, struct stat* out, int flags) = 0;
  virtual int Fstat(int fd, struct stat* out) = 0;
  virtual int Statvfs(const std::string& path, struct statvfs* out) = 0;
  virtual int Fstatvfs(int fd, struct statvfs* out) = 0;
  // faccessat(2).
  virtual int FaccessAt(int dir, const std::string& name, int mode, int flags) = 0;

  // The names of the entries of directory `name` in `dir` ("." for `dir` itself), "." and ".."
  // left out, in no particular order; nullopt with errno set if it cannot be read.
  virtual std::optional<std::vector<std::string>> ListDirectoryAt(int dir,
                                                                  const std::string& name) = 0;

  // The calls above for a path the process names (relative to the working directory).
  UniqueFd Open(const std::string& path, int flags, mode_t mode) {
    return OpenAt(AT_FDCWD, path, flags, mode);
  }
  int Rename(const std::string& from, const std::string& to) {
    return RenameAt(AT_FDCWD, from, AT_FDCWD, to);
  }
  int Unlink(const std::string& path) { return UnlinkAt(AT_FDCWD, path, 0); }
  int Rmdir(const std::string& path) { return UnlinkAt(AT_FDCWD, path, AT_REMOVEDIR); }
  int Stat(const std::string& path, struct stat* out) { return StatAt(AT_FDCWD, path, out, 0); }
  int Lstat(const std::string& path, struct stat* out) {
    return StatAt(AT_FDCWD, path, out, AT_SYMLINK_NOFOLLOW);
  }
  int Faccessat(const std::string& path, int mode, int flags) {
    return FaccessAt(AT_FDCWD, path, mode, flags);
  }
  std::optional<std::vector<std::string>> ListDirectory(const std::string& dir) {
    return ListDirectoryAt(AT_FDCWD, dir);
  }
};

// The system's own file system.
class RealFileSystem final : public FileSystem {
 public:
  UniqueFd OpenAt(int dir, const std::string& name, int flags, mode_t mode) override;
  ssize_t Read(int fd, void* buffer, std::size_t count) override;
  ssize_t Pread(int fd, void* buffer, std::size_t count, off_t offset) override;
  ssize_t Write(int fd, const void* buffer, std::size_t count) override;
  ssize_t Pwrite(int fd, const void* buffer, std::size_t count, off_t offset) override;
  ssize_t CopyFileRange(int in, off_t* in_offset, int out, off_t* out_offset,
                        std::size_t count) override;
  int Ftruncate(int fd, off_t length) override;
  int Fallocate(int fd, int mode, off_t offset, off_t length) override;
  int StartWriteback(int fd, off_t offset, off_t length) override;
  int Fdatasync(int fd) override;
  int Fsync(int fd) override;
  int RenameAt(int from_dir, const std::string& from, int to_dir, const std::string& to) override;
  int UnlinkAt(int dir, const std::string& name, int flags) override;
  int StatAt(int dir, const std::string& name, struct stat* out, int flags) override;
  int Fstat(int fd, struct stat* out) override;
  int Statvfs(const std::string& path, struct statvfs* out) override;
  int Fstatvfs(int fd, struct statvfs* out) override;
  int FaccessAt(int dir, const std::string& name, int mode, int flags) override;
  std::optional<std::vector<std::string>> ListDirectoryAt(int dir,
                                                          const std::string& name) override;
};

// The file system every file operation of the store goes through: the real one unless a
// FileSystemOverride is in force. Thread-safe (one atomic load).
FileSystem& CurrentFileSystem();

// Makes `replacement` the current file system from construction until destruction, when the
// one before it is current again. For tests: REQUIRES that no file operation runs while an
// override begins or ends (start and stop the code under test inside its scope), that
// overrides nest (the newest ends first), and that `replacement` outlives the override.
class FileSystemOverride {
 public:
  explicit FileSystemOverride(FileSystem& replacement);
  ~FileSystemOverride();
  FileSystemOverride(const FileSystemOverride&) = delete;
  FileSystemOverride& operator=(const FileSystemOverride&) = delete;

 private:
  FileSystem* previous_;
};

}  // namespace kv

#endif  // KV_BASE_FILE_SYSTEM_H_
