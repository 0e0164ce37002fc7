// Replay of the journal at start-up.
#include "store/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "base/file.h"
#include "base/file_system.h"
#include "store/file_names.h"
#include "store/journal_format.h"
#include "store/journal_reader.h"
#include "store/pending_writes.h"
#include "store/record_store.h"

namespace kv {
namespace {

std::string SystemError(std::string what, int error) { return what + ": " + std::strerror(error); }

// A write that owns its bytes.
struct OwnedWrite {
  RecordWrite::Kind kind;
  std::string key;
  std::string value;
};

// Every write of one set (of a geometry) to be made, in journal order, when its record file
// ends in a line without line feed: the first write changes that line by its own key, which
// the compacted writes may not start with (see pending_writes.h).
using FullSequence = std::function<std::optional<std::vector<OwnedWrite>>(int set)>;

// Whether the file `name` of `dir` is there, not empty, and does not end in a line feed.
bool EndsInAnOpenLine(const Directory& dir, const std::string& name) {
  const UniqueFd fd = OpenFile(dir, name, O_RDONLY);
  struct stat st;
  if (!fd.valid() || CurrentFileSystem().Fstat(fd.get(), &st) != 0 || st.st_size == 0) {
    return false;
  }
  std::string last;
  return ReadExactlyAt(fd.get(), static_cast<std::uint64_t>(st.st_size) - 1, 1, last) &&
         last != "\n";
}

// Places `writes` (each key's last write, in the order of those writes; see pending_writes.h)
// into the record files of a geometry of `sets`; a set whose record file ends in an open line
// takes its full sequence of writes instead. False, with `error`, if a set's record file could
// not take them.
// With `unplaced`, a set whose file cannot take its writes has them (with their positions)
// added there instead of failing the replay.
bool Apply(const Directory& data_dir, int sets, std::span<const RecordWrite> writes,
           std::span<const std::uint64_t> positions, const FullSequence& full, std::string& error,
           std::vector<UnplacedWrite>* unplaced) {
  // The order of last writes within each set is their order in all.
  std::map<int, std::vector<RecordWrite>> by_set;
  std::map<int, std::vector<std::uint64_t>> positions_by_set;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const int set = static_cast<int>(writes[i].key.size() % static_cast<std::size_t>(sets));
    by_set[set].push_back(writes[i]);
    positions_by_set[set].push_back(positions[i]);
  }
  RecordStore store(sets, data_dir, /*open_files=*/0, /*kept_bytes=*/0);
  for (auto& [set, made] : by_set) {
    std::optional<std::vector<OwnedWrite>> sequence;
    if (EndsInAnOpenLine(data_dir, RecordFileName(set))) {
      sequence = full(set);
      if (!sequence) {
        error = SystemError("cannot read the journal again", errno);
        return false;
      }
      made.clear();
      for (const OwnedWrite& write : *sequence) {
        made.push_back({.kind = write.kind, .key = write.key, .value = write.value});
      }
    } else if (store.Holds(set, made)) {
      // Writes whose checkpoint was made before the stop need no rewrite (and no room).
      continue;
    }
    std::vector<StoreResult> results(made.size(), StoreResult::kOk);
    store.ApplyBatch(made, results);
    const bool failed = std::any_of(results.begin(), results.end(), [](StoreResult result) {
      return result == StoreResult::kIoError;
    });
    if (failed) {
      error = SystemError("cannot write " + data_dir.PathOf(RecordFileName(set)), errno);
      if (unplaced == nullptr) return false;
      // Whatever of them the file took already, making them again changes nothing.
      const std::vector<std::uint64_t>& at = positions_by_set[set];
      for (std::size_t i = 0; i < by_set[set].size() && !sequence; ++i) {
        const RecordWrite& write = by_set[set][i];
        unplaced->push_back({write.kind, std::string(write.key), std::string(write.value), at[i]});
      }
      if (sequence) {
        // The full sequence of a file whose last line is open: each write counts; the last
        // position of all stands for them.
        for (const OwnedWrite& write : *sequence) {
          unplaced->push_back({write.kind, write.key, write.value, at.back()});
        }
      }
      continue;
    }
    // The new bytes are flushed before the journal that holds them goes.
    const UniqueFd record = OpenFile(data_dir, RecordFileName(set), O_RDONLY);
    if (record.valid() && !SyncFile(record.get())) {
      error = SystemError("cannot flush " + data_dir.PathOf(RecordFileName(set)), errno);
      return false;
    }
  }
  return true;
}

// The sets a segment's header names; none if it cannot be read or is not a good header (its
// reading then says so).
std::optional<int> SegmentSets(const Directory& dir, const std::string& name) {
  const UniqueFd fd = OpenFile(dir, name, O_RDONLY);
  std::string header;
  if (!fd.valid() || !ReadExactlyAt(fd.get(), 0, kJournalHeaderBytes, header)) {
    return std::nullopt;
  }
  const std::optional<JournalHeader> parsed = ParseJournalHeader(header);
  if (!parsed) return std::nullopt;
  return parsed->sets;
}

// One replay: the writes of consecutive segments of one geometry (a group) are made together,
// each key's last write only: one rewrite per set, and none where the record file holds them
// already. A checkpoint mark says which of a set's writes its file holds: those are passed
// over.
class Replay {
 public:
  Replay(const Directory& data_dir, RecoveryReport& report)
      : data_dir_(data_dir), report_(report) {}

  // Reads segment `number` into the group, after making the group before it if the segment's
  // geometry is another. False, with the report's error set, if the replay cannot go on.
  bool Read(std::uint64_t number);

  // Makes the writes of the group read so far; `last`: the journal's last group, whose writes
  // a record file cannot take are reported as unplaced instead of failing the replay.
  bool MakeGroup(bool last);

 private:
  // A set's writes after its mark, read again from the group's segments.
  std::optional<std::vector<OwnedWrite>> FullSequence(int set) const;

  const Directory& data_dir_;
  RecoveryReport& report_;
  PendingWrites writes_;
  int writes_sets_ = 0;
  std::map<int, std::uint64_t> marked_;  // of writes_sets_' sets: the highest mark
  std::vector<std::uint64_t> group_;     // the segments whose writes writes_ holds
  bool ended_ = false;  // the journal ended before this segment: damage, or a lost end
  std::optional<JournalSegmentRead> before_;  // the segment read last
};

std::optional<std::vector<OwnedWrite>> Replay::FullSequence(int set) const {
  std::vector<OwnedWrite> sequence;
  const auto mark = marked_.find(set);
  const std::uint64_t after = mark == marked_.end() ? 0 : mark->second;
  for (const std::uint64_t number : group_) {
    std::uint64_t index = 0;
    const std::optional<JournalSegmentRead> read =
        ReadJournalSegment(data_dir_, number, [&](const RecordWrite& write) {
          const std::uint64_t position = JournalPosition(number, ++index);
          if (static_cast<int>(write.key.size() % static_cast<std::size_t>(writes_sets_)) != set ||
              position <= after) {
            return;
          }
          sequence.push_back({write.kind, std::string(write.key), std::string(write.value)});
        });
    if (!read) return std::nullopt;
  }
  return sequence;
}

bool Replay::MakeGroup(bool last) {
  if (writes_.empty()) return true;
  std::vector<std::uint64_t> positions;
  const std::vector<RecordWrite> all = writes_.Take(nullptr, &positions);
  std::vector<RecordWrite> made;
  std::vector<std::uint64_t> made_at;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const int set = static_cast<int>(all[i].key.size() % static_cast<std::size_t>(writes_sets_));
    const auto mark = marked_.find(set);
    if (mark == marked_.end() || positions[i] > mark->second) {
      made.push_back(all[i]);
      made_at.push_back(positions[i]);
    }
  }
  std::string error;
  const bool applied = Apply(
      data_dir_, writes_sets_, made, made_at, [this](int set) { return FullSequence(set); }, error,
      last ? &report_.unplaced : nullptr);
  if (!applied) report_.error = error;
  if (!report_.unplaced.empty()) {
    report_.sets = writes_sets_;
    report_.unplaced_error = error;
  }
  writes_.CommitTaken();
  marked_.clear();
  group_.clear();
  return applied;
}

bool Replay::Read(std::uint64_t number) {
  const std::string name = JournalSegmentName(number);
  if (!ended_ && before_) {
    const std::optional<std::uint64_t> start = ReadJournalStart(data_dir_, number);
    ended_ = !JournalGoesOn(*before_, number, start);
    if (ended_ && before_->dropped.empty()) {
      report_.dropped.push_back(JournalSegmentName(before_->number) + ": its end was lost (" +
                                std::to_string(*start - before_->good_bytes) +
                                " bytes from offset " + std::to_string(before_->good_bytes) +
                                ", which " + name + " says it held)");
    }
  }
  if (ended_) {
    report_.dropped.push_back(name + ": not replayed (it follows damage)");
    return true;
  }
  // The segment's geometry, from its header, before its writes join those of the segments
  // before it.
  const std::optional<int> sets = SegmentSets(data_dir_, name);
  if (sets && *sets != writes_sets_) {
    if (!MakeGroup(/*last=*/false)) return false;
    writes_sets_ = *sets;
  }
  std::vector<JournalMark> marks;
  std::uint64_t index = 0;
  const std::optional<JournalSegmentRead> read = ReadJournalSegment(
      data_dir_, number,
      [&](const RecordWrite& write) {
        writes_.Add(write.kind, write.key, write.value, JournalPosition(number, ++index), 0);
      },
      kJournalReadBlock, [&](const JournalMark& mark) { marks.push_back(mark); });
  if (!read) {
    report_.error = SystemError("cannot read " + data_dir_.PathOf(name), errno);
    return false;
  }
  if (!read->dropped.empty()) report_.dropped.push_back(read->dropped);
  before_ = read;
  report_.writes += read->records;
  if (read->sets < 1) return true;
  group_.push_back(number);
  for (const JournalMark& mark : marks) {
    std::uint64_t& highest = marked_[mark.set];
    highest = std::max(highest, mark.position);
  }
  return true;
}

// Removes the replayed segments once the record files' renames are durable. False, with the
// report's error set, if one could not be removed.
bool RemoveSegments(const Directory& data_dir, const std::vector<std::uint64_t>& segments,
                    RecoveryReport& report) {
  if (!SyncDirectory(data_dir)) {
    report.error = SystemError("cannot flush " + data_dir.path(), errno);
    return false;
  }
  for (const std::uint64_t number : segments) {
    const std::string name = JournalSegmentName(number);
    if (!UnlinkIn(data_dir, name) && errno != ENOENT) {
      report.error = SystemError("cannot remove " + data_dir.PathOf(name), errno);
      return false;
    }
  }
  SyncDirectory(data_dir);
  return true;
}

}  // namespace

RecoveryReport ReplayJournal(const Directory& data_dir) {
  const auto started = std::chrono::steady_clock::now();
  RecoveryReport report;
  const std::optional<std::vector<std::uint64_t>> segments = ListJournalSegments(data_dir);
  if (!segments) {
    if (errno != ENOENT && errno != ENOTDIR) {
      report.ok = false;
      report.error = SystemError("cannot list " + data_dir.path(), errno);
    }
    return report;
  }
  report.segments = segments->size();
  if (segments->empty()) return report;
  report.last_segment = segments->back();

  Replay replay(data_dir, report);
  for (const std::uint64_t number : *segments) {
    if (!replay.Read(number)) {
      report.ok = false;
      return report;
    }
  }
  if (!replay.MakeGroup(/*last=*/true)) {
    report.ok = false;
    return report;
  }
  if (!report.unplaced.empty()) {
    // The journal keeps what the files could not take.
    report.kept_segments = *segments;
  } else if (!RemoveSegments(data_dir, *segments, report)) {
    // The record files hold every write; the journal goes once their renames are durable.
    report.ok = false;
    return report;
  }
  report.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  return report;
}

}  // namespace kv
