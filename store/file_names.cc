// The names of the store's files.
#include "store/file_names.h"

#include <algorithm>
#include <cerrno>

#include "base/file_system.h"
#include "base/text.h"

namespace kv {

std::string RecordFileName(int set) {
  std::string name(kRecordFilePrefix);
  name += std::to_string(set);
  name += kRecordFileSuffix;
  return name;
}

std::string TempFileName(int set) {
  std::string name(kTempFilePrefix);
  name += std::to_string(set);
  // The suffix is the record files' own, so the prefix alone tells the two kinds apart: no name
  // passes both RecordFileSet and TempFileSet.
  name += kRecordFileSuffix;
  return name;
}

std::string RecordFilePath(std::string_view data_dir, int set) {
  std::string path(data_dir);
  // Added unconditionally, so a `data_dir` that ends in a slash gets a second one.
  path += '/';
  return path.append(RecordFileName(set));
}

namespace {

// The set in "<prefix><set>.csv".
std::optional<int> SetOfName(std::string_view name, std::string_view prefix) {
  // Neither prefix contains a '.', so prefix and suffix cannot overlap in a name that has both,
  // and the two removals below stay within it.
  if (!name.starts_with(prefix) || !name.ends_with(kRecordFileSuffix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  name.remove_suffix(kRecordFileSuffix.size());
  // One name a set: "kvstore_setid_07.csv" is not the file of set 7.
  if (name.size() > 1 && name.front() == '0') return std::nullopt;
  const std::optional<int> set = ParseDecimal<int>(name);
  if (!set || *set > kMaxListedSet) return std::nullopt;
  return set;
}

}  // namespace

std::optional<int> RecordFileSet(std::string_view name) {
  return SetOfName(name, kRecordFilePrefix);
}

std::optional<int> TempFileSet(std::string_view name) { return SetOfName(name, kTempFilePrefix); }

std::optional<std::vector<int>> ListRecordSets(const Directory& data_dir) {
  const int dir = data_dir.fd();
  if (dir < 0) return std::nullopt;
  const std::optional<std::vector<std::string>> names =
      CurrentFileSystem().ListDirectoryAt(dir, ".");
  if (!names) return std::nullopt;
  std::vector<int> sets;
  for (const std::string& name : *names) {
    // Temporary files and foreign names give nullopt and are skipped. A set has one accepted
    // spelling, so the result holds no duplicates.
    if (const std::optional<int> set = RecordFileSet(name)) sets.push_back(*set);
  }
  // Sorted as numbers, set 2 comes before set 10; sorted as names it would come after.
  std::sort(sets.begin(), sets.end());
  return sets;
}

}  // namespace kv
