// Record store: a batch of writes of one set made with one append or one rewrite
// (RecordStore::ApplyBatch), or one write at a time where the batch cannot be made together.
#include "store/record_store.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/line_index.h"
#include "store/record_line.h"

namespace kv {

bool RecordStore::FitsOneLine(const RecordWrite& write) {
  if (write.key.empty() || write.key.find_first_of(",\n") != std::string_view::npos) return false;
  return write.kind == RecordWrite::Kind::kDelete ||
         write.value.find('\n') == std::string_view::npos;
}

StoreResult RecordStore::ApplyAlone(const RecordWrite& write) {
  return write.kind == RecordWrite::Kind::kPut ? writeRecordToFile(write.key, write.value)
                                               : delRecord(write.key);
}

void RecordStore::ApplyBatch(std::span<const RecordWrite> writes, std::span<StoreResult> results) {
  auto one_at_a_time = [&](std::size_t from) {
    for (std::size_t i = from; i < writes.size(); ++i) results[i] = ApplyAlone(writes[i]);
  };
  if (writes.size() < 2 || !std::all_of(writes.begin(), writes.end(), FitsOneLine)) {
    one_at_a_time(0);
    return;
  }
  SetFiles& files = FilesOf(writes.front().key);
  CallerHolds(files);
  const RecordHold hold(*this, files);
  const bool puts = std::any_of(writes.begin(), writes.end(), [](const RecordWrite& write) {
    return write.kind == RecordWrite::Kind::kPut;
  });
  // Without a file (or with one that cannot be opened) each write meets that alone.
  if (OpenRecord(files, /*create=*/puts) != StoreResult::kOk) {
    one_at_a_time(0);
    return;
  }
  // The first write gives an open last line its line feed, which may change its key token.
  std::size_t first = 0;
  if (files.index.last_line_open()) {
    results[0] = ApplyAlone(writes[0]);
    first = 1;
    if (OpenRecord(files, /*create=*/true) != StoreResult::kOk) {
      one_at_a_time(1);
      return;
    }
  }
  if (!CommitTogether(files, writes.subspan(first), results.subspan(first))) one_at_a_time(first);
}

// The batch as one append or one rewrite. REQUIRES: every write fits one line, the record file
// is open and indexed, and its last line ends in a line feed. False, with the file as it was,
// if the change could not be made.
bool RecordStore::CommitTogether(SetFiles& files, std::span<const RecordWrite> writes,
                                 std::span<StoreResult> results) {
  LineIndex& index = files.index;
  struct KeyState {
    bool had_lines = false;  // before the batch
    bool present = false;    // after the writes taken so far
    std::size_t last_put = SIZE_MAX;
  };
  std::unordered_map<std::string_view, KeyState> keys;
  keys.reserve(writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const auto [it, added] = keys.try_emplace(writes[i].key);
    KeyState& state = it->second;
    if (added) state.had_lines = state.present = index.FirstLineOf(writes[i].key).has_value();
    if (writes[i].kind == RecordWrite::Kind::kPut) {
      results[i] = StoreResult::kOk;
      state.present = true;
      state.last_put = i;
    } else {
      results[i] = state.present ? StoreResult::kOk : StoreResult::kNotFound;
      state.present = false;
      state.last_put = SIZE_MAX;
    }
  }

  // Every earlier line of a written key goes; each key whose last write is a put gets one line
  // at the end, in the order of those last puts.
  std::vector<LineIndex::Line> cut;
  std::vector<std::string_view> cut_keys;
  for (const auto& [key, state] : keys) {
    if (!state.had_lines) continue;
    const std::vector<LineIndex::Line> lines = index.LinesOf(key);
    cut.insert(cut.end(), lines.begin(), lines.end());
    cut_keys.push_back(key);
  }
  std::sort(cut.begin(), cut.end(),
            [](const LineIndex::Line& a, const LineIndex::Line& b) { return a.offset < b.offset; });
  std::string appended;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (keys.at(writes[i].key).last_put != i) continue;
    AppendRecordLine(appended, writes[i].key, writes[i].value);
  }

  // Room is kept as the writes one at a time would keep it: a batch that grows the file is
  // admitted only while a later delete still finds room for its copy. One that is not is made
  // one write at a time, so that each write is judged alone.
  std::uint64_t cut_bytes = 0;
  for (const LineIndex::Line& line : cut) cut_bytes += line.length;
  const std::uint64_t size_after = index.size() - cut_bytes + appended.size();
  if (!space_->Admit(index.size(), size_after,
                     /*written=*/cut.empty() ? appended.size() : size_after)) {
    return false;
  }
  if (!cut.empty()) {
    return Rewrite(files, files.record.get(), cut, cut_keys, appended) == StoreResult::kOk;
  }
  if (appended.empty()) return true;  // deletes of absent keys only
  if (!AppendWhole(files.record.get(), appended, index.size())) {
    Forget(files);
    return false;
  }
  IndexAppended(files, appended);
  Identify(files, files.record.get());
  return true;
}

}  // namespace kv
