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

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"

namespace kv {

// Thread-safety: every implementation may be called from any number of threads at once.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // open(2). The descriptor is invalid, with errno set, on failure.
  virtual UniqueFd Open(const std::string& path, int flags, mode_t mode) = 0;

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

  virtual int Rename(const std::string& from, const std::string& to) = 0;
  virtual int Unlink(const std::string& path) = 0;
  virtual int Rmdir(const std::string& path) = 0;

  virtual int Stat(const std::string& path, struct stat* out) = 0;
  virtual int Lstat(const std::string& path, struct stat* out) = 0;
  virtual int Fstat(int fd, struct stat* out) = 0;
  virtual int Statvfs(const std::string& path, struct statvfs* out) = 0;
  // faccessat(2) relative to the current directory (AT_FDCWD).
  virtual int Faccessat(const std::string& path, int mode, int flags) = 0;

  // The names of the entries of directory `dir` ("." and ".." left out), in no particular
  // order; nullopt with errno set if it cannot be read.
  virtual std::optional<std::vector<std::string>> ListDirectory(const std::string& dir) = 0;
};

// The system's own file system.
class RealFileSystem final : public FileSystem {
 public:
  UniqueFd Open(const std::string& path, int flags, mode_t mode) override;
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
  int Rename(const std::string& from, const std::string& to) override;
  int Unlink(const std::string& path) override;
  int Rmdir(const std::string& path) override;
  int Stat(const std::string& path, struct stat* out) override;
  int Lstat(const std::string& path, struct stat* out) override;
  int Fstat(int fd, struct stat* out) override;
  int Statvfs(const std::string& path, struct statvfs* out) override;
  int Faccessat(const std::string& path, int mode, int flags) override;
  std::optional<std::vector<std::string>> ListDirectory(const std::string& dir) override;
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
