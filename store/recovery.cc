// Replay of the journal at start-up.
#include "store/recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

std::string SystemError(std::string what, int error) {
  return what + ": " + std::strerror(error);
}

// Places `writes` (each key's last write, in the order of those writes; see pending_writes.h)
// into the record files of a geometry of `sets`. False, with `error`, if a set's record file
// could not take them.
bool Apply(const std::string& data_dir, int sets, std::span<const RecordWrite> writes,
           std::string& error) {
  // The order of last writes within each set is their order in all.
  std::map<int, std::vector<RecordWrite>> by_set;
  for (const RecordWrite& write : writes) {
    by_set[static_cast<int>(write.key.size() % static_cast<std::size_t>(sets))].push_back(write);
  }
  RecordStore store(sets, data_dir, /*open_files=*/0, /*kept_bytes=*/0);
  for (const auto& [set, made] : by_set) {
    // Writes whose checkpoint was made before the stop need no rewrite (and no room for one).
    if (store.Holds(set, made)) continue;
    std::vector<StoreResult> results(made.size(), StoreResult::kOk);
    store.ApplyBatch(made, results);
    for (const StoreResult result : results) {
      if (result == StoreResult::kIoError) {
        error = SystemError("cannot write " + RecordFilePath(data_dir, set), errno);
        return false;
      }
    }
    // The new bytes are flushed before the journal that holds them goes.
    const UniqueFd record = OpenFile(RecordFilePath(data_dir, set), O_RDONLY);
    if (record.valid() && !SyncFile(record.get())) {
      error = SystemError("cannot flush " + RecordFilePath(data_dir, set), errno);
      return false;
    }
  }
  return true;
}

}  // namespace

RecoveryReport ReplayJournal(const std::string& data_dir) {
  const auto started = std::chrono::steady_clock::now();
  RecoveryReport report;
  const std::optional<std::vector<std::uint64_t>> segments = ListJournalSegments(data_dir);
  if (!segments) {
    if (errno != ENOENT && errno != ENOTDIR) {
      report.ok = false;
      report.error = SystemError("cannot list " + data_dir, errno);
    }
    return report;
  }
  report.segments = segments->size();
  if (segments->empty()) return report;
  report.last_segment = segments->back();

  // The writes of consecutive segments of one geometry are made together, each key's last
  // write only: one rewrite per set, and none where the record file holds them already.
  PendingWrites writes;
  int writes_sets = 0;
  std::uint64_t sequence = 0;
  const auto apply = [&]() {
    if (writes.empty()) return true;
    const std::vector<RecordWrite> made = writes.Take(nullptr);
    const bool applied = Apply(data_dir, writes_sets, made, report.error);
    writes.CommitTaken();
    return applied;
  };
  bool ended = false;  // a damaged record ended the journal
  for (const std::uint64_t number : *segments) {
    const std::string name = JournalSegmentName(number);
    if (ended) {
      report.dropped.push_back(name + ": not replayed (it follows damage)");
      continue;
    }
    PendingWrites segment;
    const std::optional<JournalSegmentRead> read =
        ReadJournalSegment(data_dir, number, [&](const RecordWrite& write) {
          segment.Add(write.kind, write.key, write.value, ++sequence, 0);
        });
    if (!read) {
      report.ok = false;
      report.error = SystemError("cannot read " + data_dir + "/" + name, errno);
      return report;
    }
    if (!read->dropped.empty()) {
      report.dropped.push_back(read->dropped);
      ended = true;
    }
    report.writes += read->records;
    if (segment.empty() || read->sets < 1) continue;
    // Placed by the geometry the segment was written under.
    if (read->sets != writes_sets) {
      if (!apply()) {
        report.ok = false;
        return report;
      }
      writes_sets = read->sets;
    }
    std::uint64_t unused = 0;
    for (const RecordWrite& write : segment.Take(&unused)) {
      writes.Add(write.kind, write.key, write.value, ++sequence, 0);
    }
  }
  if (!apply()) {
    report.ok = false;
    return report;
  }

  // The record files hold every write: the renames become durable, then the journal goes.
  const UniqueFd dir = OpenFile(data_dir, O_RDONLY | O_DIRECTORY);
  if (!dir.valid() || CurrentFileSystem().Fsync(dir.get()) != 0) {
    report.ok = false;
    report.error = SystemError("cannot flush " + data_dir, errno);
    return report;
  }
  for (const std::uint64_t number : *segments) {
    const std::string path = data_dir + "/" + JournalSegmentName(number);
    if (CurrentFileSystem().Unlink(path) != 0 && errno != ENOENT) {
      report.ok = false;
      report.error = SystemError("cannot remove " + path, errno);
      return report;
    }
  }
  CurrentFileSystem().Fsync(dir.get());
  report.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  return report;
}

}  // namespace kv
