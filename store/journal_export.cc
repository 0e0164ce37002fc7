// The journal's writes for an export, and the export document of record files and journal.
#include "store/journal_export.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "store/journal_format.h"
#include "store/journal_reader.h"

namespace kv {
namespace {

// Whether segment `number` of `dir`, open as `fd`, went since it was opened: its name leads to
// no file, or to another. nullopt, errno set, if that cannot be told.
std::optional<bool> Went(const Directory& dir, std::uint64_t number, int fd) {
  const std::optional<FileIdentity> held = IdentityOf(fd);
  if (!held) return std::nullopt;
  const std::optional<FileIdentity> named = IdentityOf(dir, JournalSegmentName(number));
  if (!named) {
    if (errno == ENOENT) return true;
    return std::nullopt;
  }
  return named->device != held->device || named->inode != held->inode;
}

}  // namespace

std::optional<JournalExport> JournalExport::Read(const Directory& data_dir,
                                                 std::string& failed_path,
                                                 std::vector<std::string>& notes) {
  const std::optional<std::vector<std::uint64_t>> numbers = ListJournalSegments(data_dir);
  if (!numbers) {
    failed_path = data_dir.path();
    return std::nullopt;
  }
  struct Segment {
    std::uint64_t number;
    std::string path;
    UniqueFd fd;
  };
  std::vector<Segment> segments;
  for (const std::uint64_t number : *numbers) {
    const std::string name = JournalSegmentName(number);
    std::string path = data_dir.PathOf(name);
    UniqueFd fd = OpenFile(data_dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd.valid() && errno == ENOENT) continue;  // retired since the listing
    if (!fd.valid()) {
      failed_path = path;
      return std::nullopt;
    }
    segments.push_back({number, std::move(path), std::move(fd)});
  }

  JournalExport journal;
  std::uint64_t sequence = 0;
  // The writes of consecutive segments of one geometry (each key's last write, with its
  // position), and each set's highest checkpoint mark among them: the record file holds the
  // set's writes up to its mark, or a later change of them, and gives them as replay would.
  PendingWrites run;
  int run_sets = 0;
  std::map<int, std::uint64_t> marked;
  const auto end_run = [&] {
    if (!run.empty()) {
      std::vector<std::uint64_t> positions;
      const std::vector<RecordWrite> writes = run.Take(nullptr, &positions);
      for (std::size_t i = 0; i < writes.size(); ++i) {
        const RecordWrite& write = writes[i];
        const int set = static_cast<int>(write.key.size() % static_cast<std::size_t>(run_sets));
        const auto mark = marked.find(set);
        if (mark != marked.end() && positions[i] <= mark->second) continue;
        journal.sets_[set].pending.Add(write.kind, write.key, write.value, ++sequence, 0);
      }
      run.CommitTaken();
    }
    marked.clear();
  };
  bool ended = false;  // the journal ended before this segment: damage, or a lost end
  std::optional<JournalSegmentRead> before;  // the segment read last
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = segments[i];
    if (ended) {
      notes.push_back(JournalSegmentName(segment.number) + ": not exported (it follows damage)");
      continue;
    }
    PendingWrites writes;
    std::vector<JournalMark> marks;
    std::uint64_t index = 0;
    const std::optional<JournalSegmentRead> read = ReadJournalSegmentFrom(
        segment.fd.get(), segment.number, segment.path,
        [&](const RecordWrite& write) {
          writes.Add(write.kind, write.key, write.value,
                     JournalPosition(segment.number, ++index), 0);
        },
        kJournalReadBlock, [&](const JournalMark& mark) { marks.push_back(mark); });
    if (!read) {
      failed_path = segment.path;
      return std::nullopt;
    }
    // A segment that went while it was read holds only writes that the record files, opened
    // after the journal, hold already; its file may be the next spare by now, its bytes
    // another segment's (--sync always). So it counts for nothing, its damage either.
    const std::optional<bool> went = Went(data_dir, segment.number, segment.fd.get());
    if (!went) {
      failed_path = segment.path;
      return std::nullopt;
    }
    if (*went) {
      before.reset();
      continue;
    }
    if (before && !JournalGoesOn(*before, segment.number, read->previous_bytes)) {
      if (!before->dropped.empty()) notes.push_back(before->dropped);
      notes.push_back(JournalSegmentName(segment.number) + ": not exported (it follows damage)");
      ended = true;
      continue;
    }
    before = read;
    if (read->sets < 1) continue;
    if (read->sets != run_sets) {
      end_run();
      run_sets = read->sets;
    }
    run.Absorb(writes);
    for (const JournalMark& mark : marks) {
      std::uint64_t& highest = marked[mark.set];
      highest = std::max(highest, mark.position);
    }
  }
  end_run();
  for (auto& [set, writes] : journal.sets_) writes.last = writes.pending.Take(nullptr);
  return journal;
}

std::vector<int> JournalExport::sets() const {
  std::vector<int> sets;
  sets.reserve(sets_.size());
  for (const auto& [set, writes] : sets_) sets.push_back(set);
  return sets;
}

std::size_t JournalExport::WritesFrom(int first_set) const {
  std::size_t count = 0;
  for (auto it = sets_.lower_bound(first_set); it != sets_.end(); ++it) {
    count += it->second.last.size();
  }
  return count;
}

bool JournalExport::Writes(int set, std::string_view key) const {
  const auto it = sets_.find(set);
  return it != sets_.end() && it->second.pending.Find(key).has_value();
}

bool JournalExport::AddSet(ExportWriter& out, int set, const ExportFile* file) const {
  const auto it = sets_.find(set);
  if (it == sets_.end()) return file == nullptr || out.Add(*file);
  const SetWrites& writes = it->second;
  if (file != nullptr &&
      !out.Add(*file, [&writes](std::string_view key) { return writes.pending.Find(key).has_value(); })) {
    return false;
  }
  for (const RecordWrite& write : writes.last) {
    if (write.kind == RecordWrite::Kind::kPut) out.AddRecord(write.key, write.value);
  }
  return true;
}

bool AddExportSets(ExportWriter& out, std::span<const ExportSource> files,
                   const JournalExport& journal, int sets, const ExportFile*& failed) {
  const std::vector<int> written = journal.sets();
  auto file = files.begin();
  auto next = written.begin();
  while (!out.write_failed()) {
    int set = sets;
    if (file != files.end()) set = std::min(set, file->set);
    if (next != written.end()) set = std::min(set, *next);
    if (set >= sets) break;
    const ExportFile* record = nullptr;
    if (file != files.end() && file->set == set) record = &(file++)->file;
    if (next != written.end() && *next == set) ++next;
    if (!journal.AddSet(out, set, record)) {
      failed = record;
      return false;
    }
  }
  return true;
}

}  // namespace kv
