// Test helpers of the store's and the cache's tests: a fresh temporary directory holding an
// empty data directory for the record files, removed with everything in it at the end of the
// test.
#ifndef KV_STORE_TEST_DATA_DIR_H_
#define KV_STORE_TEST_DATA_DIR_H_

#include <filesystem>
#include <string>

#include "base/temp_dir.h"

namespace kv::testing_support {

// A temporary directory holding an empty data directory.
class DataDir {
 public:
  DataDir() { std::filesystem::create_directory(data()); }

  const std::filesystem::path& root() const { return dir_.root(); }
  // What the store or the cache is given as its data directory.
  std::filesystem::path data() const { return root() / "ServerData"; }
  std::filesystem::path record(int set) const {
    return data() / ("kvstore_setid_" + std::to_string(set) + ".csv");
  }
  std::filesystem::path temp(int set) const {
    return data() / ("temp_" + std::to_string(set) + ".csv");
  }

 private:
  TempDir dir_;
};

}  // namespace kv::testing_support

#endif  // KV_STORE_TEST_DATA_DIR_H_
