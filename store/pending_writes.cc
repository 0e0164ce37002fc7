// Pending writes of a set: two generations of last writes per key.
#include "store/pending_writes.h"

#include <algorithm>
#include <utility>

#include "base/heap.h"

namespace kv {

std::size_t PendingWrites::EntryBytes(const Entry& entry) {
  // The entry, its strings' heap blocks, and about two words of the index per entry.
  return sizeof(Entry) + HeapBytesOf(entry.key) + HeapBytesOf(entry.value) + 4 * sizeof(void*);
}

void PendingWrites::Generation::Clear() {
  entries.clear();
  by_key.clear();
  live = 0;
  bytes = 0;
  growth = 0;
  first = 0;
  dropped_first.reset();
  in_file = false;
}

const PendingWrites::Entry* PendingWrites::Generation::SupersededFirst() const {
  if (dropped_first) return &*dropped_first;
  if (!entries.empty() && !entries.front().live) return &entries.front();
  return nullptr;
}

void PendingWrites::Generation::Push(Entry entry) {
  entries.push_back(std::move(entry));
  Entry& added = entries.back();
  const std::size_t position = entries.size() - 1;
  const auto [slot, inserted] = by_key.try_emplace(added.key, position);
  if (!inserted) {
    Entry& old = entries[slot->second];
    old.live = false;
    --live;
    // A superseded write is dropped at once, unless it is the generation's first, which stays
    // (and stays counted) for SupersededFirst.
    if (slot->second != 0 || dropped_first) {
      bytes -= EntryBytes(old);
      std::string().swap(old.key);
      std::string().swap(old.value);
    }
    // The view in the index must name a live entry's own key: the node is moved over to it,
    // not freed and made anew.
    auto node = by_key.extract(slot);
    node.key() = added.key;
    node.mapped() = position;
    by_key.insert(std::move(node));
  }
  ++live;
  bytes += EntryBytes(added);
  while (first < entries.size() && !entries[first].live) ++first;
  if (entries.size() > 64 && entries.size() > 2 * live) Compact();
}

void PendingWrites::Generation::Compact() {
  if (!dropped_first && !entries.empty() && !entries.front().live) {
    dropped_first = std::move(entries.front());
  }
  std::deque<Entry> kept;
  for (Entry& entry : entries) {
    if (entry.live) kept.push_back(std::move(entry));
  }
  entries.swap(kept);
  by_key.clear();
  by_key.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) by_key.emplace(entries[i].key, i);
  first = 0;
}

void PendingWrites::Add(RecordWrite::Kind kind, std::string_view key, std::string_view value,
                        std::uint64_t lsn, std::uint64_t replaced_bytes) {
  Adopt(kind, std::string(key),
        kind == RecordWrite::Kind::kPut ? std::string(value) : std::string(), lsn,
        replaced_bytes);
}

void PendingWrites::Adopt(RecordWrite::Kind kind, std::string&& key, std::string&& value,
                          std::uint64_t lsn, std::uint64_t replaced_bytes) {
  Entry entry{.kind = kind,
              .key = std::move(key),
              .value = kind == RecordWrite::Kind::kPut ? std::move(value) : std::string(),
              .lsn = lsn,
              .line_bytes = 0,
              .live = true};
  if (kind == RecordWrite::Kind::kPut) {
    entry.line_bytes = entry.key.size() + 1 + entry.value.size() + 1;
  }
  newer_.growth += static_cast<std::int64_t>(entry.line_bytes) -
                   static_cast<std::int64_t>(replaced_bytes);
  newer_.Push(std::move(entry));
}

void PendingWrites::Absorb(PendingWrites& from) {
  std::vector<std::uint64_t> lsns;
  const std::vector<RecordWrite> writes = from.Take(nullptr, &lsns);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    Add(writes[i].kind, writes[i].key, writes[i].value, lsns[i], 0);
  }
  from.CommitTaken();
}

std::optional<PendingWrites::Found> PendingWrites::Find(std::string_view key) const {
  for (const Generation* generation : {&newer_, &taken_}) {
    if (generation->in_file) continue;
    const auto it = generation->by_key.find(key);
    if (it == generation->by_key.end()) continue;
    const Entry& entry = generation->entries[it->second];
    const bool put = entry.kind == RecordWrite::Kind::kPut;
    return Found{.present = put,
                 .value = put ? std::string_view(entry.value) : std::string_view(),
                 .line_bytes = entry.line_bytes};
  }
  return std::nullopt;
}

std::optional<std::uint64_t> PendingWrites::oldest_lsn() const {
  std::optional<std::uint64_t> oldest;
  for (const Generation* generation : {&taken_, &newer_}) {
    // A superseded first write still counts: a replay must find it first.
    if (const Entry* first = generation->SupersededFirst()) {
      oldest = oldest ? std::min(*oldest, first->lsn) : first->lsn;
    }
    for (std::size_t i = generation->first; i < generation->entries.size(); ++i) {
      const Entry& entry = generation->entries[i];
      if (!entry.live) continue;
      // Entries stand in the order written, so the first live one is the oldest; but an
      // older write of the same key may have been superseded, which needs no journal.
      oldest = oldest ? std::min(*oldest, entry.lsn) : entry.lsn;
      break;
    }
  }
  return oldest;
}

std::vector<RecordWrite> PendingWrites::Take(std::uint64_t* highest_lsn,
                                             std::vector<std::uint64_t>* lsns) {
  std::swap(taken_, newer_);
  newer_.Clear();
  std::vector<RecordWrite> writes;
  writes.reserve(taken_.live);
  std::uint64_t highest = 0;
  for (const Entry& entry : taken_.entries) {
    if (!entry.live) continue;
    writes.push_back({.kind = entry.kind, .key = entry.key, .value = entry.value});
    if (lsns != nullptr) lsns->push_back(entry.lsn);
    highest = std::max(highest, entry.lsn);
  }
  if (highest_lsn != nullptr) *highest_lsn = highest;
  return writes;
}

std::optional<RecordWrite> PendingWrites::TakenFirst() const {
  const Entry* first = taken_.SupersededFirst();
  if (first == nullptr) return std::nullopt;
  return RecordWrite{.kind = first->kind, .key = first->key, .value = first->value};
}

struct PendingWrites::Spent::Storage {
  std::deque<Entry> entries;
  std::unordered_map<std::string_view, std::size_t> by_key;
};

PendingWrites::Spent::Spent() = default;
PendingWrites::Spent::~Spent() = default;
PendingWrites::Spent::Spent(Spent&&) noexcept = default;
PendingWrites::Spent& PendingWrites::Spent::operator=(Spent&&) noexcept = default;

PendingWrites::Spent PendingWrites::CommitTaken() {
  Spent spent;
  spent.storage_ = std::make_unique<Spent::Storage>();
  spent.storage_->entries.swap(taken_.entries);
  spent.storage_->by_key.swap(taken_.by_key);
  taken_.Clear();
  return spent;
}

void PendingWrites::RestoreTaken() {
  Generation merged;
  merged.growth = taken_.growth + newer_.growth;
  // The first write of all is the taken generation's.
  const bool taken_started = !taken_.entries.empty() || taken_.dropped_first;
  const Generation& earliest = taken_started ? taken_ : newer_;
  if (const Entry* first = earliest.SupersededFirst()) {
    merged.dropped_first = *first;
  } else if (taken_started && !taken_.entries.empty() && newer_.by_key.contains(taken_.entries.front().key)) {
    // Live in the taken generation, superseded by a newer write.
    merged.dropped_first = taken_.entries.front();
  }
  if (merged.dropped_first) merged.bytes += EntryBytes(*merged.dropped_first);
  for (Entry& entry : taken_.entries) {
    if (entry.live && !newer_.by_key.contains(entry.key)) merged.Push(std::move(entry));
  }
  for (Entry& entry : newer_.entries) {
    if (entry.live) merged.Push(std::move(entry));
  }
  taken_.Clear();
  newer_ = std::move(merged);
  // A moved deque keeps its elements where they were, so the index's views stay valid.
}

}  // namespace kv
