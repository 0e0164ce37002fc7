// The journal as an export of the record files sees it: each key's last write in every set, as
// the segments that stand in the data directory hold them, so that the document shows every
// answered write before the checkpoints have brought the record files up to date.
//
// The document of the export, set after set: the pairs of the set's record file without the
// lines of keys the journal writes in that set, then the journal's puts of the set, one per
// key, in the order of their last writes. That is the document the record files give once the
// checkpoints are made, since a checkpoint leaves the lines of keys it does not write in
// order and then one line per key whose last write is a put, in the order of those writes.
//
// Reading, as start-up replays the journal: a segment's writes belong to the sets its own
// header names (the set of a write is its key's length % those sets); a set's writes up to its
// highest checkpoint mark (among consecutive segments of one geometry) are passed over, for
// its record file holds them, or what changed them since; a damaged record ends
// the journal, so neither the rest of its segment nor a later segment counts, and a note says
// so. Only the newest segment ends silently at a record cut short or damaged, for the server
// may be appending to it while it is read.
//
// Beside a running server: every segment is opened before any is read, and the journal is
// read before the record files are opened. A segment that was removed before it could be
// opened, or that went while it was read (its file may have become the next spare
// meanwhile, and its bytes another segment's), held only writes that the record files hold
// already: it counts for nothing.
#ifndef KV_STORE_JOURNAL_EXPORT_H_
#define KV_STORE_JOURNAL_EXPORT_H_

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/pending_writes.h"
#include "store/record_export.h"
#include "store/record_store.h"

namespace kv {

// The journal's writes, compacted to each key's last write per set. Movable, not copyable.
class JournalExport {
 public:
  // Reads every segment of `data_dir`; one with no segment gives an empty journal. nullopt,
  // with errno set and `failed_path` naming it, if the directory cannot be listed (ENOENT if
  // there is none) or a segment that stands cannot be opened or read. What was left out for
  // damage goes to `notes`, one line each without line feed.
  static std::optional<JournalExport> Read(const Directory& data_dir, std::string& failed_path,
                                           std::vector<std::string>& notes);

  JournalExport() = default;
  JournalExport(JournalExport&&) = default;
  JournalExport& operator=(JournalExport&&) = default;
  JournalExport(const JournalExport&) = delete;
  JournalExport& operator=(const JournalExport&) = delete;

  // The sets that writes fall in, ascending.
  std::vector<int> sets() const;

  // How many keys have their last write in a set numbered `first_set` or higher.
  std::size_t WritesFrom(int first_set) const;

  // Whether the journal writes `key` (puts or deletes it) in `set`.
  bool Writes(int set, std::string_view key) const;

  // Writes the pairs of `set` (see the header) to `out`: those of `file`
  // (none if null) but the lines of keys the journal writes in `set`, then the set's puts.
  // False, with errno set, if `file` could not be read (ExportWriter::Add).
  bool AddSet(ExportWriter& out, int set, const ExportFile* file) const;

 private:
  struct SetWrites {
    PendingWrites pending;
    std::vector<RecordWrite> last;  // `pending`'s writes, taken, in the order of last writes
  };

  // Map nodes stay in place, so `last` keeps viewing its own `pending`.
  std::map<int, SetWrites> sets_;
};

// A record file of an export, and its set.
struct ExportSource {
  int set = 0;
  ExportFile file;
};

// Writes the document of the sets below `sets` (see the header) to `out`, for every set that
// has a record file in `files` (ascending sets, each once) or writes in `journal`; nothing of
// sets at or above `sets`. Stops once a write to `out`'s descriptor has failed. False, with
// errno set and `failed` naming the file, if a record file could not be read; the pair in
// progress is then left open (ExportWriter::Add).
bool AddExportSets(ExportWriter& out, std::span<const ExportSource> files,
                   const JournalExport& journal, int sets, const ExportFile*& failed);

}  // namespace kv

#endif  // KV_STORE_JOURNAL_EXPORT_H_
