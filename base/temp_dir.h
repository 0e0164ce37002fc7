// Test support for every folder: a fresh temporary directory, removed with everything in it
// when its owner goes, and whole-file reads and writes.
#ifndef KV_BASE_TEMP_DIR_H_
#define KV_BASE_TEMP_DIR_H_

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace kv::testing_support {

// A directory made afresh under the system's temporary directory, named after `prefix`.
// Throws std::system_error if it cannot be made. Not copyable.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kv_test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    root_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& root() const { return root_; }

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

#endif  // KV_BASE_TEMP_DIR_H_
