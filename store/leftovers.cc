// The removal of the store's leftover temporary files at start-up, and its console lines.
#include "store/leftovers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "base/file.h"
#include "base/file_system.h"
#include "store/file_names.h"
#include "store/journal_format.h"

namespace kv {
namespace {

// The names the summary line lists before it counts the rest.
constexpr std::size_t kNamedLeftovers = 10;

// Where a leftover stands in the report's order: its kind, then n of temp_<n>.csv.
using Rank = std::tuple<LeftoverKind, int>;

// n of temp_<n>.csv, by the rule of record file names: the same text after the other prefix.
std::optional<int> RewriteNumber(std::string_view name) {
  if (!name.starts_with(kTempFilePrefix)) return std::nullopt;
  // Swapping the prefix hands the rest of the name to RecordFileSet, so which numbers and suffixes
  // count is decided in one place for both kinds of file.
  std::string as_record(kRecordFilePrefix);
  as_record += name.substr(kTempFilePrefix.size());
  return RecordFileSet(as_record);
}

std::optional<Rank> RankOf(std::string_view name) {
  const std::optional<LeftoverKind> kind = LeftoverKindOf(name);
  if (!kind) return std::nullopt;
  // The dereference relies on LeftoverKindOf giving kRecordRewrite only when RewriteNumber found a
  // number; a new way to that kind must keep this. The other kinds rank with 0.
  return Rank{*kind, *kind == LeftoverKind::kRecordRewrite ? *RewriteNumber(name) : 0};
}

std::string InDataDir(std::string_view data_dir, std::string_view name) {
  std::string path(data_dir);
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

// "512 bytes", "1 byte", "3.1 kB", "985.2 MB": units of 1000, rounded to a tenth, in the
// smallest unit under which the rounded figure stays below 1000.
std::string SizeText(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  constexpr std::string_view kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  std::uint64_t tenth = 100;  // of the unit, in bytes
  std::size_t unit = 0;
  for (;;) {
    // Rounds half up by looking at the remainder, since adding half a tenth to bytes first could
    // overflow. 999950 gives 9999 tenths of a kB plus 1 for the remainder 50; 10000 is too many,
    // so the next pass makes it 10 tenths of a MB, "1.0 MB".
    const std::uint64_t tenths = bytes / tenth + (bytes % tenth >= tenth / 2 ? 1 : 0);
    // The last unit takes whatever is left, which keeps the index inside kUnits. The largest
    // 64-bit count comes to 184 tenths there, "18.4 EB".
    if (tenths < 10000 || unit + 1 == std::size(kUnits)) {
      return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " +
             std::string(kUnits[unit]);
    }
    tenth *= 1000;
    ++unit;
  }
}

}  // namespace

std::optional<LeftoverKind> LeftoverKindOf(std::string_view name) {
  if (name == kSnapshotTempName) return LeftoverKind::kSnapshot;
  if (name == kJournalSpareName || name == kJournalFreeName) return LeftoverKind::kJournalSpare;
  if (RewriteNumber(name)) return LeftoverKind::kRecordRewrite;
  return std::nullopt;
}

LeftoverReport RemoveLeftovers(const Directory& data_dir) {
  LeftoverReport report;
  FileSystem& files = CurrentFileSystem();
  const int dir = data_dir.fd();
  std::optional<std::vector<std::string>> names;
  if (dir >= 0) names = files.ListDirectoryAt(dir, ".");
  if (!names) {
    report.list_error = errno;
    return report;
  }

  std::vector<std::pair<Rank, std::string>> leftovers;
  for (std::string& name : *names) {
    if (const std::optional<Rank> rank = RankOf(name)) {
      // The rank holds only a kind and a number, no view into name, so the string can be moved
      // away.
      leftovers.emplace_back(*rank, std::move(name));
    }
  }
  // Compares kind, then number, then name: temp_2.csv goes before temp_10.csv, and the two journal
  // names, equal in rank, are ordered by their text.
  std::sort(leftovers.begin(), leftovers.end());

  for (auto& [rank, name] : leftovers) {
    struct stat st {};
    // Without AT_SYMLINK_NOFOLLOW a link would be judged by its target, and one that dangles would
    // look like a name already gone.
    if (files.StatAt(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) report.failed.push_back({std::move(name), errno});
      continue;
    }
    const bool regular = S_ISREG(st.st_mode);
    if (!regular && !S_ISLNK(st.st_mode)) {
      report.kept.push_back({std::move(name), S_ISDIR(st.st_mode)});
      continue;
    }
    // Flags 0 asks for a plain unlink, not the removal of a directory.
    if (files.UnlinkAt(dir, name, 0) != 0) {
      if (errno != ENOENT) report.failed.push_back({std::move(name), errno});
      continue;
    }
    // A symlink's st_size is the length of its target path, not file contents, so it adds nothing
    // to the total.
    const std::uint64_t bytes = regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    report.removed_bytes += bytes;
    report.removed.push_back({std::move(name), bytes});
  }

  // One flush after the loop covers all the unlinks, and a start that removed nothing skips it. If
  // it fails, the removed list still stands.
  if (!report.removed.empty() && !SyncDirectory(data_dir)) report.sync_error = errno;
  return report;
}

std::vector<std::string> LeftoverLines(std::string_view data_dir, const LeftoverReport& report) {
  std::vector<std::string> lines;
  if (report.list_error != 0) {
    if (report.list_error != ENOENT) {
      lines.push_back("Could not look for leftover files in " + std::string(data_dir) + ": " +
                      std::strerror(report.list_error));
    }
    return lines;
  }

  if (!report.removed.empty()) {
    const std::size_t count = report.removed.size();
    std::string line = "Removed " + std::to_string(count) +
                       (count == 1 ? " leftover file from " : " leftover files from ") +
                       std::string(data_dir) + " (" + SizeText(report.removed_bytes) + "): ";
    // With 12 removed, ten are named and " and 2 more" follows; with exactly 10 there is no tail.
    const std::size_t named = std::min(count, kNamedLeftovers);
    for (std::size_t i = 0; i < named; ++i) {
      if (i > 0) line += ", ";
      line += report.removed[i].name;
    }
    if (named < count) line += " and " + std::to_string(count - named) + " more";
    lines.push_back(std::move(line));
  }
  for (const UnremovedLeftover& failed : report.failed) {
    lines.push_back("Could not remove leftover " + InDataDir(data_dir, failed.name) + ": " +
                    std::strerror(failed.error));
  }
  for (const KeptLeftover& kept : report.kept) {
    lines.push_back("Left " + InDataDir(data_dir, kept.name) + " in place: " +
                    (kept.directory ? "it is a directory" : "it is not a regular file"));
  }
  // This comes in addition to the "Removed" line, because the names are gone from the directory
  // even when the flush failed.
  if (report.sync_error != 0) {
    lines.push_back("Could not flush " + std::string(data_dir) +
                    " after removing leftover files: " + std::strerror(report.sync_error));
  }
  return lines;
}

}  // namespace kv
