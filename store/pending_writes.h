// The journaled writes of one set that its record file does not hold yet: what a get must see
// before the file does, and what the set's next checkpoint brings into the file.
//
// Two generations: the newer writes, and those a checkpoint has taken and is making (taken).
// A lookup sees the newer generation first, then the taken one (unless the file holds it
// already), then (the caller) the file.
// Each generation keeps one entry per key, its last write, in the order of those last writes:
// that is all a checkpoint needs, for the file after a sequence of writes keeps its lines of
// untouched keys in order and then holds, for each key whose last write is a put, one line, in
// the order of those last puts. A checkpoint that succeeds drops the taken generation; one that
// fails gives it back, older than every newer write.
//
// One exception to "last write only": a record file whose last line lacks its line feed (as a
// file written by hand may end) is changed by the first write made to it, whatever its key,
// and whether that write cuts the open line depends on its key. So a generation also keeps its
// first write when a later write of its key superseded it (TakenFirst): made first, and again
// at its place among the last writes, it gives the file the sequence's own effect.
//
// Memory: each live entry holds its key and value once and an index slot; a superseded entry
// gives up its key and value at once (but for a generation's first, kept as said above).
// Bytes() counts what they hold, by the heap blocks of the strings, for the bound on what
// pending writes may hold.
//
// Not thread-safe: the set's lock guards a PendingWrites (the owner's contract).
#ifndef KV_STORE_PENDING_WRITES_H_
#define KV_STORE_PENDING_WRITES_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/record_store.h"

namespace kv {

class PendingWrites {
 public:
  // The newest pending write of a key.
  struct Found {
    bool present = false;          // a put (else a delete)
    std::string_view value;        // a put's value, valid until the next change
    std::uint64_t line_bytes = 0;  // bytes its line takes in the file: 0 for a delete
  };

  // Adds a write with journal sequence number `lsn` (increasing over calls). `replaced_bytes`
  // are the bytes of the key's lines in the file as it would be after the pending writes before
  // this one (a pending write's line_bytes, else the record file's), for growth().
  void Add(RecordWrite::Kind kind, std::string_view key, std::string_view value,
           std::uint64_t lsn, std::uint64_t replaced_bytes);
  // As Add, taking over the strings (a delete's value is dropped).
  void Adopt(RecordWrite::Kind kind, std::string&& key, std::string&& value, std::uint64_t lsn,
             std::uint64_t replaced_bytes);

  std::optional<Found> Find(std::string_view key) const;

  // Adds the newer writes of `from` after this one's, in their order and with their sequence
  // numbers, as if each were added again; `from` is left empty. Its writes' `replaced_bytes`
  // are taken as 0 (a replay's writes, whose growth is not asked).
  void Absorb(PendingWrites& from);

  bool empty() const { return newer_.live == 0 && taken_.live == 0; }
  bool has_newer() const { return newer_.live != 0; }
  bool has_taken() const { return taken_.live != 0; }
  std::size_t newer_count() const { return newer_.live; }
  // The writes pending in both generations (each holds at most one per key).
  std::size_t count() const { return newer_.live + taken_.live; }

  // The lowest sequence number still pending in either generation; none if empty.
  std::optional<std::uint64_t> oldest_lsn() const;

  // How many bytes longer the record file will be once every pending write is in it.
  std::int64_t growth() const { return newer_.growth + taken_.growth; }

  // Bytes held by the entries of both generations.
  std::size_t Bytes() const { return newer_.bytes + taken_.bytes; }

  // The heap an empty PendingWrites holds beside its own size: each generation's deque keeps
  // a map of 8 block pointers and one block of 512 bytes' worth of entries from the start (the
  // C++ library's layout).
  static constexpr std::size_t EmptyHeapBytes() {
    constexpr std::size_t kBlock = sizeof(Entry) < 512 ? 512 / sizeof(Entry) * sizeof(Entry)
                                                       : sizeof(Entry);
    return 2 * (8 * sizeof(void*) + kBlock);
  }

  // Makes the newer generation the taken one and gives its writes, one per key in the order
  // of last writes; the views stay valid until CommitTaken or RestoreTaken. The highest
  // sequence number among them goes to `*highest_lsn`, and each one's to `*lsns` (in the
  // order of the writes), where given. REQUIRES: !has_taken().
  std::vector<RecordWrite> Take(std::uint64_t* highest_lsn,
                                std::vector<std::uint64_t>* lsns = nullptr);

  // The first write of the taken generation, if a later write of its key superseded it (so
  // that Take did not give it); views valid as Take's.
  std::optional<RecordWrite> TakenFirst() const;

  // What CommitTaken takes out: the taken writes' memory, to be freed (by destruction) where
  // no lock is held. Movable.
  class Spent {
   public:
    Spent();
    ~Spent();
    Spent(Spent&&) noexcept;
    Spent& operator=(Spent&&) noexcept;

   private:
    friend class PendingWrites;
    struct Storage;
    std::unique_ptr<Storage> storage_;
  };

  // The taken writes are in the record file: they go. Their memory goes with the result.
  Spent CommitTaken();

  // The checkpoint failed: the taken writes become pending again, before every newer one.
  void RestoreTaken();

  // The record file holds the taken writes already, its flush to come: lookups pass over
  // them to the file, whose content (and whatever another program makes of it) is now theirs
  // to answer. CommitTaken or RestoreTaken ends them as before.
  void TakenInFile() { taken_.in_file = true; }

 private:
  struct Entry {
    RecordWrite::Kind kind;
    std::string key;
    std::string value;
    std::uint64_t lsn;
    std::uint64_t line_bytes;
    bool live;
  };
  struct Generation {
    std::deque<Entry> entries;  // in the order written; superseded entries are not live
    // Each live entry by its key (the view is of the entry's own key, stable in a deque).
    std::unordered_map<std::string_view, std::size_t> by_key;
    std::size_t live = 0;
    std::size_t bytes = 0;
    std::int64_t growth = 0;
    std::size_t first = 0;  // entries before it are all dead
    // The generation's first write, once compaction dropped it (a later write of its key
    // superseded it); until then it is entries[0].
    std::optional<Entry> dropped_first;
    bool in_file = false;  // lookups pass over it (TakenInFile)

    // The generation's first write if a later one superseded it, else null.
    const Entry* SupersededFirst() const;

    void Clear();
    void Push(Entry entry);
    void Compact();
  };

  static std::size_t EntryBytes(const Entry& entry);

  Generation newer_;
  Generation taken_;
};

}  // namespace kv

#endif  // KV_STORE_PENDING_WRITES_H_
