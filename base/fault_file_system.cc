// The file system that can lose power: its bookkeeping of durable bytes and names, and the cut.
#include "base/fault_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kv {
namespace {

// Forwards file operations to base_ while modelling what a power cut would leave in one directory,
// dir_. inodes_ records each tracked file's durable bytes and present name, durable_names_ the
// names as of the last directory sync, and held_ keeps files with durable names readable after an
// unlink. Operations first pass Admit, which can refuse them or set off the cut; writes and
// truncations then save durable bytes they would destroy. Fsync advances the durable state, and
// CutLocked rebuilds the directory from it. mutex_ guards all of this.
constexpr int kReadOnly = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;

}  // namespace

FileSystem& FaultFileSystem::DefaultBase() {
  static RealFileSystem real;
  return real;
}

FaultFileSystem::FaultFileSystem(std::string dir, FileSystem& base)
    : dir_(std::move(dir)), base_(base) {
  struct stat st {};
  // Device and inode identify the directory for NameIn, which has to recognise it from a bare
  // descriptor.
  if (base_.Stat(dir_, &st) == 0) dir_id_ = {st.st_dev, st.st_ino};
  // What stands there now is durable, bytes and names.
  const MutexLock lock(mutex_);
  SyncDirectoryLocked();
}

FaultFileSystem::~FaultFileSystem() = default;

// Rules are tried in the order added, and the first match is used. A count of 2 fails two matching
// operations and is then spent, a negative count never runs out, and an empty prefix matches
// operations that have no name.
void FaultFileSystem::FailNext(Op op, int count, int error, std::string name_prefix) {
  const MutexLock lock(mutex_);
  failures_.push_back({op, count, error, std::move(name_prefix)});
}

void FaultFileSystem::SimulatePowerCut(NameLoss names) {
  const MutexLock lock(mutex_);
  CutLocked(names);
}

// The cut takes the place of the last counted change: with 3, two changes go through and the third
// fails with EIO. Zero is raised to 1, since cut_in_ at 0 means that nothing is armed.
void FaultFileSystem::CutAfter(std::uint64_t operations, NameLoss names) {
  const MutexLock lock(mutex_);
  cut_in_ = std::max<std::uint64_t>(operations, 1);
  armed_names_ = names;
}

bool FaultFileSystem::cut() const {
  const MutexLock lock(mutex_);
  return cut_;
}

void FaultFileSystem::WaitForCut() {
  const MutexLock lock(mutex_);
  while (!cut_) cut_changed_.Wait(mutex_);
}

// The observer runs from Tell with mutex_ held, so it must not call operations here that take the
// mutex.
void FaultFileSystem::SetObserver(Observer observer) {
  const MutexLock lock(mutex_);
  observer_ = std::move(observer);
}

void FaultFileSystem::SetFreeSpace(std::optional<std::uint64_t> bytes) {
  const MutexLock lock(mutex_);
  free_space_ = bytes;
}

// Gives the plain file name if the path lies directly in dir_, else nullopt. With dir_ "/t/d",
// "/t/d/a" gives "a", while "/t/d/sub/a" and "/t/d/" give nothing. A name relative to a descriptor
// counts only if that descriptor is of the same directory.
std::optional<std::string> FaultFileSystem::NameIn(int dir, const std::string& path) const {
  if (dir != AT_FDCWD && !path.starts_with('/')) {
    if (path.empty() || path.find('/') != std::string::npos || path == "." || path == "..") {
      return std::nullopt;
    }
    struct stat st {};
    const int error = errno;
    const bool in_dir = base_.Fstat(dir, &st) == 0 && InodeId{st.st_dev, st.st_ino} == dir_id_;
    errno = error;
    if (!in_dir) return std::nullopt;
    return path;
  }
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return std::nullopt;
  // Compared as text, so another spelling of the same directory counts as outside it.
  if (std::string_view(path).substr(0, slash) != dir_) return std::nullopt;
  return path.substr(slash + 1);
}

// Decides whether an operation may go on, and sets errno if not. The order matters: after a cut
// everything fails with EIO, and a change refused by an injected failure is not counted towards
// the armed cut.
bool FaultFileSystem::Admit(Op op, std::string_view name, bool change) {
  if (cut_) {
    errno = EIO;
    return false;
  }
  for (Failure& failure : failures_) {
    if (failure.op != op || failure.count == 0 || !name.starts_with(failure.prefix)) continue;
    if (failure.count > 0) --failure.count;
    errno = failure.error;
    return false;
  }
  // `name` may point into inodes_, which CutLocked clears, so it must not be read after the cut.
  if (change && cut_in_ > 0 && --cut_in_ == 0) {
    CutLocked(armed_names_);
    errno = EIO;
    return false;
  }
  return true;
}

// A descriptor of an untracked file has the empty name, so only rules with an empty prefix apply
// to it.
bool FaultFileSystem::AdmitFd(Op op, int fd, bool change) {
  const Inode* inode = InodeOf(fd);
  return Admit(op, inode != nullptr ? std::string_view(inode->name) : std::string_view(), change);
}

// Looks the file up by device and inode, so every descriptor of one file finds the same record,
// also after a rename. `size` is filled even for an untracked file, but left alone if the fstat
// fails; errno is kept.
FaultFileSystem::Inode* FaultFileSystem::InodeOf(int fd, std::uint64_t* size) {
  struct stat st {};
  const int error = errno;
  if (base_.Fstat(fd, &st) != 0) {
    errno = error;
    return nullptr;
  }
  if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
  const auto it = inodes_.find({st.st_dev, st.st_ino});
  return it == inodes_.end() ? nullptr : &it->second;
}

// Reads with Pread, so the caller's file position does not move.
std::optional<std::string> FaultFileSystem::ReadWhole(int fd, std::uint64_t length) {
  std::string bytes(length, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t n = base_.Pread(fd, bytes.data() + done, length - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // shorter than it was: what there is
    done += n;
  }
  bytes.resize(done);
  return bytes;
}

// Saves the durable bytes before the first change that would touch them. While durable_copy is
// empty, the file's first durable_size bytes are still the durable ones. With 100 durable bytes in
// a file of 150, a change at 120 needs no copy, but one at 40 saves all 100.
void FaultFileSystem::BeforeChange(int fd, Inode& inode, std::uint64_t offset, std::uint64_t size) {
  if (inode.durable_copy || offset >= std::min(inode.durable_size, size)) return;
  const int error = errno;
  std::optional<std::string> bytes = ReadWhole(fd, inode.durable_size);
  if (!bytes) {  // a descriptor open for writing only: through one of its own
    // The /proc link opens the same file even if it has been renamed or unlinked since.
    const UniqueFd reader = base_.Open("/proc/self/fd/" + std::to_string(fd), O_RDONLY, 0);
    if (reader.valid()) bytes = ReadWhole(reader.get(), inode.durable_size);
  }
  inode.durable_copy = bytes.value_or(std::string());
  errno = error;
}

void FaultFileSystem::Tell(Event::Kind kind, std::string name) {
  // The operation being told of has already happened; a true answer makes the next admitted change
  // the cut, with the name loss last given to CutAfter.
  if (observer_ && observer_(Event{kind, std::move(name)})) cut_in_ = 1;
}

std::map<std::string, FaultFileSystem::InodeId> FaultFileSystem::ListNow() {
  std::map<std::string, InodeId> files;
  const int error = errno;
  if (const auto names = base_.ListDirectory(dir_)) {
    for (const std::string& name : *names) {
      struct stat st {};
      // Lstat leaves symlinks out along with subdirectories, so the cut neither removes nor
      // recreates them.
      if (base_.Lstat(PathOf(name), &st) == 0 && S_ISREG(st.st_mode)) {
        files[name] = {st.st_dev, st.st_ino};
      }
    }
  }
  errno = error;
  return files;
}

// Makes the present names durable, but not the bytes of files already tracked: a file created and
// given 10 bytes without an Fsync keeps its name after a cut, with 0 bytes.
void FaultFileSystem::SyncDirectoryLocked() {
  durable_names_ = ListNow();
  std::map<InodeId, UniqueFd> held;
  for (const auto& [name, id] : durable_names_) {
    if (const auto it = held_.find(id); it != held_.end()) {
      // The descriptor is carried over, not reopened, and those left behind in the old map close
      // when held_ is replaced.
      held[id] = std::move(it->second);
    } else {
      held[id] = base_.Open(PathOf(name), kReadOnly, 0);
    }
    auto [inode, added] = inodes_.try_emplace(id);
    if (added) {  // made by someone else: as it is now
      struct stat st {};
      if (base_.Lstat(PathOf(name), &st) == 0) inode->second.durable_size = st.st_size;
    }
    inode->second.name = name;
  }
  held_ = std::move(held);
  // A file with neither a present name nor a held descriptor cannot come back in a cut, so its
  // record goes.
  for (auto it = inodes_.begin(); it != inodes_.end();) {
    it = it->second.name.empty() && !held_.contains(it->first) ? inodes_.erase(it) : std::next(it);
  }
}

// Drops the record once the file has no name and no durable name holds it. The system may then
// give its inode number to a new file, which must not inherit the old durable state.
void FaultFileSystem::ForgetIfUnreachable(const InodeId& id) {
  const auto it = inodes_.find(id);
  if (it == inodes_.end() || !it->second.name.empty() || held_.contains(id)) return;
  inodes_.erase(it);
}

// Replaces the directory's regular files by what survives. If durable "a" was renamed to "b"
// without a directory sync, kRevert brings back "a" and kKeep leaves "b"; kKeepUnlinks also brings
// back "a", because the file still has a name. If "a" was unlinked instead, only kRevert restores
// it.
void FaultFileSystem::CutLocked(NameLoss names) {
  if (cut_) return;
  cut_ = true;
  cut_in_ = 0;
  const std::map<std::string, InodeId> now = ListNow();
  std::map<std::string, InodeId> target = names == NameLoss::kKeep ? now : durable_names_;
  if (names == NameLoss::kKeepUnlinks) {
    // A durable name that is gone, of a file that has no name now, was unlinked.
    for (auto entry = target.begin(); entry != target.end();) {
      const auto inode = inodes_.find(entry->second);
      const bool unlinked =
          !now.contains(entry->first) && (inode == inodes_.end() || inode->second.name.empty());
      entry = unlinked ? target.erase(entry) : std::next(entry);
    }
  }
  // Every file's durable bytes first, then the directory is made to hold just those.
  std::map<std::string, std::string> contents;
  // All contents are gathered in memory before any name is removed, since some files can be opened
  // only by their present name.
  for (const auto& [name, id] : target) {
    const auto inode = inodes_.find(id);
    // A saved copy means that the durable bytes in the file itself have been changed or cut off,
    // so the copy wins.
    if (inode != inodes_.end() && inode->second.durable_copy) {
      contents[name] = *inode->second.durable_copy;
      continue;
    }
    UniqueFd opened;
    int fd = -1;
    // The held descriptor comes before the name, which may be gone or belong to another file by
    // now.
    if (const auto held = held_.find(id); held != held_.end() && held->second.valid()) {
      fd = held->second.get();
    } else {
      opened = base_.Open(PathOf(name), kReadOnly, 0);
      fd = opened.get();
    }
    std::uint64_t length = 0;
    if (inode != inodes_.end()) {
      // Bytes past the durable size were never synced and are left behind.
      length = inode->second.durable_size;
    } else if (struct stat st{}; fd >= 0 && base_.Fstat(fd, &st) == 0) {
      length = st.st_size;
    }
    contents[name] = fd >= 0 ? ReadWhole(fd, length).value_or(std::string()) : std::string();
  }
  // Files are recreated, not edited in place, so descriptors the program still has open refer to
  // the old, unlinked files and not to the survivors.
  for (const auto& [name, id] : now) base_.Unlink(PathOf(name));
  for (const auto& [name, bytes] : contents) {
    const UniqueFd out = base_.Open(PathOf(name), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    std::string_view rest = bytes;
    // A write may take only part of the bytes, so the loop goes on with the rest.
    while (out.valid() && !rest.empty()) {
      const ssize_t n = base_.Write(out.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(n);
    }
  }
  held_.clear();
  inodes_.clear();
  durable_names_.clear();
  cut_changed_.NotifyAll();
}

// Finds where the write will begin and lets BeforeChange save what it would overwrite, which has
// to come before write() runs. Without an explicit offset, that is the end of the file for
// O_APPEND and the descriptor's position otherwise.
ssize_t FaultFileSystem::WriteAt(int fd, std::optional<std::uint64_t> offset,
                                 const std::function<ssize_t()>& write) {
  std::uint64_t size = 0;
  if (Inode* inode = InodeOf(fd, &size)) {
    std::uint64_t at = size;
    if (offset) {
      at = *offset;
    } else if ((::fcntl(fd, F_GETFL) & O_APPEND) == 0) {
      const off_t position = ::lseek(fd, 0, SEEK_CUR);
      // If the position cannot be told, 0 is the cautious choice: any durable bytes are then
      // saved.
      at = position >= 0 ? static_cast<std::uint64_t>(position) : 0;
    }
    BeforeChange(fd, *inode, at, size);
  }
  return write();
}

UniqueFd FaultFileSystem::OpenAt(int dir, const std::string& path, int flags, mode_t mode) {
  const MutexLock lock(mutex_);
  const std::optional<std::string> name = NameIn(dir, path);
  // Only creating or truncating counts as a change; a plain open for writing does not bring an
  // armed cut nearer.
  const bool change = (flags & (O_CREAT | O_TRUNC)) != 0;
  if (!Admit(Op::kOpen, name.value_or(""), change)) return UniqueFd();
  if (!name || !change) return base_.OpenAt(dir, path, flags, mode);
  struct stat before {};
  const int error = errno;
  // Asked before the open, because afterwards a new file and an old one look alike.
  const bool existed = base_.StatAt(dir, path, &before, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && (flags & O_TRUNC) != 0) {
    // O_TRUNC destroys the bytes during the open itself, so they are saved first through a
    // separate reader.
    if (const UniqueFd reader = base_.OpenAt(dir, path, kReadOnly, 0); reader.valid()) {
      if (Inode* inode = InodeOf(reader.get()))
        BeforeChange(reader.get(), *inode, 0, before.st_size);
    }
  }
  errno = error;
  UniqueFd fd = base_.OpenAt(dir, path, flags, mode);
  if (!fd.valid()) return fd;
  struct stat st {};
  if (base_.Fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    const InodeId id{st.st_dev, st.st_ino};
    if (!existed) {
      // Assigned outright, so a leftover record under a reused inode number is overwritten.
      // Nothing is durable yet: the bytes wait for Fsync and the name for a directory sync.
      inodes_[id] = Inode{.durable_size = 0, .durable_copy = std::nullopt, .name = *name};
      Tell(Event::Kind::kCreated, *name);
    } else if (auto [inode, added] = inodes_.try_emplace(id); added) {
      inode->second.durable_size = before.st_size;  // made by someone else: durable as it is
      inode->second.name = *name;
    }
  }
  return fd;
}

ssize_t FaultFileSystem::Read(int fd, void* buffer, std::size_t count) {
  {
    // Held only for the admission: a read changes no records, so a slow one need not hold up other
    // operations.
    const MutexLock lock(mutex_);
    if (!AdmitFd(Op::kRead, fd, false)) return -1;
  }
  return base_.Read(fd, buffer, count);
}

ssize_t FaultFileSystem::Pread(int fd, void* buffer, std::size_t count, off_t offset) {
  {
    const MutexLock lock(mutex_);
    if (!AdmitFd(Op::kRead, fd, false)) return -1;
  }
  return base_.Pread(fd, buffer, count, offset);
}

ssize_t FaultFileSystem::Write(int fd, const void* buffer, std::size_t count) {
  // Held through the write as well. An Fsync between the saving and the write would drop the saved
  // copy, and the write would then destroy durable bytes.
  const MutexLock lock(mutex_);
  if (!AdmitFd(Op::kWrite, fd, true)) return -1;
  return WriteAt(fd, std::nullopt, [&] { return base_.Write(fd, buffer, count); });
}

ssize_t FaultFileSystem::Pwrite(int fd, const void* buffer, std::size_t count, off_t offset) {
  const MutexLock lock(mutex_);
  if (!AdmitFd(Op::kWrite, fd, true)) return -1;
  return WriteAt(fd, static_cast<std::uint64_t>(offset),
                 [&] { return base_.Pwrite(fd, buffer, count, offset); });
}

ssize_t FaultFileSystem::CopyFileRange(int in, off_t* in_offset, int out, off_t* out_offset,
                                       std::size_t count) {
  const MutexLock lock(mutex_);
  // If the read side is refused, the write side is not asked, so the armed cut's count stays as it
  // was.
  if (!AdmitFd(Op::kRead, in, false) || !AdmitFd(Op::kWrite, out, true)) return -1;
  std::optional<std::uint64_t> at;
  // A null out_offset means that the descriptor's own position is used, which WriteAt then works
  // out.
  if (out_offset != nullptr) at = static_cast<std::uint64_t>(*out_offset);
  return WriteAt(out, at,
                 [&] { return base_.CopyFileRange(in, in_offset, out, out_offset, count); });
}

int FaultFileSystem::Ftruncate(int fd, off_t length) {
  const MutexLock lock(mutex_);
  if (!AdmitFd(Op::kTruncate, fd, true)) return -1;
  std::uint64_t size = 0;
  if (Inode* inode = InodeOf(fd, &size)) {
    // The new length is the first byte affected: with 100 durable bytes, truncating to 60 saves
    // them all first, while extending to 150 saves nothing.
    BeforeChange(fd, *inode, static_cast<std::uint64_t>(length), size);
  }
  return base_.Ftruncate(fd, length);
}

int FaultFileSystem::Fallocate(int fd, int mode, off_t offset, off_t length) {
  const MutexLock lock(mutex_);
  if (!AdmitFd(Op::kAllocate, fd, true)) return -1;
  // Growth made here is not durable until an Fsync records the new size.
  return base_.Fallocate(fd, mode, offset, length);
}

// Neither gated nor counted, and it leaves the records alone: bytes whose writeback was merely
// started are still lost in a cut.
int FaultFileSystem::StartWriteback(int fd, off_t offset, off_t length) {
  return base_.StartWriteback(fd, offset, length);
}

int FaultFileSystem::Fdatasync(int fd) { return Fsync(fd); }

// For tracked files and the watched directory, durability exists only in the records, and no sync
// is passed to base_. Other directories and untracked files get a real one.
int FaultFileSystem::Fsync(int fd) {
  const MutexLock lock(mutex_);
  struct stat st {};
  if (base_.Fstat(fd, &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    if (!Admit(Op::kSyncDirectory, "", true)) return -1;
    if (InodeId{st.st_dev, st.st_ino} != dir_id_) return base_.Fsync(fd);
    SyncDirectoryLocked();
    Tell(Event::Kind::kDirectorySynced, "");
    return 0;
  }
  if (!AdmitFd(Op::kSyncFile, fd, true)) return -1;
  const auto inode = inodes_.find({st.st_dev, st.st_ino});
  if (inode == inodes_.end()) return base_.Fdatasync(fd);
  // A file with 100 durable bytes that has grown to 150 now has 150, and the old copy is dropped
  // because the file itself holds the durable bytes again.
  inode->second.durable_size = static_cast<std::uint64_t>(st.st_size);
  inode->second.durable_copy.reset();
  Tell(Event::Kind::kSynced, inode->second.name);
  return 0;
}

int FaultFileSystem::RenameAt(int from_dir, const std::string& from, int to_dir,
                              const std::string& to) {
  const MutexLock lock(mutex_);
  const std::optional<std::string> from_name = NameIn(from_dir, from);
  const std::optional<std::string> to_name = NameIn(to_dir, to);
  // Injected failures are matched against the source name, not the target.
  if (!Admit(Op::kRename, from_name.value_or(""), true)) return -1;
  if (!from_name || !to_name) return base_.RenameAt(from_dir, from, to_dir, to);
  const int error = errno;
  struct stat moved {
  }, replaced{};
  // Both identities are read before the rename, after which the replaced file can no longer be
  // found by name.
  const bool has_moved = base_.StatAt(from_dir, from, &moved, AT_SYMLINK_NOFOLLOW) == 0;
  const bool has_replaced = base_.StatAt(to_dir, to, &replaced, AT_SYMLINK_NOFOLLOW) == 0;
  errno = error;
  if (base_.RenameAt(from_dir, from, to_dir, to) != 0) return -1;
  const InodeId moved_id{moved.st_dev, moved.st_ino};
  if (has_moved) {
    // Only the present name changes; durable_names_ keeps the old one until the directory is
    // synced.
    if (const auto it = inodes_.find(moved_id); it != inodes_.end()) it->second.name = *to_name;
  }
  const InodeId replaced_id{replaced.st_dev, replaced.st_ino};
  // If both names are the same file, rename does nothing, so its record must not lose its name.
  if (has_replaced && (!has_moved || replaced_id != moved_id)) {
    if (const auto it = inodes_.find(replaced_id); it != inodes_.end()) it->second.name.clear();
    ForgetIfUnreachable(replaced_id);
  }
  Tell(Event::Kind::kRenamed, *to_name);
  return 0;
}

int FaultFileSystem::UnlinkAt(int dir, const std::string& path, int flags) {
  const MutexLock lock(mutex_);
  const std::optional<std::string> name = NameIn(dir, path);
  if ((flags & AT_REMOVEDIR) != 0) {
    if (!Admit(Op::kRmdir, name.value_or(""), true)) return -1;
    // Directories are not tracked, so there is no record to update.
    return base_.UnlinkAt(dir, path, flags);
  }
  if (!Admit(Op::kUnlink, name.value_or(""), true)) return -1;
  if (!name) return base_.UnlinkAt(dir, path, flags);
  const int error = errno;
  struct stat st {};
  const bool had = base_.StatAt(dir, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
  errno = error;
  if (base_.UnlinkAt(dir, path, flags) != 0) return -1;
  if (had) {
    const InodeId id{st.st_dev, st.st_ino};
    // An empty name marks the file as unlinked, which kKeepUnlinks relies on; the record stays
    // while held_ can still bring the file back.
    if (const auto it = inodes_.find(id); it != inodes_.end()) it->second.name.clear();
    ForgetIfUnreachable(id);
  }
  Tell(Event::Kind::kUnlinked, *name);
  return 0;
}

int FaultFileSystem::StatAt(int dir, const std::string& path, struct stat* out, int flags) {
  const MutexLock lock(mutex_);
  if (!Admit(Op::kStat, NameIn(dir, path).value_or(""), false)) return -1;
  return base_.StatAt(dir, path, out, flags);
}

// The bookkeeping calls base_.Fstat instead, as it runs with mutex_ held and must not use up an
// injected kStat failure.
int FaultFileSystem::Fstat(int fd, struct stat* out) {
  const MutexLock lock(mutex_);
  if (!AdmitFd(Op::kStat, fd, false)) return -1;
  return base_.Fstat(fd, out);
}

void FaultFileSystem::ReportFreeSpace(struct statvfs* out) const {
  if (!free_space_) return;
  const std::uint64_t block = out->f_frsize > 0 ? out->f_frsize : out->f_bsize;
  // Rounds down to whole blocks: 10000 bytes with 4096-byte blocks are told as 2 blocks, or 8192
  // bytes. A block size of 0 is taken as 1 to avoid dividing by zero.
  out->f_bavail = out->f_bfree = *free_space_ / std::max<std::uint64_t>(block, 1);
}

int FaultFileSystem::Statvfs(const std::string& path, struct statvfs* out) {
  const MutexLock lock(mutex_);
  if (!Admit(Op::kStatvfs, "", false)) return -1;
  if (base_.Statvfs(path, out) != 0) return -1;
  // Applied after the real call, so the other fields keep the real file system's values.
  ReportFreeSpace(out);
  return 0;
}

int FaultFileSystem::Fstatvfs(int fd, struct statvfs* out) {
  const MutexLock lock(mutex_);
  if (!Admit(Op::kStatvfs, "", false)) return -1;
  if (base_.Fstatvfs(fd, out) != 0) return -1;
  ReportFreeSpace(out);
  return 0;
}

int FaultFileSystem::FaccessAt(int dir, const std::string& path, int mode, int flags) {
  const MutexLock lock(mutex_);
  if (!Admit(Op::kAccess, NameIn(dir, path).value_or(""), false)) return -1;
  return base_.FaccessAt(dir, path, mode, flags);
}

std::optional<std::vector<std::string>> FaultFileSystem::ListDirectoryAt(int dir,
                                                                         const std::string& name) {
  const MutexLock lock(mutex_);
  // Asked without a name, so a rule with a non-empty prefix never fails a listing.
  if (!Admit(Op::kList, "", false)) return std::nullopt;
  return base_.ListDirectoryAt(dir, name);
}

std::string_view FaultFileSystem::NameOf(NameLoss names) {
  switch (names) {
    case NameLoss::kRevert:
      return "NamesUndone";
    case NameLoss::kKeep:
      return "NamesKept";
    case NameLoss::kKeepUnlinks:
      return "UnlinksKept";
  }
  return "";
}

}  // namespace kv
