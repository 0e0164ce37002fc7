// Test helper of the store's tests: the record files' defining algorithm, written out
// literally. Every write deletes and then appends; every delete rereads and rewrites the whole
// file line by line; every lookup reads from the start. What the store makes of its files,
// however it batches, journals or checkpoints the writes, must equal what this makes of them
// one write at a time.
#ifndef KV_STORE_LITERAL_STORE_H_
#define KV_STORE_LITERAL_STORE_H_

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace kv::testing_support {

struct LiteralTokens {
  std::optional<std::string> key;
  std::optional<std::string> value;
};

inline LiteralTokens SplitLiterally(const std::string& line) {
  LiteralTokens tokens;
  std::size_t i = 0;
  while (i < line.size() && line[i] == ',') ++i;
  if (i == line.size()) return tokens;
  std::size_t j = i;
  while (j < line.size() && line[j] != ',') ++j;
  tokens.key = line.substr(i, j - i);
  if (j == line.size()) return tokens;
  std::string value = line.substr(j + 1);
  if (!value.empty() && value.back() == '\n') value.pop_back();
  if (!value.empty()) tokens.value = value;
  return tokens;
}

// One line from `file` with its line feed, if any; false at the end.
inline bool ReadLine(std::FILE* file, std::string& line) {
  line.clear();
  for (int c; (c = std::fgetc(file)) != EOF;) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return !line.empty();
}

class LiteralStore {
 public:
  LiteralStore(int sets, std::filesystem::path data) : sets_(sets), data_(std::move(data)) {}

  int Write(const std::string& key, const std::string& value) {
    Delete(key);
    std::FILE* file = std::fopen(Record(key).c_str(), "a+");
    if (file == nullptr) return -1;
    std::fputs((key + "," + value + "\n").c_str(), file);
    std::fclose(file);
    return 1;
  }

  int Delete(const std::string& key) {
    std::FILE* record = std::fopen(Record(key).c_str(), "r+");
    if (record == nullptr) return -1;
    std::FILE* temp = std::fopen(Temp(key).c_str(), "w+");
    if (temp == nullptr) {
      std::fclose(record);
      return -1;
    }
    bool found = false;
    for (std::string line; ReadLine(record, line);) {
      if (SplitLiterally(line).key == key) {
        found = true;
        continue;
      }
      if (line.back() != '\n') line.push_back('\n');
      std::fputs(line.c_str(), temp);
    }
    std::fclose(record);
    std::fclose(temp);
    std::remove(Record(key).c_str());
    std::rename(Temp(key).c_str(), Record(key).c_str());
    return found ? 1 : -1;
  }

  std::optional<std::string> Lookup(const std::string& key) {
    std::FILE* record = std::fopen(Record(key).c_str(), "r+");
    if (record == nullptr) return std::nullopt;
    std::optional<std::string> value;
    for (std::string line; ReadLine(record, line);) {
      LiteralTokens tokens = SplitLiterally(line);
      if (tokens.key == key) {
        value = tokens.value;
        break;
      }
    }
    std::fclose(record);
    return value;
  }

 private:
  std::string Record(const std::string& key) const {
    return (data_ / ("kvstore_setid_" + std::to_string(key.size() % sets_) + ".csv")).string();
  }
  std::string Temp(const std::string& key) const {
    return (data_ / ("temp_" + std::to_string(key.size() % sets_) + ".csv")).string();
  }
  int sets_;
  std::filesystem::path data_;
};

}  // namespace kv::testing_support

#endif  // KV_STORE_LITERAL_STORE_H_
