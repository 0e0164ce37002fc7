// The set-associative cache in front of the record store: `sets` sets of `nway` entries, one
// lock per set (the record store's, store/set_lock.h), write-through to the set's record file,
// and the snapshot of every entry that the server writes once at shutdown.
//
// A key belongs to set (key length in bytes) % sets, the same index that names its record
// file. Each operation holds its set's mutex from start to end, record store call included,
// and takes no other lock, so operations on one set run one after another and different sets
// run in parallel. A get that misses its set first looks at the record file without the
// mutex (RecordStore::CheckAhead) and then runs whole under it, looking up its entry again,
// so that its answer is that of a get made at once under the mutex. It holds the mutex across
// no system call unless the record file must be opened or read afresh, a write of the set came
// between the look and the lock, or the value is not kept in memory (see record_store.h).
//
// Outside changes: a change that another program makes to a record file is seen by the gets
// that miss, and by the puts and deletes, that start after it (FileCheck::kEveryOperation, the
// default), or with FileCheck::kEveryBatch by those of every batch that begins after it
// (BeginBatch). A cached entry is answered as it is, whatever the file holds.
//
// Placement: a new pair goes to the first unpinned entry of a triangular probe that starts
// after the position filled last in its set (see findSlot). An entry that a get has found is
// pinned and never receives another pair; a set whose entries are all pinned caches nothing
// new, and its keys are then served from the record file.
//
// Every put is written to the record file (or, journaled, to the journal) before the cache
// changes, and a failed write leaves the cache as it was, so a cached pair always equals its
// record, or the pending write that will become it.
//
// Journaled writes (StartJournal; journaled_writes.cc). Write queues a write on the journal's
// one queue, all sets together. The thread that finds no batch under way makes batches until
// the queue is empty (handing the lead to the deferral after kLeadFor, and the answers of a
// batch to other threads while it makes the next): for each batch it
//   1. checks every write under its set's lock, each after the batch's earlier ones: a write
//      whose record file cannot be written (or, to cut a line, whose directory or temporary
//      file), whose set's last checkpoint failed, or that the free-space rule refuses, answers
//      the storage error and is not journaled; a delete without a record file or pending put
//      answers "not found" and is not journaled;
//   2. appends the rest to the journal with one write (store/journal.h says when it is
//      flushed), numbering them by their journal positions;
//   3. under each set's lock, adds them to the set's pending writes (store/pending_writes.h),
//      which answer gets from then on, and changes the cache;
// and then answers them (with write-through, once a checkpoint has put them in the file).
// A get that misses the cache finds a pending write before it reads the record file.
// Checkpoints (CheckpointScheduler, checkpoint_scheduler.h) take a set's pending writes under
// its lock, write and flush the new file without it, and take the lock again to swap it in
// and drop what the file now holds. Behind them the journal's segments are retired and
// checkpoint marks written (RetireJournal). Pending writes hold at most kPendingBytes, beyond
// which batches wait for checkpoints (and HeldBytes tells what they hold, for a bound of the
// caller's that counts them, SetReleaseReport); a journal that meets a full disk waits for
// them too,
// and a nearly full disk takes writes straight into the files (DirectBatch), as without a
// journal. Locks, in their order: a set's setLock, then oldest_mutex_ (taken under it when a
// set's oldest pending write changes), then the journal's own mutex (to read its next
// position); journal_mutex_ is held alone, and the scheduler's mutex under none of them. Each
// is held for a few steps.
//
// Group commit (without a journal): Write hands a put or delete to its set's queue. While one
// batch of a set is being made, the set's further writes wait in the queue; the next batch makes
// all of them with one append or one rewrite of the record file (RecordStore::ApplyBatch), and then
// each is answered through its callback. A write that finds its set idle is made at once by the
// calling thread, so a write alone never waits for others.
//
// Gathering: the writers of a batch often write again as soon as they are answered, and a
// batch started with the first of them would leave the rest to the batch after it, so that
// the set's writers split into groups that take turns. So after a batch of several writes, the
// next batch waits until as many writes are queued as that batch held, or until kGatherWait
// has passed, whichever comes first. Only batches of fewer than kGatherBelow writes gather: a
// bigger one already shares its rewrite widely, and waiting for more would leave the set idle
// longer than the rewrites it saves (measured with 50 writers that write again at once: one
// set made 29% fewer writes per second when every batch gathered, four sets 70% more). A write
// waiting so
// holds no thread: the write that completes the count makes the batch, and the cache's own
// timer thread hands it to the deferral when the time is up. After a batch of one write
// nothing waits.
#ifndef KV_CACHE_CACHE_H_
#define KV_CACHE_CACHE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/counter.h"
#include "base/limits.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "store/journal.h"
#include "store/pending_writes.h"
#include "store/record_store.h"
#include "store/recovery.h"
#include "store/set_lock.h"

namespace kv {

// The longest value the cache holds or returns; a longer one can only come from a record file
// written by hand.
inline constexpr std::size_t kMaxCachedValue = kMaxValueLength;

// One entry of a set. Its key and value stay in it when it is invalidated.
struct CacheEntry {
  std::string key;
  std::string value;
  int pinned = 0;        // 1 once a get found the entry; never cleared
  int isReferenced = 0;  // 1 after a get found it; 0 after a put replaced its value or a delete
  int invalid = 1;       // 1 when the entry holds no live pair
};

// The outcome of a put or a delete. kOk: stored, or deleted. kNotFound: a delete whose key the
// record store did not hold (a cached entry of the key is invalidated all the same); a put
// never gives it.
enum class WriteResult { kOk, kNotFound, kStorageError };

// Called once with the outcome of a write, after the record file and the cache hold it, with no
// lock of the cache held: on the thread that made the batch, or for a batch of more than
// Cache::kReportShare writes, on a job given to the deferral (see Report).
using WriteDone = std::function<void(WriteResult)>;

// Runs a job later on some other thread; false if it cannot (the job is then not run).
using Deferral = std::function<bool(std::function<void()>)>;

struct GetResult {
  enum class Status {
    kFound,         // `value` holds the key's value
    kNotFound,      // neither cache nor record file holds a value for the key
    kTooLong,       // the record file holds a value longer than kMaxCachedValue; not cached
    kStorageError,  // the record file exists but could not be read
  };
  Status status = Status::kNotFound;
  std::string value;
};

class GatherTimer;
class CheckpointScheduler;

// What the cache counts, for observers (Cache::counters). Thread-safe; no lock taken.
struct CacheCounters {
  // A get answered from a cache entry, a get answered otherwise (a pending write or the
  // record file), and a new pair placed over another key's entry.
  enum Lookup : std::size_t { kHit, kMiss, kEviction, kLookups };
  CounterArray<kLookups> lookups;
  Counter checkpoints;          // checkpoints that brought a record file up to date
  Counter checkpoint_failures;  // checkpoints that failed (tried again later)
  Gauge pending_writes;         // journaled writes no record file holds yet
  // The steady-clock time (ns) since which the oldest of them has waited, 0 when none waits:
  // at most the time of that write, never later.
  Gauge oldest_pending_since_ns;
};

// What a stop of the journaled write path left (Cache::StopJournal).
struct JournalStop {
  bool clean = true;       // every write is in its record file and the journal is gone
  std::size_t writes = 0;  // when !clean: the writes that only the journal holds
  std::string error;       // when !clean: why, for a person
};

// Thread-safe: putData, getData and delData may be called from any number of threads. The
// observers and toXML require that no operation runs on what they read.
class Cache {
  struct InitTag;  // lets cacheInit alone construct a Cache

 public:
  // The longest a batch waits for writers to come back (see Gathering above): about the time
  // that a rewrite of a few hundred kilobytes takes while other sets' rewrites run.
  static constexpr std::chrono::microseconds kGatherWait{500};
  static constexpr std::size_t kGatherBelow = 24;

  // A cache of `sets` x `nway` free entries with lastVisited -1 in every set, over a record
  // store of `sets` files in `data_dir` (which must exist for records to be kept) that keeps
  // at most `open_files` of them open between operations. nullptr if sets < 1, nway < 1, or
  // the memory for the sets cannot be had. A set is made on its first use and allocates its
  // entries when it first caches a pair, so start-up takes time in proportion to `sets` alone
  // and the memory taken follows the sets in use and what their entries hold. Callers check
  // FixedBytes against the memory they may use first.
  static std::unique_ptr<Cache> cacheInit(
      int sets, int nway, Directory data_dir = Directory(std::string(kDefaultDataDir)),
      std::size_t open_files = RecordStore::kDefaultOpenFiles);

  // The memory that a cache made by cacheInit with these arguments holds once every set is in
  // use, whatever its entries hold: the cache's and the record store's state of every set,
  // each set's entries without the text of their keys and values, and the files' names. Of
  // it, cacheInit allocates the store's part and a slot per set; a set's own state comes with
  // its first use, and its entries when it first caches a pair. Computed without allocating;
  // nullopt if it exceeds 2^64 - 1 bytes. REQUIRES: sets >= 1, nway >= 1.
  static std::optional<std::uint64_t> FixedBytes(
      int sets, int nway, std::size_t open_files = RecordStore::kDefaultOpenFiles);

  Cache(InitTag, int sets, int nway, Directory data_dir,
        std::size_t open_files);  // see cacheInit
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  ~Cache();

  int sets() const { return sets_; }
  int nway() const { return nway_; }

  // Chooses when the record store looks for outside changes of record files (see the header).
  // kEveryBatch requires that BeginBatch be called as described there. Call before any
  // operation.
  void SetFileCheck(FileCheck check) { store_.SetFileCheck(check); }

  // With FileCheck::kEveryBatch: call once the requests of a batch have been received and
  // before the first of them is served (the server: in the connection's job, when it takes the
  // waiting requests, before it serves the first). Every outside change made before the call is
  // then seen by those requests. One atomic increment; no system call. Thread-safe.
  void BeginBatch() noexcept { store_.BeginBatch(); }

  // Watches the data directory for outside changes instead of looking at every set's files
  // before its operations (RecordStore::WatchDataDir); false, with the looks kept, if no watch
  // can be had. Call once the directory is held, while no operation runs.
  bool WatchDataDir() { return store_.WatchDataDir(); }

  // The set of a key of length n, as the store maps keys to sets (RecordStore::SetOf).
  int setValue(std::size_t n) const;

  // Writes the record first; kStorageError if the record file cannot be written, and then no
  // entry and no lastVisited changes. Otherwise the key's valid entry gets the value (and
  // loses isReferenced), or the pair goes where findSlot puts it, possibly nowhere.
  WriteResult putData(std::string_view key, std::string_view value) noexcept;

  // A hit pins the entry (pinned = isReferenced = 1) and returns its value. A miss reads the
  // record file and caches what it finds with findSlot (unpinned), unless the value is longer
  // than kMaxCachedValue (kTooLong) or the file cannot be read (kStorageError).
  GetResult getData(std::string_view key) noexcept;

  // Removes the key's record first; kStorageError if an existing record file cannot be
  // rewritten, and then no entry changes. Otherwise the key's valid entry is invalidated
  // (invalid = 1, isReferenced = 0; key, value and pinned stay), and the result says whether
  // the record store held the key.
  WriteResult delData(std::string_view key) noexcept;

  // Queues a put (`value` under `key`) or a delete of `key` on the key's set and returns once
  // the calling thread has nothing more to do for it: if no batch of the set is under way, the
  // caller makes one now, holding this write and whatever is queued (so `done` may have been
  // called before Write returns); otherwise the write joins the next batch and `done` is
  // called by whichever thread makes it. Writes of one set are made in the order they were
  // queued, each with the effect and outcome putData or delData would have given it then.
  // A batch that leaves writes queued behind it hands the next batch to the deferral (see
  // SetDeferral), whose job then makes batches until the queue is empty; so no caller is kept
  // making batch after batch. Without a deferral, or if it refuses, the calling thread makes
  // them too. REQUIRES: kind kPut has a value.
  void Write(RecordWrite::Kind kind, std::string key, std::string value, WriteDone done) noexcept;

  // Turns on the journaled write path (see the header): from now on Write journals a write and
  // answers it once the journal holds it (with `write_through`, once its record file holds
  // it), and background checkpoints bring the record files up to date. `checkpoint_threads`
  // make them. Call before any write; `journal` was opened for this cache's sets.
  void StartJournal(std::unique_ptr<Journal> journal, bool write_through,
                    std::size_t checkpoint_threads);

  // Takes `writes` (each key's last write, in the order of last writes, with its journal
  // position), which a replay could not place, as pending writes of their sets: gets see them
  // and checkpoints place them. REQUIRES: StartJournal was called, with a journal that keeps
  // their segments; no write has been made yet.
  void LoadPending(const std::vector<UnplacedWrite>& writes);

  // Called on a checkpoint thread, with no lock held, when a set's checkpoints begin to fail
  // (`error`, the errno of the step that failed) and when they succeed again (error 0). Set
  // before StartJournal.
  using CheckpointReport = std::function<void(int set, int error)>;
  void SetCheckpointReport(CheckpointReport report) { checkpoint_report_ = std::move(report); }

  // Whether writes go through the journal.
  bool journaled() const { return journal_ != nullptr; }

  // For observers on any thread, taking no lock: the cache's counts, the bytes pending writes
  // hold, the record store (its Shown and kept_bytes), and the journal once StartJournal has
  // made it (null before, and without one).
  const CacheCounters& counters() const { return counters_; }
  std::size_t pending_bytes() const { return pending_bytes_.load(std::memory_order_relaxed); }
  const RecordStore& store() const { return store_; }
  const Journal* shown_journal() const { return shown_journal_.load(std::memory_order_acquire); }

  // Ends the journaled write path: makes every set's checkpoint, and when all of them succeed
  // removes the journal. REQUIRES: no write runs or follows.
  JournalStop StopJournal();

  // The bytes pending writes hold, all sets together, beyond which new writes wait for
  // checkpoints (never refused for it).
  static constexpr std::size_t kPendingBytes = std::size_t{64} << 20;

  // The heap the cache holds, or is about to, of answered writes beyond its entries: the
  // pending writes, and the lines that a checkpoint formats from them into one text grown by
  // doubling, up to twice their length; so three times the pending writes' bytes, at most
  // about 3 x kPendingBytes. Thread-safe.
  std::size_t HeldBytes() const noexcept { return 3 * pending_bytes_.load(); }

  // `report` is called on a checkpoint thread, with no lock of the cache held, after each
  // checkpoint has freed some of what HeldBytes counts (the server: to read connections again
  // that it left unread for a bound that counts HeldBytes). May be set, replaced or cleared
  // (nullptr) at any time from any thread; a call already begun ends before the setter
  // returns.
  void SetReleaseReport(std::function<void()> report) EXCLUDES(release_report_mutex_);
  // The journal's size, in segments, from which batches wait for checkpoints.
  static constexpr std::uint64_t kHurryAfterSegments = 16;
  // The most key and value bytes one append to the journal carries (beyond its first write);
  // the writes after them wait for the next. Less on a journal of small segments, so that a
  // batch fits the room a segment keeps.
  static constexpr std::size_t kJournalBatchBytes = std::size_t{4} << 20;

  // Where the next batch of a set goes when writes wait behind the batch just made. Set once,
  // before any Write; must stay callable while writes may be made.
  void SetDeferral(Deferral deferral) { deferral_ = std::move(deferral); }

  // The longest a batch gathers (kGatherWait unless set); zero: batches never gather, and a
  // set is idle again as soon as its queue is empty. Set before any Write.
  void SetGatherWait(std::chrono::microseconds wait) { gather_wait_ = wait; }

  // Writes every entry of every set to `path` as the snapshot document described in
  // snapshot.cc. The text goes to `path` + ".tmp", which is then renamed onto `path`: `path`
  // holds the previous file or the whole new one, never a part. If the temporary file cannot
  // be created nothing happens; if writing fails the temporary file is removed.
  // REQUIRES: no other operation on this cache runs. Takes no lock.
  void toXML(const std::string& path) const noexcept;
  // The same for the file `name` in `dir` (its temporary file beside it).
  void toXML(const Directory& dir, std::string_view name) const noexcept;

  // Observers for tests and the snapshot. An entry reference is valid until the next
  // operation on its set.
  // REQUIRES: 0 <= set < sets, 0 <= position < nway, and no operation runs on that set
  // (which is why they read without the set's lock).
  const CacheEntry& entry(int set, int position) const NO_THREAD_SAFETY_ANALYSIS;
  int lastVisited(int set) const NO_THREAD_SAFETY_ANALYSIS;

  // An allocation failure inside putData, getData or delData ends the process (noexcept),
  // except that a set whose entries cannot be allocated caches nothing.

 private:
  // A write waiting in its set's queue.
  struct QueuedWrite {
    RecordWrite::Kind kind;
    std::string key;
    std::string value;
    WriteDone done;
    // The journaled path: the looks at the set's files that the batch making the write takes
    // for its set before the set's lock, so that it sees every outside change made before the
    // newest of the set's writes came: the record file's path (RecordStore::CheckAhead), and
    // whether a line of the file could be cut (the directory may be written to, and the
    // temporary file be made). The batch maker takes them, once per set, unless the newest
    // write's writer took them as it queued the write (`looked`; see writers_look_).
    RecordCheck ahead = {};
    bool rewritable = true;
    bool looked = false;
  };

  // One set: its entries, the position filled last, and the lock that guards both and the
  // set's record file, which the record store owns (RecordStore::LockOf) and the set borrows;
  // and the queue of writes waiting for the next batch, with its own mutex, never held
  // together with setLock. Sets start on their own cache lines, so that threads working in
  // neighbouring sets do not slow each other down.
  struct alignas(64) CacheSet {
    explicit CacheSet(SetLock& lock) : setLock(lock) {}

    SetLock& setLock;
    // Empty, standing for nway free entries, until the set first caches a pair, then nway
    // entries.
    std::vector<CacheEntry> entries GUARDED_BY(setLock);
    int lastVisited GUARDED_BY(setLock) = -1;

    Mutex queue_mutex;
    std::vector<QueuedWrite> queue GUARDED_BY(queue_mutex);  // in the order queued
    // A thread is making a batch, or the next batch is gathering.
    bool committing GUARDED_BY(queue_mutex) = false;
    // While the next batch gathers, the count that starts it at once, and the number of the
    // gathering, which the timer's entry for it carries.
    std::size_t gather_until GUARDED_BY(queue_mutex) = 0;
    std::uint64_t gathering GUARDED_BY(queue_mutex) = 0;  // 0 while not gathering
    std::uint64_t gatherings GUARDED_BY(queue_mutex) = 0;

    // The journaled write path. The set's writes that the record file does not hold yet.
    PendingWrites pending GUARDED_BY(setLock);
    // The writes a running checkpoint makes (views into `pending`'s taken generation).
    std::vector<RecordWrite> taken GUARDED_BY(setLock);
    std::uint64_t taken_highest GUARDED_BY(setLock) = 0;
    // The set's last checkpoint failed: its new writes answer the storage error until one
    // succeeds.
    bool checkpoint_failed GUARDED_BY(setLock) = false;
    // With write-through: answers that wait for a checkpoint holding their write.
    struct Awaiting {
      std::uint64_t sequence;
      WriteResult result;
      WriteDone done;
    };
    std::vector<Awaiting> awaiting GUARDED_BY(setLock);
  };

  // The sets, each made on its first use (operator[], from any thread), so that until a set
  // is used it costs one slot, made with the cache.
  class Sets {
   public:
    Sets(RecordStore& store, int sets) : store_(store), slots_(static_cast<std::size_t>(sets)) {}

    // The set, made now if it was not. An allocation failure throws std::bad_alloc.
    CacheSet& operator[](int set) {
      Slot& slot = slots_[static_cast<std::size_t>(set)];
      // Once made, one load: the operations name their set's state several times each.
      if (!slot.ready.load(std::memory_order_acquire)) {
        std::call_once(slot.made, [&] {
          slot.set = std::make_unique<CacheSet>(store_.LockOf(set));
          slot.ready.store(true, std::memory_order_release);
        });
      }
      return *slot.set;
    }

    // The set if it has been made, else null. REQUIRES: no thread is making it.
    const CacheSet* Made(int set) const { return slots_[static_cast<std::size_t>(set)].set.get(); }

    struct Slot {
      std::once_flag made;
      std::atomic<bool> ready{false};  // `set` is made
      std::unique_ptr<CacheSet> set;
    };

   private:
    RecordStore& store_;
    std::vector<Slot> slots_;  // one per set, never resized
  };

  struct InitTag {
    explicit InitTag() = default;
  };

  // A hit on `key`'s entry: pins it and gives its value.
  std::optional<GetResult> FindCached(int set, std::string_view key) REQUIRES(kvc[set].setLock);

  // The position of the first valid entry of `set` holding `key`, scanning from position 0,
  // or -1. Not const: the lock it requires is named through the non-const kvc.
  int isPresent(int set, std::string_view key) REQUIRES(kvc[set].setLock);

  // Puts the pair into the first unpinned entry of the probe start, start + 1, start + 3,
  // start + 6, ... (mod nway; start = (lastVisited + 1) % nway; nway probes in all, so with
  // way counts that are not powers of two some positions repeat and others are never
  // reached), makes it valid and records its position in lastVisited; pinned and
  // isReferenced stay. If every probed entry is pinned, or the set's entries cannot be
  // allocated, nothing changes.
  void findSlot(int set, std::string_view key, std::string_view value) REQUIRES(kvc[set].setLock);

  // Replaces the value of the entry at `position` and clears its isReferenced.
  // REQUIRES: the entry is valid.
  void updateCache(int set, int position, std::string_view value) REQUIRES(kvc[set].setLock);

  // What a put or delete that the record store has made does to the cached entries.
  void CachePut(int set, std::string_view key, std::string_view value) REQUIRES(kvc[set].setLock);
  void CacheDelete(int set, std::string_view key) REQUIRES(kvc[set].setLock);

  // Makes batches of the set's queued writes and calls their callbacks until the queue is
  // empty. Unless `stay`, the batches after the first go to the deferral, where they are made
  // with `stay`: a thread that writes makes one batch, a deferred job makes them all.
  // REQUIRES: the caller set `committing`.
  void CommitQueued(int set, bool stay) noexcept EXCLUDES(kvc[set].setLock, kvc[set].queue_mutex);
  // Makes `batch` in the record store and the cache; the outcome of each write.
  std::vector<WriteResult> MakeBatch(int set, const std::vector<QueuedWrite>& batch) noexcept
      EXCLUDES(kvc[set].setLock, kvc[set].queue_mutex);
  // Calls the callbacks of `batch` with `results`. Each callback sends an answer, one system
  // call: the callbacks after the first kReportShare go to the deferral in shares of that
  // size, so that several threads send, and are called here if it refuses them.
  static constexpr std::size_t kReportShare = 8;
  void Report(std::vector<QueuedWrite> batch, std::vector<WriteResult> results) noexcept;
  // Timer thread: gathering number `gathering` of `set` has run out of time; its batch is made
  // now unless the count started it first.
  void GatheringEnded(int set, std::uint64_t gathering) noexcept
      EXCLUDES(kvc[set].setLock, kvc[set].queue_mutex);

  // The journaled write path (journaled_writes.cc).
  class PendingChange;
  class ReleaseReported;
  void JournalWrite(QueuedWrite write) noexcept EXCLUDES(journal_mutex_);
  // Makes batches of the journal's queue until it is empty; as CommitQueued, `stay` says
  // whether batches after the first are handed to the deferral.
  void LeadJournal(bool stay) noexcept EXCLUDES(journal_mutex_);
  // Checks, journals and applies one batch; the writes whose answer waits for a checkpoint
  // lose their callback to the set's `awaiting`.
  std::vector<WriteResult> JournalBatch(std::vector<QueuedWrite>& batch) noexcept;
  // What the first step of a batch decided, for the steps after it: which writes the journal
  // takes (each judged after the batch's earlier writes), their records, and what the record
  // files will need.
  struct BatchPlan {
    struct Touched {
      int set;
      std::size_t writes;
      std::uint64_t file_bytes;
    };
    std::vector<WriteResult> results;     // by write; kStorageError for one not taken
    std::vector<std::size_t> order;       // the writes set by set, each set's in their order
    std::vector<std::uint64_t> replaced;  // by write: the line bytes it replaces
    std::vector<bool> journaled;          // by write: taken
    std::string records;                  // the journal records of the writes taken
    std::size_t count = 0;                // writes taken
    std::uint64_t rewrite_room = 0;       // the longest file a checkpoint of the batch may copy
    std::vector<Touched> touched;         // the sets with writes taken
  };
  // The steps of JournalBatch: judges each write under its set's lock; appends the records
  // (waiting for checkpoints once if the journal has no room), giving the first write's
  // sequence number, nothing if the journal did not take them; makes the writes pending and
  // changes the cache, in the journal's order, and tells the scheduler.
  BatchPlan PlanBatch(std::vector<QueuedWrite>& batch) noexcept;
  std::optional<std::uint64_t> AppendBatch(const BatchPlan& plan) noexcept;
  void MakePending(std::vector<QueuedWrite>& batch, BatchPlan& plan, std::uint64_t first) noexcept;
  // Makes the writes of `batch` that `chosen` marks in their record files at once, as the
  // store's batches without a journal, after every pending write is in its file; gives
  // `results` with theirs filled in.
  std::vector<WriteResult> DirectBatch(std::vector<QueuedWrite>& batch,
                                       const std::vector<bool>& chosen,
                                       std::vector<WriteResult> results) noexcept;
  // One checkpoint of `set` (the scheduler's callback); false if it failed.
  bool CheckpointSet(int set) noexcept;
  // What a checkpoint's end hands over to be done once the set's lock is let go.
  struct CheckpointEnd {
    std::vector<CacheSet::Awaiting> answers;  // the writes whose answer waited for it
    std::uint64_t oldest_before = 0;          // the set's oldest pending write, 0 if none
    std::uint64_t oldest_after = 0;
    std::uint64_t done = 0;      // the set's file holds its writes up to this one
    PendingWrites::Spent spent;  // freed outside the lock
    bool changed = false;        // the set's checkpoints began or ceased to fail
  };
  // Settles the writes a checkpoint of `set` took: released if it was `made`, given back
  // otherwise.
  CheckpointEnd EndCheckpoint(int set, bool made) noexcept REQUIRES(kvc[set].setLock);
  // Hurries every checkpoint and waits until no write is pending, or until every set still
  // holding some has failed a checkpoint once more; then retires what the journal no longer
  // needs.
  void WaitForCheckpoints() noexcept EXCLUDES(oldest_mutex_);
  // While pending writes hold more than kPendingBytes, or the journal is crowded, waits as
  // WaitForCheckpoints does.
  void WaitForRoom() noexcept EXCLUDES(oldest_mutex_);
  // The oldest pending write of a set changed from `before` to `after` (0: none), which has
  // waited since `since_ns` at the latest.
  void OldestChanged(std::uint64_t before, std::uint64_t after, std::int64_t since_ns)
      EXCLUDES(oldest_mutex_);
  // Whether the journal has kHurryAfterSegments segments or more. Its segments are sized to
  // the free space, and writes of large values can fill several before their sets come due:
  // then batches wait for checkpoints (WaitForRoom), which retire the segments as each ends,
  // so that the journal never fills a small disk. Takes no lock.
  bool JournalCrowded() const;
  // Removes the journal segments no set needs and writes the checkpoint marks made since the
  // last call; at most once per kRetireEvery unless `now`.
  void RetireJournal(bool now) EXCLUDES(oldest_mutex_);
  // When no write is pending, gives the heap's free memory back to the system, if pending
  // writes freed kTrimAfterFreed since it last did (a walk of the heap, which holds up
  // allocations meanwhile: about 4 ms with 10^6 keys held).
  void TrimIfDrained() noexcept;

  int sets_;
  int nway_;
  // Owns the sets' locks; constructed before the sets, which borrow them, and destroyed after.
  RecordStore store_;
  Sets kvc;
  Deferral deferral_;                                    // written once before any Write
  std::chrono::microseconds gather_wait_ = kGatherWait;  // written before any Write
  // Ends gatherings whose time is up; declared last, so that its thread stops first.
  std::unique_ptr<GatherTimer> timer_;

  std::unique_ptr<Journal> journal_;  // null: writes go straight to the record files
  std::atomic<const Journal*> shown_journal_{nullptr};  // journal_, for observers
  CacheCounters counters_;
  CheckpointReport checkpoint_report_;  // written before StartJournal
  bool write_through_ = false;
  Mutex journal_mutex_;
  std::deque<QueuedWrite> journal_queue_ GUARDED_BY(journal_mutex_);
  bool leading_ GUARDED_BY(journal_mutex_) = false;  // a thread makes the journal's batches
  std::atomic<std::size_t> pending_bytes_{0};
  // Whether writers take their sets' looks themselves as they queue (QueuedWrite::looked): set
  // by each batch, as its writes were spread over its sets.
  std::atomic<bool> writers_look_{false};
  // The oldest pending write of every set that has one, with how many sets it is the oldest
  // of, and the first write of the batch being journaled (0: none): the journal may drop
  // only what is older than all of them.
  Mutex oldest_mutex_;
  struct Oldest {
    std::size_t sets = 0;
    std::int64_t since_ns = 0;  // waiting since, at the latest (CacheCounters)
  };
  std::map<std::uint64_t, Oldest> oldest_ GUARDED_BY(oldest_mutex_);
  std::uint64_t journaling_from_ GUARDED_BY(oldest_mutex_) = 0;
  // Each set's last checkpoint not yet marked in the journal: its file holds its writes up to
  // this position.
  std::map<int, std::uint64_t> marks_ GUARDED_BY(oldest_mutex_);
  std::atomic<std::int64_t> retired_at_ns_{0};
  std::atomic<std::size_t> freed_since_trim_{0};  // bytes, by checkpoints
  Mutex release_report_mutex_;                    // held alone, across the call of the report
  std::function<void()> release_report_ GUARDED_BY(release_report_mutex_);
  // Declared after everything its threads use, so that they stop first.
  std::unique_ptr<CheckpointScheduler> scheduler_;
};

}  // namespace kv

#endif  // KV_CACHE_CACHE_H_
