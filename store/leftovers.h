// The store's own temporary files that an earlier run left in the data directory, removed at
// start-up, and the console lines that say so.
//
// A run that ends in the middle of a rewrite, a snapshot or the making of a journal segment
// (killed, or stopped by a second signal) leaves the file it was writing under a name of its
// own; nothing reads such a file back, and no later run renames it, so without this it would
// stay for ever. Leftovers are exactly these names, directly in the data directory:
//
//   temp_<n>.csv       the new content of a record file while it is rewritten (also by a
//                      rehash), n in decimal without sign or leading zeros, as in record files
//   CacheXML.xml.tmp   the snapshot being written, until it is renamed to CacheXML.xml
//   temp_journal.log   the journal's spare segment (--sync always)
//   temp_journal_free.log
//                      a segment that went, kept to be made the next spare (--sync always)
//
// None of them ever holds the only copy of a write: a record file is replaced by its new
// content in one rename, a line leaves its old file only once its new one is flushed, and a
// spare holds no write (a segment kept to be made one holds only writes its checkpoints put in
// the record files). The journal's segments (journal_<n>.log) are never leftovers: a start
// replays them. Record files, the snapshot itself and every other name are never touched.
//
// What stands under a leftover's name:
//   - a regular file is removed, and its size counted;
//   - a symlink is removed as a name (unlink): its target, whatever it is, stays as it is;
//   - a directory, FIFO, socket or device is left in place and reported as kept: the store
//     never makes one, so someone else put it there, and it may hold what is not ours.
//     (A rewrite that needs the name later removes an empty directory, or reports one that is
//     not empty.)
#ifndef KV_STORE_LEFTOVERS_H_
#define KV_STORE_LEFTOVERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/directory.h"

namespace kv {

// The name the snapshot writes its document under before renaming it to CacheXML.xml.
inline constexpr std::string_view kSnapshotTempName = "CacheXML.xml.tmp";

enum class LeftoverKind { kRecordRewrite, kSnapshot, kJournalSpare };

// The kind of leftover that `name` (without directory) is the name of, or nullopt for any
// other name: temp_<n>.csv with n as record file names have it (store/file_names.h), or one
// of the three fixed names, exactly (both of the journal's count as its spare).
std::optional<LeftoverKind> LeftoverKindOf(std::string_view name);

struct RemovedLeftover {
  std::string name;
  std::uint64_t bytes = 0;  // the regular file's size; 0 for a symlink
};

struct UnremovedLeftover {
  std::string name;
  int error = 0;  // errno of the lstat or unlink that failed
};

struct KeptLeftover {
  std::string name;
  bool directory = false;  // else another kind that is not a regular file or a symlink
};

struct LeftoverReport {
  // Each list in one order: the rewrites' files by n, then the snapshot's, then the spare.
  std::vector<RemovedLeftover> removed;
  std::uint64_t removed_bytes = 0;
  std::vector<UnremovedLeftover> failed;
  std::vector<KeptLeftover> kept;
  int list_error = 0;  // errno when the directory could not be listed: nothing was removed
  int sync_error = 0;  // errno when the directory could not be flushed after the removals
};

// Removes the leftovers in `data_dir` (see the header), each with one lstat and one unlink;
// one that cannot be removed is reported and the others still go. Once any is removed the
// directory is flushed (SyncDirectory), so that a power cut does not bring them back. A name
// that is gone by the time it is looked at counts for nothing. A missing directory holds none
// (list_error ENOENT). All file work goes through CurrentFileSystem().
// REQUIRES: the caller holds the data directory's lock and nothing of this process writes
// there yet (start-up, after the journal's replay). Not thread-safe.
LeftoverReport RemoveLeftovers(const Directory& data_dir);

// The console lines for `report`, without line feeds, none when there is nothing to say:
//   Removed <k> leftover file(s) from <data_dir> (<size>): <name>, <name>, ...
// (the first ten names, then "and <m> more"; the size in bytes, kB, MB, GB or TB of 1000),
// then one line per leftover that could not be removed or was kept:
//   Could not remove leftover <data_dir>/<name>: <error>
//   Left <data_dir>/<name> in place: it is a directory
//   Left <data_dir>/<name> in place: it is not a regular file
// and, for a listing or a flush that failed:
//   Could not look for leftover files in <data_dir>: <error>
//   Could not flush <data_dir> after removing leftover files: <error>
// A missing directory says nothing (the server says that itself).
std::vector<std::string> LeftoverLines(std::string_view data_dir, const LeftoverReport& report);

}  // namespace kv

#endif  // KV_STORE_LEFTOVERS_H_
