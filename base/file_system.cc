// The real file system and the process-wide current one.
#include "base/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

namespace kv {

// The flags reach openat unchanged, so O_CLOEXEC is set only if the caller passed it. A failed
// call returns -1, which UniqueFd holds as its invalid state, and errno is still the one openat
// set.
UniqueFd RealFileSystem::OpenAt(int dir, const std::string& name, int flags, mode_t mode) {
  return UniqueFd(::openat(dir, name.c_str(), flags, mode));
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

// When an offset pointer is given, the kernel reads from it and advances it by the bytes copied,
// leaving that descriptor's own file position alone; a null pointer makes it use and move the file
// position instead.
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

int RealFileSystem::RenameAt(int from_dir, const std::string& from, int to_dir,
                             const std::string& to) {
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str());
}

int RealFileSystem::UnlinkAt(int dir, const std::string& name, int flags) {
  return ::unlinkat(dir, name.c_str(), flags);
}

int RealFileSystem::StatAt(int dir, const std::string& name, struct stat* out, int flags) {
  return ::fstatat(dir, name.c_str(), out, flags);
}

int RealFileSystem::Fstat(int fd, struct stat* out) { return ::fstat(fd, out); }

int RealFileSystem::Statvfs(const std::string& path, struct statvfs* out) {
  return ::statvfs(path.c_str(), out);
}

int RealFileSystem::Fstatvfs(int fd, struct statvfs* out) { return ::fstatvfs(fd, out); }

int RealFileSystem::FaccessAt(int dir, const std::string& name, int mode, int flags) {
  return ::faccessat(dir, name.c_str(), mode, flags);
}

std::optional<std::vector<std::string>> RealFileSystem::ListDirectoryAt(int dir,
                                                                        const std::string& name) {
  // fdopendir takes the descriptor over; closedir closes it.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // A unique_ptr does not run its deleter on null, so when fdopendir fails the descriptor still
  // belongs to this function and is closed by hand below.
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(fd), &::closedir);
  if (!stream) {
    // close may overwrite errno, so the reason fdopendir failed is kept across it for the caller.
    const int error = errno;
    ::close(fd);
    errno = error;
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end of the directory and on an error, and leaves errno
    // alone at the end. Clearing it before each call keeps a value left by earlier work, such as
    // growing the vector, from looking like a read error.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) break;
    const std::string_view entry_name(entry->d_name);
    if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
  }
  // Names gathered before a read error are dropped, so a caller cannot take a partial listing for
  // the whole directory.
  if (errno != 0) return std::nullopt;
  return names;
}

namespace {

// The static is built on the first call, which C++ makes safe between threads, so file operations
// do not depend on the order in which globals are constructed.
RealFileSystem& Real() {
  static RealFileSystem real;
  return real;
}

std::atomic<FileSystem*> current{nullptr};  // null: the real one

}  // namespace

FileSystem& CurrentFileSystem() {
  // The acquire pairs with the release in the override's exchange and store, so a thread that sees
  // the new pointer also sees the object as it was set up before.
  FileSystem* const replaced = current.load(std::memory_order_acquire);
  return replaced != nullptr ? *replaced : Real();
}

// The exchange installs the replacement and fetches its predecessor in one step. With A installed
// over the real system and B over A, A's override keeps null and B's keeps A, so ending B and then
// A leads back to null, the real one.
FileSystemOverride::FileSystemOverride(FileSystem& replacement)
    : previous_(current.exchange(&replacement, std::memory_order_acq_rel)) {}

// The old pointer is stored without a check that this override is still the current one, which is
// why overrides must end newest first. If an outer one ended before an inner one, the inner one
// would later put back a replacement that may be gone.
FileSystemOverride::~FileSystemOverride() { current.store(previous_, std::memory_order_release); }

}  // namespace kv
