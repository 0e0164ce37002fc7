// The held directory: its opening, its gate, and the file helpers through it.
#include "base/directory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/file_system.h"

namespace kv {

// Opens a directory lazily and then reaches its files through the one descriptor kept in the
// shared State. The file helpers ask fd() first, which returns the published number or goes to
// Open(), where the mutex lets one thread open and gate the directory while others wait. When no
// descriptor can be had, the helpers return their failure value without touching a file.
Directory::Directory(std::string path) : state_(std::make_shared<State>(std::move(path))) {}

// The separator is added only where it is missing: "data" and "data/" both give "data/x", and an
// empty path gives "x" rather than the absolute "/x".
std::string Directory::PathOf(std::string_view name) const {
  std::string shown = path();
  if (!shown.empty() && !shown.ends_with('/')) shown.push_back('/');
  return shown.append(name);
}

int Directory::fd() const {
  const int held = state_->fd.load(std::memory_order_acquire);
  return held >= 0 ? held : Open();
}

int Directory::Open() const {
  State& state = *state_;
  const MutexLock lock(state.mutex);
  // A thread that waited for the mutex while another opened the directory finds it held here, so
  // the gate is not run twice.
  if (state.held.valid()) return state.held.get();
  UniqueFd opened = OpenFileAt(AT_FDCWD, state.path, O_RDONLY | O_DIRECTORY, 0);
  if (!opened.valid()) return -1;
  if (state.gate) {
    // The gate works through a handle of its own on the same open directory.
    Directory through(std::make_shared<State>(state.path));
    {
      // The duplicate closes separately but shares the open file description, so an flock the gate
      // takes on it outlives `through`.
      const int copy = ::fcntl(opened.get(), F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return -1;
      const MutexLock through_lock(through.state_->mutex);
      through.state_->held.reset(copy);
      through.state_->fd.store(copy, std::memory_order_release);
    }
    if (const int refused = state.gate(through); refused != 0) {
      errno = refused;
      return -1;
    }
  }
  // Ownership moves before the number is published, so a lock-free reader in fd() never sees a
  // descriptor that State does not own.
  state.held = std::move(opened);
  state.fd.store(state.held.get(), std::memory_order_release);
  return state.held.get();
}

void Directory::SetGate(Gate gate) {
  const MutexLock lock(state_->mutex);
  state_->gate = std::move(gate);
}

std::optional<bool> Directory::ReachableByPath() const {
  const int held = state_->fd.load(std::memory_order_acquire);
  if (held < 0) return std::nullopt;
  struct stat now {
  }, at_path{};
  if (CurrentFileSystem().Fstat(held, &now) != 0) return std::nullopt;
  if (CurrentFileSystem().Stat(path(), &at_path) != 0) return false;
  // Inode numbers are unique only within a device, so both must match.
  return now.st_dev == at_path.st_dev && now.st_ino == at_path.st_ino;
}

UniqueFd OpenFile(const Directory& dir, std::string_view name, int flags, mode_t mode) {
  const int at = dir.fd();
  if (at < 0) return UniqueFd();
  return OpenFileAt(at, std::string(name), flags, mode);
}

UniqueFd MakeFreshFile(const Directory& dir, std::string_view name, mode_t mode) {
  const int at = dir.fd();
  if (at < 0) return UniqueFd();
  return MakeFreshFileAt(at, std::string(name), dir.PathOf(name), mode);
}

bool FreshFileCanBeMade(const Directory& dir, std::string_view name) {
  const int at = dir.fd();
  if (at < 0) return false;
  return FreshFileCanBeMadeAt(at, std::string(name), dir.PathOf(name));
}

std::optional<FileIdentity> IdentityOf(const Directory& dir, std::string_view name) {
  const int at = dir.fd();
  if (at < 0) return std::nullopt;
  return IdentityAt(at, std::string(name));
}

bool RenameIn(const Directory& dir, std::string_view from, std::string_view to) {
  const int at = dir.fd();
  return at >= 0 && CurrentFileSystem().RenameAt(at, std::string(from), at, std::string(to)) == 0;
}

bool UnlinkIn(const Directory& dir, std::string_view name) {
  const int at = dir.fd();
  return at >= 0 && CurrentFileSystem().UnlinkAt(at, std::string(name), 0) == 0;
}

bool SyncDirectory(const Directory& dir) {
  const int at = dir.fd();
  return at >= 0 && SyncDirectoryFd(at);
}

}  // namespace kv
