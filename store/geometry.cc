// The geometry check of the record files and the rehash that moves their lines.
#include "store/geometry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/file.h"
#include "base/file_system.h"
#include "store/file_names.h"
#include "store/record_line.h"
#include "store/record_store.h"

namespace kv {
namespace {

// The files a warning names before it counts the rest.
constexpr std::size_t kNamedFiles = 5;

// The bytes a rewrite gathers before it writes them.
constexpr std::size_t kWriteBlock = std::size_t{1} << 20;

int SetOf(std::string_view key, int sets) {
  return static_cast<int>(key.size() % static_cast<std::size_t>(sets));
}

std::string FileName(std::uint64_t file) {
  return std::string(kRecordFilePrefix) + std::to_string(file) + std::string(kRecordFileSuffix);
}

// "<what> <path>: <the error of errno>".
std::string SystemFailure(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// The key token of a line that ForEachLine passed: of a line longer than its head, a token that
// runs to the end of the head may run on beyond it, and the line has none (as in the store).
std::optional<std::string_view> KeyTokenOf(const LineHead& line) {
  const std::optional<std::string_view> key = ParseRecordLine(line.head).key;
  if (line.whole() || !key) return key;
  const bool ends_in_head = key->data() + key->size() < line.head.data() + line.head.size();
  return ends_in_head ? key : std::nullopt;
}

// A line of a record file with its key token (see the header). Both are valid during the call
// only.
using RecordVisitor =
    std::function<void(const LineHead& line, std::optional<std::string_view> key)>;

// Passes every line of the open record file `fd` to `visit` in file order, but for an append
// cut short at its end. False, with errno set, if the file cannot be read; the lines before
// the failure have been passed.
bool ForEachRecord(int fd, const RecordVisitor& visit) {
  struct stat st;
  if (CurrentFileSystem().Fstat(fd, &st) != 0) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::string terminated;  // the open last line, given its line feed
  return ForEachLine(fd, kMaxRecordLine, [&](const LineHead& line) {
    if (line.terminated) {
      visit(line, KeyTokenOf(line));
    } else if (size % kTornAppendAlignment == 0) {
      // An append cut short: the store cuts it off.
    } else if (line.whole()) {
      terminated.assign(line.head).push_back('\n');
      visit(line, ParseRecordLine(terminated).key);
    } else {
      visit(line, KeyTokenOf(line));  // a line feed changes no token that ends in the head
    }
  });
}

// The new content of one record file, written to its fresh temporary file; Commit flushes it
// and renames it over the record file. Abandoned, the temporary file is removed. A call that
// fails returns false and leaves the reason, naming the file, in error().
class FileRewrite {
 public:
  FileRewrite(const Directory& data_dir, int file)
      : dir_(data_dir),
        temp_name_(TempFileName(file)),
        record_name_(RecordFileName(file)),
        temp_path_(data_dir.PathOf(temp_name_)),
        record_path_(data_dir.PathOf(record_name_)) {}
  ~FileRewrite() {
    if (temp_.valid()) UnlinkIn(dir_, temp_name_);
  }
  FileRewrite(const FileRewrite&) = delete;
  FileRewrite& operator=(const FileRewrite&) = delete;

  bool started() const { return temp_.valid(); }
  const std::string& error() const { return error_; }

  bool Start() {
    temp_ = MakeFreshFile(dir_, temp_name_);
    return temp_.valid() || Fail("cannot make", temp_path_);
  }

  // Adds `bytes` at the end. REQUIRES: started().
  bool Append(std::string_view bytes) {
    pending_.append(bytes);
    return pending_.size() < kWriteBlock || Flush();
  }

  // Adds the bytes of `span` of the open file `fd`, named `path`, at the end, copied in the
  // kernel. REQUIRES: started().
  bool Copy(int fd, FileSpan span, const std::string& path) {
    if (!Flush()) return false;
    if (!CopyRange(fd, span.offset, temp_.get(), written_, span.length)) {
      return Fail("cannot copy " + path + " to", temp_path_);
    }
    written_ += span.length;
    return true;
  }

  // Flushes the new file and renames it over the record file. REQUIRES: started().
  bool Commit() {
    if (!Flush()) return false;
    if (!SyncFile(temp_.get())) return Fail("cannot flush", temp_path_);
    if (!RenameIn(dir_, temp_name_, record_name_)) {
      return Fail("cannot rename " + temp_path_ + " to", record_path_);
    }
    temp_.reset();
    return true;
  }

 private:
  bool Flush() {
    if (pending_.empty()) return true;
    if (!WriteAllAt(temp_.get(), written_, pending_)) return Fail("cannot write", temp_path_);
    written_ += pending_.size();
    pending_.clear();
    return true;
  }

  bool Fail(std::string_view what, const std::string& path) {
    error_ = SystemFailure(what, path);
    return false;
  }

  const Directory dir_;
  const std::string temp_name_;
  const std::string record_name_;
  const std::string temp_path_;    // for messages
  const std::string record_path_;
  UniqueFd temp_;
  std::uint64_t written_ = 0;  // the bytes in the temporary file
  std::string pending_;        // the bytes to follow them
  std::string error_;
};

bool Fail(RehashReport& report, std::string error) {
  report.ok = false;
  report.error = std::move(error);
  return false;
}

// Where the lines of the record files stand against a geometry.
struct Survey {
  // Every set whose lines stand in other files than its own, with those files, ascending.
  std::map<int, std::vector<int>> sources;
  // The files that hold lines of other sets, ascending.
  std::vector<int> strays;
};

bool TakeSurvey(const Directory& data_dir, int sets, const std::vector<int>& files,
                Survey& survey, RehashReport& report) {
  for (const int file : files) {
    const std::string path = data_dir.PathOf(RecordFileName(file));
    const UniqueFd fd = OpenFile(data_dir, RecordFileName(file), O_RDONLY);
    if (!fd.valid() && errno == ENOENT) continue;
    if (!fd.valid()) return Fail(report, SystemFailure("cannot open", path));
    bool stray = false;
    const bool read = ForEachRecord(fd.get(), [&](const LineHead&, std::optional<std::string_view> key) {
      if (!key || SetOf(*key, sets) == file) return;
      std::vector<int>& from = survey.sources[SetOf(*key, sets)];
      if (from.empty() || from.back() != file) from.push_back(file);
      stray = true;
    });
    if (!read) return Fail(report, SystemFailure("cannot read", path));
    if (stray) survey.strays.push_back(file);
  }
  return true;
}

// The first pass for `set`: its record file is replaced by one holding its own lines, then
// the lines of its keys that the files `from` hold and it lacks (the first of each key), or,
// when it lacks none, flushed as it is.
bool GatherSet(const Directory& data_dir, int sets, int set, const std::vector<int>& from,
               RehashReport& report) {
  const std::string path = data_dir.PathOf(RecordFileName(set));
  const UniqueFd own = OpenFile(data_dir, RecordFileName(set), O_RDONLY);
  if (!own.valid() && errno != ENOENT) return Fail(report, SystemFailure("cannot open", path));

  // The keys of the set that its file holds; the end of its last line with line feed, and its
  // open last line, which the new file gives a line feed.
  std::unordered_set<std::string> keys;
  std::uint64_t terminated_end = 0;
  std::optional<FileSpan> open_line;
  if (own.valid() &&
      !ForEachRecord(own.get(), [&](const LineHead& line, std::optional<std::string_view> key) {
        if (key && SetOf(*key, sets) == set) keys.emplace(*key);
        if (line.terminated) {
          terminated_end = line.offset + line.length;
        } else {
          open_line = FileSpan{.offset = line.offset, .length = line.length};
        }
      })) {
    return Fail(report, SystemFailure("cannot read", path));
  }

  FileRewrite rewrite(data_dir, set);
  // The new file starts with every line of the set's file, once a line is to follow them.
  auto start = [&] {
    if (!rewrite.Start()) return false;
    if (!own.valid()) return true;
    return rewrite.Copy(own.get(), {.offset = 0, .length = terminated_end}, path) &&
           (!open_line || (rewrite.Copy(own.get(), *open_line, path) && rewrite.Append("\n")));
  };
  for (const int file : from) {
    const std::string source_path = data_dir.PathOf(RecordFileName(file));
    const UniqueFd source = OpenFile(data_dir, RecordFileName(file), O_RDONLY);
    if (!source.valid() && errno == ENOENT) continue;
    if (!source.valid()) return Fail(report, SystemFailure("cannot open", source_path));
    bool failed = false;
    const bool read =
        ForEachRecord(source.get(), [&](const LineHead& line, std::optional<std::string_view> key) {
          if (failed || !key || SetOf(*key, sets) != set) return;
          if (!keys.emplace(*key).second) {
            ++report.lines_dropped;
            return;
          }
          bool ok = rewrite.started() || start();
          if (ok) {
            ok = line.whole() ? rewrite.Append(line.head)
                              : rewrite.Copy(source.get(),
                                             {.offset = line.offset, .length = line.length},
                                             source_path);
          }
          if (ok && !line.terminated) ok = rewrite.Append("\n");
          if (ok) ++report.lines_moved;
          failed = !ok;
        });
    if (failed) return Fail(report, rewrite.error());
    if (!read) return Fail(report, SystemFailure("cannot read", source_path));
  }

  if (rewrite.started()) {
    if (!rewrite.Commit()) return Fail(report, rewrite.error());
    ++report.files_written;
    return true;
  }
  // Its lines are what the second pass relies on.
  if (own.valid() && !SyncFile(own.get())) return Fail(report, SystemFailure("cannot flush", path));
  return true;
}

// The second pass for `file`: it is replaced by one without the lines of other sets, or
// removed when no line stays.
bool DrainFile(const Directory& data_dir, int sets, int file, RehashReport& report) {
  const std::string path = data_dir.PathOf(RecordFileName(file));
  const UniqueFd own = OpenFile(data_dir, RecordFileName(file), O_RDONLY);
  if (!own.valid() && errno == ENOENT) return true;
  if (!own.valid()) return Fail(report, SystemFailure("cannot open", path));

  FileRewrite rewrite(data_dir, file);
  bool failed = false;
  const bool read =
      ForEachRecord(own.get(), [&](const LineHead& line, std::optional<std::string_view> key) {
        if (failed || (key && SetOf(*key, sets) != file)) return;
        bool ok = rewrite.started() || rewrite.Start();
        if (ok) {
          ok = line.whole()
                   ? rewrite.Append(line.head)
                   : rewrite.Copy(own.get(), {.offset = line.offset, .length = line.length}, path);
        }
        if (ok && !line.terminated) ok = rewrite.Append("\n");
        failed = !ok;
      });
  if (failed) return Fail(report, rewrite.error());
  if (!read) return Fail(report, SystemFailure("cannot read", path));

  if (rewrite.started()) {
    if (!rewrite.Commit()) return Fail(report, rewrite.error());
    ++report.files_written;
    return true;
  }
  if (!UnlinkIn(data_dir, RecordFileName(file)) && errno != ENOENT) {
    return Fail(report, SystemFailure("cannot remove", path));
  }
  ++report.files_removed;
  return true;
}

// The smallest number of sets above `highest` that divides `step` (every key length less its
// file number); none if no number does. Any number above `highest` divides 0.
std::optional<std::uint64_t> SmallestFit(std::uint64_t step, int highest) {
  const auto above = static_cast<std::uint64_t>(highest) + 1;
  if (step == 0) return above;
  std::optional<std::uint64_t> best;
  for (std::uint64_t divisor = 1; divisor * divisor <= step; ++divisor) {
    if (step % divisor != 0) continue;
    for (const std::uint64_t fit : {divisor, step / divisor}) {
      if (fit >= above && (!best || fit < *best)) best = fit;
    }
  }
  return best;
}

std::string Counted(std::uint64_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

}  // namespace

std::optional<std::string> CheckGeometry(const Directory& data_dir, int sets) {
  const std::optional<std::vector<int>> files = ListRecordSets(data_dir);
  if (!files) return std::nullopt;
  std::vector<int> strays;
  int highest = -1;           // the highest number of a file holding a line with a key token
  std::uint64_t step = 0;     // the greatest common divisor of key length less file number
  bool some_fits = true;      // no key is shorter than its file's number
  for (const int file : *files) {
    const UniqueFd fd = OpenFile(data_dir, RecordFileName(file), O_RDONLY);
    if (!fd.valid()) continue;
    bool keyed = false;
    bool stray = false;
    ForEachRecord(fd.get(), [&](const LineHead&, std::optional<std::string_view> key) {
      if (!key) return;
      keyed = true;
      stray = stray || SetOf(*key, sets) != file;
      if (key->size() < static_cast<std::size_t>(file)) {
        some_fits = false;
      } else {
        step = std::gcd(step, static_cast<std::uint64_t>(key->size() - file));
      }
    });
    if (keyed) highest = file;
    if (stray) strays.push_back(file);
  }
  if (strays.empty()) return std::nullopt;

  std::string names;
  for (std::size_t i = 0; i < std::min(strays.size(), kNamedFiles); ++i) {
    if (i > 0) names += ", ";
    names += FileName(static_cast<std::uint64_t>(strays[i]));
  }
  if (strays.size() > kNamedFiles) {
    names += " and " + std::to_string(strays.size() - kNamedFiles) + " more";
  }
  const std::string under = "sets " + std::to_string(sets);
  const std::optional<std::uint64_t> writer =
      some_fits ? SmallestFit(step, highest) : std::nullopt;
  std::string warning = "Warning: record files in " + data_dir.path();
  if (writer) {
    warning += " were written under sets " + std::to_string(*writer) + ", not " +
               std::to_string(sets);
  } else {
    warning += " fit neither " + under + " nor any other number of sets";
  }
  warning += ": " + names + "; keys in them are not found under " + under +
             " (--rehash moves them)";
  return warning;
}

RehashReport Rehash(const Directory& data_dir, int sets) {
  RehashReport report;
  const std::optional<std::vector<int>> files = ListRecordSets(data_dir);
  if (!files) {
    if (errno != ENOENT) Fail(report, SystemFailure("cannot list", data_dir.path()));
    return report;
  }
  Survey survey;
  if (!TakeSurvey(data_dir, sets, *files, survey, report) || survey.strays.empty()) {
    return report;
  }

  // Every key reaches its own file, and that file is durable, before any line leaves another.
  for (const auto& [set, from] : survey.sources) {
    if (!GatherSet(data_dir, sets, set, from, report)) return report;
  }
  if (!SyncDirectory(data_dir)) {
    Fail(report, SystemFailure("cannot flush", data_dir.path()));
    return report;
  }
  for (const int file : survey.strays) {
    if (!DrainFile(data_dir, sets, file, report)) return report;
  }
  if (!SyncDirectory(data_dir)) Fail(report, SystemFailure("cannot flush", data_dir.path()));
  return report;
}

std::string RehashSummary(const Directory& data_dir, int sets, const RehashReport& report) {
  return "Rehashed " + data_dir.path() + " under sets " + std::to_string(sets) + ": " +
         Counted(report.lines_moved, "line") + " moved, " +
         Counted(report.lines_dropped, "duplicate line") + " dropped, " +
         Counted(report.files_written, "file") + " written, " +
         Counted(report.files_removed, "file") + " removed";
}

}  // namespace kv
