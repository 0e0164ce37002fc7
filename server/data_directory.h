// The server's hold on its data directory: taking it at start-up under its lock, taking a
// missing default directory once it appears (its lock first, then its journal replayed), and
// saying when the directory held can no longer be reached by its path.
//
// The lock is an exclusive flock on the held directory itself, so it goes with the directory
// and not with its path: a directory renamed away keeps its lock and its server, and a new
// directory made under the old path is free for another server.
#ifndef KV_SERVER_DATA_DIRECTORY_H_
#define KV_SERVER_DATA_DIRECTORY_H_

#include <chrono>
#include <thread>

#include "base/directory.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kv {

enum class DirectoryHold {
  kHeld,     // opened and locked
  kMissing,  // nothing, or no directory, stands at the path
  kInUse,    // another server holds its lock
  kFailed,   // it could not be opened or locked (errno says why)
};

// Opens `dir` and takes its lock without waiting. REQUIRES: `dir` is not held yet.
DirectoryHold HoldDataDirectory(Directory& dir);

// For a directory that was missing at start-up: from now on the first file operation that finds
// it there takes its lock and replays a journal left in it, before anything else is done
// there, and one line on standard error says so. While another server holds its lock, or its
// journal cannot be replayed, operations there fail (so writes answer a storage error) and are
// tried again at the next one; standard error says so once. REQUIRES: `dir` is not held.
void HoldWhenItAppears(Directory& dir);

// Looks every `period` whether the path of `dir` still leads to the directory held, and says
// on standard error when it no longer does (it was renamed away, replaced, or a symlink on the
// path re-pointed) and when it does again. Records stay in the directory held either way. Runs
// a thread of its own from construction to destruction.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(Directory dir,
                          std::chrono::milliseconds period = std::chrono::seconds(1));
  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

 private:
  void Run() EXCLUDES(mutex_);

  const Directory dir_;
  const std::chrono::milliseconds period_;
  Mutex mutex_;
  CondVar stop_changed_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace kv

#endif  // KV_SERVER_DATA_DIRECTORY_H_
