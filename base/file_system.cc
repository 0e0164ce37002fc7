// The real file system and the process-wide current one.
#include "base/file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace kv {

UniqueFd RealFileSystem::Open(const std::string& path, int flags, mode_t mode) {
  return UniqueFd(::open(path.c_str(), flags, mode));
}

ssize_t RealFileSystem::Read(int fd, void* buffer, std::size_t count) {
  return ::read(fd, buffer, count);
}

ssize_t RealFileSystem::Pread(int fd, void* buffer, std::size_t count, off_t offset) {
  return ::pread(fd, buffer, count, offset);
}

ssize_t RealFileSystem::Write(int fd, const void* buffer, std::size_t count) {
  return ::write(fd, buffer, count);
}

ssize_t RealFileSystem::Pwrite(int fd, const void* buffer, std::size_t count, off_t offset) {
  return ::pwrite(fd, buffer, count, offset);
}

ssize_t RealFileSystem::CopyFileRange(int in, off_t* in_offset, int out, off_t* out_offset,
                                      std::size_t count) {
  return ::copy_file_range(in, in_offset, out, out_offset, count, 0);
}

int RealFileSystem::Ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

int RealFileSystem::Fallocate(int fd, int mode, off_t offset, off_t length) {
  return ::fallocate(fd, mode, offset, length);
}

int RealFileSystem::StartWriteback(int fd, off_t offset, off_t length) {
  return ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

int RealFileSystem::Fdatasync(int fd) { return ::fdatasync(fd); }

int RealFileSystem::Fsync(int fd) { return ::fsync(fd); }

int RealFileSystem::Rename(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str());
}

int RealFileSystem::Unlink(const std::string& path) { return ::unlink(path.c_str()); }

int RealFileSystem::Rmdir(const std::string& path) { return ::rmdir(path.c_str()); }

int RealFileSystem::Stat(const std::string& path, struct stat* out) {
  return ::stat(path.c_str(), out);
}

int RealFileSystem::Lstat(const std::string& path, struct stat* out) {
  return ::lstat(path.c_str(), out);
}

int RealFileSystem::Fstat(int fd, struct stat* out) { return ::fstat(fd, out); }

int RealFileSystem::Statvfs(const std::string& path, struct statvfs* out) {
  return ::statvfs(path.c_str(), out);
}

int RealFileSystem::Faccessat(const std::string& path, int mode, int flags) {
  return ::faccessat(AT_FDCWD, path.c_str(), mode, flags);
}

std::optional<std::vector<std::string>> RealFileSystem::ListDirectory(const std::string& dir) {
  std::error_code error;
  std::filesystem::directory_iterator entry(dir, error);
  std::vector<std::string> names;
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    names.push_back(entry->path().filename().native());
  }
  if (error) {
    errno = error.value();
    return std::nullopt;
  }
  return names;
}

namespace {

RealFileSystem& Real() {
  static RealFileSystem real;
  return real;
}

std::atomic<FileSystem*> current{nullptr};  // null: the real one

}  // namespace

FileSystem& CurrentFileSystem() {
  FileSystem* const replaced = current.load(std::memory_order_acquire);
  return replaced != nullptr ? *replaced : Real();
}

FileSystemOverride::FileSystemOverride(FileSystem& replacement)
    : previous_(current.exchange(&replacement, std::memory_order_acq_rel)) {}

FileSystemOverride::~FileSystemOverride() { current.store(previous_, std::memory_order_release); }

}  // namespace kv
