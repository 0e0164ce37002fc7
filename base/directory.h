// The data directory held, not named: a directory opened once by its path and reached from
// then on through its descriptor (the *at calls), so that renaming the path away, making a new
// directory under it or pointing a symlink elsewhere does not change where files go. And the
// file helpers of base/file.h for names in such a directory.
#ifndef KV_BASE_DIRECTORY_H_
#define KV_BASE_DIRECTORY_H_

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kv {

// A handle of one directory, shared by its copies: each reaches the same directory once it is
// held. It is opened at its first use (fd()), not at construction, so a directory that does not
// exist yet is taken when it appears, and held from then on for the handle's life. A gate can
// make the opening conditional (the server takes its lock on the directory there).
//
// Thread-safe. fd() costs one atomic load once the directory is held.
class Directory {
 public:
  // Decides whether a newly opened directory is taken: returns 0 to take it, or an errno to
  // leave it (the descriptor is closed, and the next fd() opens it again). It runs once per
  // opening, with the handle's mutex held, before any other use of the directory through this
  // handle; `opened` is a handle that holds the directory already, for the gate's own work in
  // it (it must not use `this` handle's copies, which wait for the gate).
  using Gate = std::function<int(const Directory& opened)>;

  // Names the directory `path` (implicit, so that a path serves where a Directory is asked
  // for); nothing is opened yet.
  Directory(std::string path);  // NOLINT(google-explicit-constructor)
  Directory(const char* path) : Directory(std::string(path)) {}               // NOLINT
  Directory(const std::filesystem::path& path) : Directory(path.string()) {}  // NOLINT

  // The path it was named by, for messages and for what a person reads.
  const std::string& path() const { return state_->path; }
  // `name` in the directory as a person would name it: "<path>/<name>".
  std::string PathOf(std::string_view name) const;

  // The held directory's descriptor, opening (and gating) it first if none is held. -1 with
  // errno set when it cannot be had: ENOENT (or ENOTDIR) while nothing, or no directory, stands
  // at the path, else what the opening or the gate said.
  int fd() const;
  bool held() const { return state_->fd.load(std::memory_order_acquire) >= 0; }

  // Sets the gate of later openings. REQUIRES: nothing is held yet.
  void SetGate(Gate gate);

  // Whether the path names the held directory now: false when it names another directory or
  // nothing (the directory was renamed away, replaced, or a symlink on the way re-pointed);
  // nullopt while none is held.
  std::optional<bool> ReachableByPath() const;

 private:
  struct State {
    explicit State(std::string named) : path(std::move(named)) {}
    const std::string path;
    std::atomic<int> fd{-1};  // the held descriptor's number, once `held` has it
    mutable Mutex mutex;
    UniqueFd held GUARDED_BY(mutex);
    Gate gate GUARDED_BY(mutex);
  };
  explicit Directory(std::shared_ptr<State> state) : state_(std::move(state)) {}
  int Open() const;

  std::shared_ptr<State> state_;
};

// The helpers of base/file.h for `name` in `dir`; each fails as the directory's fd() does while
// the directory cannot be had. Messages name the file as dir.PathOf(name).
UniqueFd OpenFile(const Directory& dir, std::string_view name, int flags, mode_t mode = 0666);
UniqueFd MakeFreshFile(const Directory& dir, std::string_view name, mode_t mode = 0666);
bool FreshFileCanBeMade(const Directory& dir, std::string_view name);
std::optional<FileIdentity> IdentityOf(const Directory& dir, std::string_view name);
// renameat(2) and unlinkat(2) of names in `dir`: false, with errno set, on failure.
bool RenameIn(const Directory& dir, std::string_view from, std::string_view to);
bool UnlinkIn(const Directory& dir, std::string_view name);
// Makes the directory's entries durable (fsync of the held descriptor).
bool SyncDirectory(const Directory& dir);

}  // namespace kv

#endif  // KV_BASE_DIRECTORY_H_
