// Test helpers of the store's and the cache's tests: a fresh temporary directory holding an
// empty data directory for the record files, removed with everything in it at the end of the
// test, and whole-file reads and writes.
#ifndef KV_STORE_TEST_DATA_DIR_H_
#define KV_STORE_TEST_DATA_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace kv::testing_support {

class DataDir {
 public:
  DataDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kv_test.XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directory(data());
  }
  ~DataDir() { std::filesystem::remove_all(root_); }
  DataDir(const DataDir&) = delete;
  DataDir& operator=(const DataDir&) = delete;

  std::filesystem::path root() const { return root_; }
  // What the store or the cache is given as its data directory.
  std::filesystem::path data() const { return root_ / "ServerData"; }
  std::filesystem::path record(int set) const {
    return root_ / "ServerData" / ("kvstore_setid_" + std::to_string(set) + ".csv");
  }
  std::filesystem::path temp(int set) const {
    return root_ / "ServerData" / ("temp_" + std::to_string(set) + ".csv");
  }

 private:
  std::filesystem::path root_;
};

// The whole file, or nullopt if it cannot be read.
inline std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Makes the file at `path` hold `bytes`, in place.
inline void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Replaces the file at `path` by a new one (a new inode) holding `bytes`, as an editor would.
inline void ReplaceFile(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path fresh = path.string() + ".new";
  WriteFile(fresh, bytes);
  std::filesystem::rename(fresh, path);
}

}  // namespace kv::testing_support

#endif  // KV_STORE_TEST_DATA_DIR_H_
