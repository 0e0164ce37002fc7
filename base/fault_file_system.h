// A file system for tests that can lose power: it passes every operation on to the real one
// and remembers what of the files of one directory was never flushed, so that
// SimulatePowerCut() can leave the real files as a power cut could have left them, judged by
// the weakest model POSIX allows:
//   - a file's bytes are durable only once fdatasync or fsync of the file has returned: after
//     the cut each file holds what its last flush made durable (bytes written since are
//     dropped, bytes overwritten or cut off since come back);
//   - a name (a file created, renamed or unlinked) is durable only once fsync of its
//     directory has returned: by default every name change since the last flush of the
//     directory is undone at the cut (a file created since is gone, a rename is undone and
//     the file it replaced is back, an unlinked file is back), each file holding its durable
//     bytes; NameLoss::kKeep keeps every name change instead (a file created and never
//     flushed is then empty), the other end of what the model allows; NameLoss::kKeepUnlinks
//     keeps the unlinks alone and undoes the rest (a removal made durable before the renames
//     and creations it followed).
// After the cut every operation fails with EIO, so that nothing more reaches the disk.
// Also: the next operations of a kind can be made to fail, the free space it reports can be
// set, and an observer hears of every creation, flush, rename and unlink in the directory.
//
// Only the regular files directly in the directory given at construction are followed, named
// by paths of the form dir + "/" + name or by their names in a descriptor of the directory;
// everything else is passed on as it is. What stands in the directory at construction counts
// as durable. The disk under it never loses power,
// so the flushes are bookkeeping only: no fdatasync or fsync reaches the real file system.
//
// Thread-safe: one mutex, held across each operation (the real call included), so operations
// made through it run one at a time.
#ifndef KV_BASE_FAULT_FILE_SYSTEM_H_
#define KV_BASE_FAULT_FILE_SYSTEM_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/file_system.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kv {

class FaultFileSystem final : public FileSystem {
 public:
  // The kinds of operation that FailNext can make fail.
  enum class Op {
    kOpen,
    kRead,   // read, pread
    kWrite,  // write, pwrite, copy_file_range (of the file written to)
    kTruncate,
    kAllocate,
    kSyncFile,       // fdatasync or fsync of a file
    kSyncDirectory,  // fsync of a directory
    kRename,
    kUnlink,
    kRmdir,
    kStat,  // stat, lstat, fstat
    kStatvfs,
    kAccess,
    kList,
  };

  // What a power cut does to the name changes since the directory's last flush.
  enum class NameLoss { kRevert, kKeep, kKeepUnlinks };
  // A name for tests' case names: "NamesUndone", "NamesKept" or "UnlinksKept".
  static std::string_view NameOf(NameLoss names);

  struct Event {
    enum class Kind { kCreated, kSynced, kDirectorySynced, kRenamed, kUnlinked };
    Kind kind;
    std::string name;  // the file's name in the directory (of a rename: the new one)
  };
  // Called with the mutex held, after the operation has been made: must not call this file
  // system. Returns true to have the power go just before the next change, as CutAfter(1)
  // with the NameLoss of the last CutAfter (kRevert if none).
  using Observer = std::function<bool(const Event&)>;

  static constexpr int kForever = -1;

  // Follows the files of `dir`, which must exist, and passes operations on to `base`.
  explicit FaultFileSystem(std::string dir, FileSystem& base = DefaultBase());
  ~FaultFileSystem() override;
  FaultFileSystem(const FaultFileSystem&) = delete;
  FaultFileSystem& operator=(const FaultFileSystem&) = delete;

  // The next `count` operations of kind `op` (kForever: all of them) fail with `error`
  // without being made; with `name_prefix`, only those on files of the directory whose
  // current name starts with it.
  void FailNext(Op op, int count, int error = EIO, std::string name_prefix = {}) EXCLUDES(mutex_);

  // Leaves the directory as a power cut now could (see the header); from then on every
  // operation fails with EIO. A second cut does nothing.
  void SimulatePowerCut(NameLoss names = NameLoss::kRevert) EXCLUDES(mutex_);
  // Arms a cut that happens just before the `operations`-th change (an operation that could
  // write to the disk: creating opens, writes, cuts, reservations, flushes, renames, unlinks,
  // rmdir) from now, which then fails. REQUIRES: operations >= 1.
  void CutAfter(std::uint64_t operations, NameLoss names = NameLoss::kRevert) EXCLUDES(mutex_);
  bool cut() const EXCLUDES(mutex_);
  // Waits until the cut has happened.
  void WaitForCut() EXCLUDES(mutex_);

  void SetObserver(Observer observer) EXCLUDES(mutex_);
  // statvfs of any path reports `bytes` free (nullopt: what the real one says).
  void SetFreeSpace(std::optional<std::uint64_t> bytes) EXCLUDES(mutex_);

  UniqueFd OpenAt(int dir, const std::string& name, int flags, mode_t mode) override
      EXCLUDES(mutex_);
  ssize_t Read(int fd, void* buffer, std::size_t count) override EXCLUDES(mutex_);
  ssize_t Pread(int fd, void* buffer, std::size_t count, off_t offset) override EXCLUDES(mutex_);
  ssize_t Write(int fd, const void* buffer, std::size_t count) override EXCLUDES(mutex_);
  ssize_t Pwrite(int fd, const void* buffer, std::size_t count, off_t offset) override
      EXCLUDES(mutex_);
  ssize_t CopyFileRange(int in, off_t* in_offset, int out, off_t* out_offset,
                        std::size_t count) override EXCLUDES(mutex_);
  int Ftruncate(int fd, off_t length) override EXCLUDES(mutex_);
  int Fallocate(int fd, int mode, off_t offset, off_t length) override EXCLUDES(mutex_);
  // Changes nothing of what a power cut keeps.
  int StartWriteback(int fd, off_t offset, off_t length) override;
  int Fdatasync(int fd) override EXCLUDES(mutex_);
  int Fsync(int fd) override EXCLUDES(mutex_);
  int RenameAt(int from_dir, const std::string& from, int to_dir, const std::string& to) override
      EXCLUDES(mutex_);
  int UnlinkAt(int dir, const std::string& name, int flags) override EXCLUDES(mutex_);
  int StatAt(int dir, const std::string& name, struct stat* out, int flags) override
      EXCLUDES(mutex_);
  int Fstat(int fd, struct stat* out) override EXCLUDES(mutex_);
  int Statvfs(const std::string& path, struct statvfs* out) override EXCLUDES(mutex_);
  int Fstatvfs(int fd, struct statvfs* out) override EXCLUDES(mutex_);
  int FaccessAt(int dir, const std::string& name, int mode, int flags) override EXCLUDES(mutex_);
  std::optional<std::vector<std::string>> ListDirectoryAt(int dir, const std::string& name) override
      EXCLUDES(mutex_);

 private:
  struct InodeId {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const InodeId&) const = default;
  };
  // A followed file: what of it is durable, and its name now ("" once it has none).
  struct Inode {
    std::uint64_t durable_size = 0;
    // Its durable bytes, kept once something at an offset below durable_size changed.
    std::optional<std::string> durable_copy;
    std::string name;
  };
  struct Failure {
    Op op;
    int count;
    int error;
    std::string prefix;
  };

  static FileSystem& DefaultBase();

  // The name within the directory of `name` in `dir`, if it is one of its entries: a path of
  // the form dir + "/" + entry, or an entry's name in a descriptor of the directory.
  std::optional<std::string> NameIn(int dir, const std::string& name) const;
  // Free space as SetFreeSpace set it, into what statvfs or fstatvfs reported.
  void ReportFreeSpace(struct statvfs* out) const REQUIRES(mutex_);
  std::string PathOf(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // Whether the operation may go on: false, with errno set, after the cut, for an injected
  // failure, or when an armed cut happens now (for a change).
  bool Admit(Op op, std::string_view name, bool change) REQUIRES(mutex_);
  bool AdmitFd(Op op, int fd, bool change) REQUIRES(mutex_);
  // The followed file `fd` is open on, if any, with its size now.
  Inode* InodeOf(int fd, std::uint64_t* size = nullptr) REQUIRES(mutex_);
  // Keeps the durable bytes of `inode` before bytes from `offset` on change.
  void BeforeChange(int fd, Inode& inode, std::uint64_t offset, std::uint64_t size)
      REQUIRES(mutex_);
  std::optional<std::string> ReadWhole(int fd, std::uint64_t length) REQUIRES(mutex_);
  void SyncDirectoryLocked() REQUIRES(mutex_);
  void CutLocked(NameLoss names) REQUIRES(mutex_);
  // Forgets `id` if no name, durable or current, leads to it any more.
  void ForgetIfUnreachable(const InodeId& id) REQUIRES(mutex_);
  void Tell(Event::Kind kind, std::string name) REQUIRES(mutex_);
  // The regular files of the directory now, by name.
  std::map<std::string, InodeId> ListNow() REQUIRES(mutex_);
  ssize_t WriteAt(int fd, std::optional<std::uint64_t> offset,
                  const std::function<ssize_t()>& write) REQUIRES(mutex_);

  const std::string dir_;
  FileSystem& base_;
  InodeId dir_id_;

  mutable Mutex mutex_;
  CondVar cut_changed_;
  std::map<InodeId, Inode> inodes_ GUARDED_BY(mutex_);
  std::map<std::string, InodeId> durable_names_ GUARDED_BY(mutex_);
  // A descriptor of every file a durable name leads to, so that its bytes stay readable when
  // its current name goes.
  std::map<InodeId, UniqueFd> held_ GUARDED_BY(mutex_);
  std::vector<Failure> failures_ GUARDED_BY(mutex_);
  bool cut_ GUARDED_BY(mutex_) = false;
  std::uint64_t cut_in_ GUARDED_BY(mutex_) = 0;  // changes until an armed cut; 0: none armed
  NameLoss armed_names_ GUARDED_BY(mutex_) = NameLoss::kRevert;
  Observer observer_ GUARDED_BY(mutex_);
  std::optional<std::uint64_t> free_space_ GUARDED_BY(mutex_);
};

}  // namespace kv

#endif  // KV_BASE_FAULT_FILE_SYSTEM_H_
