// The geometry of the record files: which file each line stands in, against the number of sets
// the server runs with, and the move of every line to the file of its set.
//
// A key of length n belongs to the record file kvstore_setid_<n % sets>.csv, so a server
// started with another `sets` than the one that wrote the files finds none of the keys whose
// file changed: a get answers "Does not exist", and a put leaves a second line of the key in
// another file. At start-up, once the journal's replay has placed its writes (by the geometry
// they were journaled under), CheckGeometry says so in one line, and Rehash moves the lines.
//
// How a line is read here is how the store reads it (record_line.h, record_store.h):
//   - its key token is the one ParseRecordLine gives the line once it ends in a line feed (a
//     last line without one gets one whenever its file is rewritten, here or by the store);
//   - a line whose key token runs past kMaxRecordLine - 1 bytes (only a file written by hand
//     holds one) belongs to no set: no key finds it, and it stays in its file, in its place;
//   - a last line without line feed that ends at a multiple of kTornAppendAlignment bytes is an
//     append cut short, which the store cuts off: it counts for nothing, and a rewrite here
//     drops it.
// Both functions stream the files a line at a time (ForEachLine); all file work goes through
// CurrentFileSystem(). Neither takes a lock: they run before the server serves, while it
// holds the data directory's lock and nothing else writes there. Not thread-safe.
#ifndef KV_STORE_GEOMETRY_H_
#define KV_STORE_GEOMETRY_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/directory.h"

namespace kv {

// Reads every record file in `data_dir` and tells whether its lines are where a server with
// `sets` looks for them. Nothing to say (nullopt) when every line with a key token stands in
// the file of its set, also when the directory is missing, empty or cannot be listed; a file
// that cannot be read counts with what of it was read (its gets say the error). Otherwise one
// line for standard error, without line feed: the files whose keys are not found (numbered at
// or beyond `sets`, or holding a line of another set; the first five, and how many more), the
// `sets` that wrote them when the files tell it (the smallest number, above every file number,
// under which every line stands in its own file), or that no number fits them, and that
// --rehash moves the lines. Files that hold no line with a key token count for nothing. Costs
// one read of every record file. REQUIRES: sets >= 1.
std::optional<std::string> CheckGeometry(const Directory& data_dir, int sets);

struct RehashReport {
  bool ok = true;
  std::string error;                // when !ok: what failed, naming the file
  std::uint64_t lines_moved = 0;    // lines written into the file of their set
  std::uint64_t lines_dropped = 0;  // lines of a key that its own file held already
  std::uint64_t files_written = 0;  // record files replaced by a new one (or made)
  std::uint64_t files_removed = 0;  // record files removed, since no line stayed in them
};

// Moves every line of the record files in `data_dir` to the file of its set under `sets`, in
// two passes, each ended by a flush of the directory:
//   1. Each set's file that is to take lines is replaced by one that holds its own lines as
//      they stand, then the moving lines of its set in the order of their files and of their
//      places in them; a key that has a line in the set's file already, or that an earlier
//      line has brought, takes no other (lines_dropped). Files that take nothing new are
//      flushed as they are, since pass 2 relies on them.
//   2. Each file that held lines of other sets is replaced by one without them (its other
//      lines in their order), or removed when no line stays.
// So where a key has lines in two files, the one in its own file stays, else the first one
// found (the lowest file number, the first line). Each new file is written whole to a fresh
// temporary file (temp_<n>.csv, MakeFreshFile), flushed and renamed over the record file; a
// line leaves its file only once its set's file holds its key, flushed. Killed at any moment,
// the files are the old ones or the new ones, each whole, and no key is lost; a run after
// that finishes the job and ends with the files a run without the kill leaves. Once done, a
// second run finds nothing to move and changes nothing. On failure: !ok with the error (the
// files stay as the steps so far left them, and a new run finishes the job); a temporary
// file of the failed step is removed. A missing directory holds nothing to move. Memory: the
// keys of one set's file at a time, and a buffer. REQUIRES: sets >= 1.
RehashReport Rehash(const Directory& data_dir, int sets);

// The console line for a rehash that succeeded, without line feed: "Rehashed <data_dir> under
// sets <n>: <m> lines moved, <d> duplicate lines dropped, <w> files written, <r> files removed".
std::string RehashSummary(const Directory& data_dir, int sets, const RehashReport& report);

}  // namespace kv

#endif  // KV_STORE_GEOMETRY_H_
