// Every name the store gives to a file or a directory, in one place.
//
//   <data dir>/kvstore_setid_<n>.csv   the record file of set n
//   <data dir>/temp_<n>.csv            the new content of set n's record file, until it is
//                                      renamed over it
// The data directory is "ServerData" below the working directory unless a caller names
// another.
#ifndef KV_STORE_FILE_NAMES_H_
#define KV_STORE_FILE_NAMES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/directory.h"

namespace kv {

inline constexpr std::string_view kDefaultDataDir = "ServerData";
inline constexpr std::string_view kRecordFilePrefix = "kvstore_setid_";
inline constexpr std::string_view kTempFilePrefix = "temp_";
inline constexpr std::string_view kRecordFileSuffix = ".csv";

// The names, within the data directory, of set `set`'s record file ("kvstore_setid_<set>.csv")
// and of its temporary file ("temp_<set>.csv").
std::string RecordFileName(int set);
std::string TempFileName(int set);

// The record file of set `set` in `data_dir` as a person names it:
// "<data_dir>/kvstore_setid_<set>.csv".
std::string RecordFilePath(std::string_view data_dir, int set);

// The set whose record file has the name `name` (without directory): "kvstore_setid_" and the
// set in decimal, without sign or leading zeros, then ".csv", and nothing else. nullopt for any
// other name, and for a set above kMaxListedSet.
std::optional<int> RecordFileSet(std::string_view name);
inline constexpr int kMaxListedSet = 2147483646;  // one more is still an int: a count of sets

// The set whose temporary file has the name `name`, read as RecordFileSet reads record files'.
std::optional<int> TempFileSet(std::string_view name);

// The sets of the record files that stand in `data_dir` (any entry with the name of one, read
// from the directory listing), in ascending order. nullopt, with errno set, if the directory
// cannot be listed.
std::optional<std::vector<int>> ListRecordSets(const Directory& data_dir);

}  // namespace kv

#endif  // KV_STORE_FILE_NAMES_H_
