// The record store: every accepted pair, kept in one plain-text record file per set under the
// data directory ("ServerData/kvstore_setid_<n>.csv"), and the export of all of them into one
// XML document.
//
// File format, byte by byte: a record file is a sequence of lines "<key>,<value>\n" and
// nothing else. Key and value are written raw (no quoting or escaping); only the line feed
// ends a line. A key holds no comma or line feed and a value no line feed; the store does not
// enforce this, and any line reads back by the rules of ParseRecordLine (record_line.h). A
// write first removes every line of its key and then appends the new line, so the lines
// stand in the order of their keys' latest writes. While a line is cut out, the set's
// temporary file "temp_<n>.csv" holds the new content until it is renamed over the record
// file in one step; killed at any moment, the store leaves the old or the new file whole.
// A new key's line is appended in place, with one write. A process killed during that write
// can leave the first part of the line without its line feed; the kernel cuts a write only
// between pages, so that part ends at a multiple of 4096 bytes. When the store reads a file
// afresh (see below), a last line without line feed that ends at a multiple of 4096 bytes is
// taken for such an append and cut off; any other last line without line feed is a record
// (as a file written by hand may end).
//
// The set of a key is its length in bytes modulo the number of sets.
//
// The temporary file is made afresh for every rewrite (MakeFreshFile): whatever stands at its
// name, a symlink or a FIFO or a stale file, is removed and never written through. The record
// files themselves are opened through symlinks, which a user may have made.
//
// A line longer than kMaxRecordLine can only come from a file written by something else. It
// costs no more memory than kMaxRecordLine bytes: reading the file keeps its length and its key
// token (none, if the token alone runs past kMaxRecordLine bytes), a lookup reads its head to
// find the value and answers kTooLong for a value over kMaxRecordValue, rewrites copy it byte
// for byte in the kernel, and the export streams it.
//
// Each set keeps an index of its record file in memory (where the lines of each key token
// stand), built on first use. If the file is changed by anything else (its inode, size,
// modification or change time differ from what the store last left), the index is rebuilt
// before the next operation on that set that is to see the change. Which operations those are
// depends on the file check (FileCheck): with kEveryOperation, every operation that starts
// after the change; with kEveryBatch, every operation of a batch that starts after it (see
// BeginBatch). The check is one stat of the record file's path: with kEveryOperation one per
// operation, with kEveryBatch at most one per set between two starts of batches; with the
// data directory watched (WatchDataDir), none while the watch has read no change of the set's
// file names since the last look, only a read of the watch's events. A set keeps
// its record file open between operations while the path still names that unchanged file,
// as far as the store's budget of open files allows: with more sets in use than the budget,
// the file of the set used least recently is closed, and opened again when it is next needed
// (the index stays, and serves again if the file is unchanged).
//
// Kept values: the index also keeps the value token of a key's first line, if that line ends
// in a line feed, when the token is at most kMaxKeptValue bytes and the store's budget of kept
// bytes (given at construction, default kDefaultKeptBytes) has room; the value bytes kept by
// all sets together never exceed that budget, and a line that goes gives its bytes back.
// Each kept value costs its bytes and two more in its set's key arena (which holds erased
// keys' bytes until they outnumber the live ones, see key_table.h). A lookup of a key whose
// value is kept reads nothing from the file.
// Costs: a write of a new key is one append, a lookup of a value not kept one positioned read;
// cutting lines out copies the rest of the file in the kernel, keeps the new file open as the
// record file and leaves the closing (and so the freeing) of the replaced one to a thread of the
// store's own.
//
// Room for deletes: a delete copies its record file, less the lines it cuts, before the old
// file goes, so it needs free space about the size of that file. A write that makes a record
// file longer is refused (kIoError, nothing changed) when the free space of the data
// directory's file system would then be less than the longer file. So the space that writes
// leave is always enough to delete from the set written last, and emptying sets in the
// reverse order of their last writes gives each the room it needs: a file system that only
// the store fills can always be emptied one delete at a time. A write that does not make its
// file longer is never refused for space. The free space counted is what a process without
// privileges may use (statvfs's f_bavail): blocks kept for the superuser are left to the system
// even when the server runs as root, since the system needs them when the disk is full.
//
// A write or delete that fails for want of space (ENOSPC, EDQUOT, or the refusal above) waits
// until the replaced record files queued for closing are closed, which frees their space, and
// is then tried once more from the start; the failed attempt left the file as it was.
//
// Thread safety: each set has a lock (LockOf), which the store owns and its caller takes. An
// operation on one set requires its caller to hold the set's lock for the whole operation (the
// cache does), or to be the store's only user; operations on different sets may run
// concurrently. The lock guards the set's record file, its index and its open descriptor.
// What all sets share (the kept open files, the free-space estimate, the closing thread, the
// budget of kept values, the count of batches) guards itself; CheckAhead and BeginBatch may be
// called from any thread at any time. dumpToFile reads the files only and may run beside anything.
//
// Readers beside the store, in this process or another (the export, `kvexport`): the store
// changes a record file in place only at its end, by appending (a line, the lines of a batch,
// a missing line feed) or by cutting bytes off (a failed append, an append cut short), and it
// does each while it holds an exclusive flock on the file (FileLock). Lines are cut out only by
// writing a new file and renaming it over the old one, which keeps its bytes for whoever has
// it open. So a reader that takes a shared flock, notes the file's length and lets the lock go
// (ExportFile) reads whole appends only below that length, however long it then takes, and
// holds up an append for no longer than one fstat. Should the lock not be had (a file system
// without flock), the store appends all the same: no put is refused for a reader's sake.
// Costs: two flock calls per append (1.6 us together on the machine of bench/README.md).
#ifndef KV_STORE_RECORD_STORE_H_
#define KV_STORE_RECORD_STORE_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/directory.h"
#include "base/change_watch.h"
#include "base/file.h"
#include "base/limits.h"
#include "base/thread_annotations.h"
#include "store/background_closer.h"
#include "store/file_names.h"
#include "store/free_space.h"
#include "store/kept_files.h"
#include "store/kept_value_budget.h"
#include "store/line_index.h"
#include "store/set_lock.h"

namespace kv {

// The longest key and value the server stores, and so the longest line it writes: key, comma,
// value, line feed. Longer lines come only from files written by something else; the store
// holds no more than kMaxRecordLine bytes of any line in memory.
inline constexpr std::size_t kMaxRecordKey = kMaxKeyLength;
inline constexpr std::size_t kMaxRecordValue = kMaxValueLength;
inline constexpr std::size_t kMaxRecordLine = kMaxRecordKey + 1 + kMaxRecordValue + 1;

// The kernel cuts a write short (when the process is killed) only between the pages it copies,
// so an append cut short ends at a multiple of the page size, and so of 4096 bytes.
inline constexpr std::uint64_t kTornAppendAlignment = 4096;

// The longest value token the index keeps in memory.
inline constexpr std::size_t kMaxKeptValue = 1024;

// When the store looks for changes that something else made to a record file: before every
// operation, or once per batch of operations (see RecordStore::BeginBatch).
enum class FileCheck { kEveryOperation, kEveryBatch };

// What a look at a set's record file, taken without the set's lock (RecordStore::CheckAhead),
// found; the operation that follows under the lock may rely on it instead of looking again.
struct RecordCheck {
  std::uint64_t batch = 0;           // the batch count when the look was taken
  std::uint64_t epoch = 0;           // the watch's epoch then (WatchEpoch); 0 without a watch
  std::optional<FileIdentity> seen;  // what the path named then; none if not looked at
};

enum class StoreResult {
  kOk,        // done, or found
  kNotFound,  // no line of the key (or no record file, or no data directory)
  kIoError,   // the record file exists but could not be read or rewritten, or not be created
  kTooLong,   // lookup only: the value is longer than kMaxRecordValue and was not read
};

// One write of a batch: a put of `value` under `key`, or a delete of `key`. The views must stay
// valid for the call they are given to.
struct RecordWrite {
  enum class Kind { kPut, kDelete };
  Kind kind = Kind::kPut;
  std::string_view key;
  std::string_view value;  // puts only
};

// The result of a lookup; `value` is meaningful only with kOk.
struct StoredValue {
  StoreResult result = StoreResult::kNotFound;
  std::string value;
};

// What a write would meet in its record file now (RecordStore::CheckPlacement).
struct Placement {
  // kOk: the record file is there and open for writing; kNotFound: there is no record file (or
  // no data directory), and none was to be created; kIoError: it cannot be opened, created or
  // read.
  StoreResult result = StoreResult::kOk;
  bool present = false;         // the file holds a line of the key
  std::uint64_t key_bytes = 0;  // the bytes of the key's lines
  std::uint64_t file_size = 0;
};

// A checkpoint of one set between its steps (RecordStore::BeginCheckpoint). Movable.
class CheckpointPlan {
 public:
  CheckpointPlan();
  ~CheckpointPlan();
  CheckpointPlan(CheckpointPlan&&) noexcept;
  CheckpointPlan& operator=(CheckpointPlan&&) noexcept;

  // The bytes the checkpoint writes to the disk.
  std::uint64_t bytes_written() const;

  // After a BeginCheckpoint that gave kWrite: the record file holds the writes already (made
  // in place under the set's lock) and only their flush remains.
  bool in_file() const;

 private:
  friend class RecordStore;
  struct State;
  std::unique_ptr<State> state_;
};

enum class CheckpointStep {
  kWrite,   // go on with WriteCheckpoint, without the set's lock
  kDone,    // the record file holds the writes, flushed to the disk
  kRetry,   // the record file changed meanwhile: begin again
  kFailed,  // the file could not be changed; it is as it was, or holds a part of the writes
};

class RecordStore {
 public:
  // The budget of record files kept open between operations when none is given.
  static constexpr std::size_t kDefaultOpenFiles = 512;

  // The budget of kept value bytes (see the header) when none is given.
  static constexpr std::size_t kDefaultKeptBytes = std::size_t{64} << 20;

  // The memory a store of `sets` sets, keeping `open_files` files open, allocates when it is
  // made, before any file is read: each set's state and the names of its two files, and with
  // fewer open files than sets the list of kept files. Thread-safe.
  static std::uint64_t FixedBytes(int sets, std::size_t open_files) {
    const auto count = static_cast<std::uint64_t>(sets);
    // Each name is counted at its longest, that of the highest set; a name too short for the
    // string's own buffer allocates nothing.
    const std::size_t digits = std::to_string(sets - 1).size();
    const std::size_t record_name = kRecordFilePrefix.size() + digits + kRecordFileSuffix.size();
    const std::size_t temp_name = kTempFilePrefix.size() + digits + kRecordFileSuffix.size();
    auto heap = [](std::size_t length) -> std::uint64_t {
      return length > std::string().capacity() ? length + 1 : 0;
    };
    std::uint64_t bytes = count * (sizeof(SetFiles) + heap(record_name) + heap(temp_name));
    if (open_files < count) bytes += KeptFiles::FixedBytes(sets);
    return bytes;
  }

  // REQUIRES: sets >= 1. Files live in `data_dir`, which the store never creates. At most
  // `open_files` record files stay open between operations; besides those, each running
  // operation holds at most two descriptors (its record file and its temporary file), and
  // the closing thread at most BackgroundCloser::kMaxPending + 1. The indexes keep at most
  // `kept_bytes` bytes of values. The file check is kEveryOperation.
  explicit RecordStore(int sets, Directory data_dir = Directory(std::string(kDefaultDataDir)),
                       std::size_t open_files = kDefaultOpenFiles,
                       std::size_t kept_bytes = kDefaultKeptBytes);
  ~RecordStore();
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  int sets() const { return sets_; }

  // The set of a key of `key_length` bytes: key_length % sets(). This is the one rule that maps
  // keys to sets: it names the key's record file and its lock, and the cache's set of the key
  // is this same number.
  int SetOf(std::size_t key_length) const { return static_cast<int>(key_length % sets_); }

  // The lock of `set` (see the header), which the store owns and its caller takes around each
  // operation on the set; the cache borrows it to guard the set's entries as well.
  // REQUIRES: 0 <= set < sets().
  SetLock& LockOf(int set) RETURN_CAPABILITY(files_[set].lock) { return files_[set].lock; }

  // Chooses when outside changes of record files are looked for (see the header). Call before
  // any operation.
  void SetFileCheck(FileCheck check) {
    every_batch_.store(check == FileCheck::kEveryBatch, std::memory_order_relaxed);
  }

  // A batch of operations starts: with kEveryBatch, each set looks at its record file again
  // before its next operation, so every change made before this call is seen by operations
  // that start after it. Cheap (one atomic increment). Thread-safe.
  void BeginBatch() noexcept { batches_.fetch_add(1, std::memory_order_acq_rel); }

  // Looks at the record file of `key`'s set without its lock, as far as the file check needs
  // a look now: with kEveryBatch none if the set was checked in this batch (no system call);
  // with a watch none if it has read no change of the set's names since the last look; else
  // one stat. `epoch`, if not 0, is a WatchEpoch taken since the operation began (the looks
  // of one batch share one). Give the result to the lookup that follows. Thread-safe.
  RecordCheck CheckAhead(std::string_view key, std::uint64_t epoch = 0) const;

  // Watches the data directory (base/change_watch.h), so that the looks at a set's files
  // (the record file's path before an operation, its temporary file's name, the directory's
  // access) are left out while the watch has read no change of them since the last look that
  // found them as they are. Changes the watch is not told of (see there) are then seen by
  // the checks that remain: a checkpoint looks at the record file's path before it replaces
  // the file, and a write that fails is answered as one. False, with the looks kept, if no
  // watch can be had. Call once the data directory is held (looks made before it count for
  // nothing); not thread-safe against operations.
  bool WatchDataDir();
  bool watching() const { return watch_ != nullptr; }
  // Reads the watch's events and returns its epoch (one read of its descriptor); 0 without a
  // watch. Thread-safe.
  std::uint64_t WatchEpoch() const { return watch_ ? watch_->Poll() : 0; }

  // The bytes of values the indexes keep now. Thread-safe.
  std::size_t kept_bytes() const { return kept_values_.used(); }

  // What a set's record file held (its keys and bytes) as the last operation on it left it,
  // for observers, for the first kSetsShown sets (nothing for the others); `known` is false
  // while the store has not read the file (since it was made, or since a failed change made
  // it read the file afresh). Read without the set's lock. Thread-safe.
  static constexpr int kSetsShown = 64;
  struct FileShown {
    std::uint64_t keys = 0;
    std::uint64_t bytes = 0;
    bool known = false;
  };
  FileShown Shown(int set) const;
  // The same, summed over every set; `sets_known` of them are known.
  struct FilesShown {
    std::uint64_t keys = 0;
    std::uint64_t bytes = 0;
    std::uint64_t sets_known = 0;
  };
  FilesShown ShownTotal() const;

  // `prefix` followed by the key's set index in decimal and ".csv".
  std::string getFileName(std::string_view key, std::string_view prefix) const;

  // Replaces every line of `key` by one line "<key>,<value>\n" at the end of its record file,
  // creating the file if needed. kIoError if the file cannot be created or opened (then
  // "\nError opend file\n" goes to standard error) or cannot be rewritten, or if the longer
  // file would leave less free space than its size (see the header); the file is then as it
  // was.
  StoreResult writeRecordToFile(std::string_view key, std::string_view value);

  // Cuts every line of `key` out of its record file. kOk if there was one; kNotFound if not
  // (a last line without line feed gets one), also when the file or directory is missing;
  // kIoError if an existing file cannot be opened or rewritten, which leaves it as it was.
  StoreResult delRecord(std::string_view key);

  // Makes `writes`, all of one set, in their order: each gets the result that
  // writeRecordToFile or delRecord would have given it, made alone after the writes before it,
  // and the record file ends as those calls one after another leave it, byte for byte. Costs
  // one append for the whole batch when it cuts no line out, otherwise one rewrite (one copy,
  // one rename). If that fails, the writes are made one at a time instead, so that a failure is
  // answered only for the writes it would have hit alone. Writes that the line format cannot
  // hold as they are (a key that is empty or holds a comma or line feed, a value that holds a
  // line feed) and a record file whose last line lacks its line feed are also handled one at
  // a time. REQUIRES: results.size() == writes.size(); every key belongs to the same set.
  void ApplyBatch(std::span<const RecordWrite> writes, std::span<StoreResult> results);

  // What a write of `key` would meet now: opens the set's record file for writing (creating it,
  // with `create`) and reads it into the index if needed. `ahead`, if given, is what
  // CheckAhead found for the key's set since the writes being checked arrived; a file found
  // unchanged there is not looked at again. REQUIRES: the set's lock.
  Placement CheckPlacement(std::string_view key, bool create,
                           const RecordCheck* ahead = nullptr);

  // Whether a rewrite of `set`'s record file could be made now: the data directory may be
  // written to (DataDirWritable, one system call), and the set's temporary file may be made:
  // nothing stands at its name that cannot be removed (TempCanBeMade, one more).
  // Thread-safe.
  // With a watch, a look that found the directory writable, or the temporary file makable,
  // serves while the watch has read no change of it since; `epoch`, if not 0, is a WatchEpoch
  // taken since the operation began.
  bool CanRewrite(int set) const { return DataDirWritable() && TempCanBeMade(set); }
  bool DataDirWritable(std::uint64_t epoch = 0) const;
  bool TempCanBeMade(int set, std::uint64_t epoch = 0) const;

  // The free-space rule (see the header) for a record file that goes from `size_before` to
  // `size_after` bytes by writing `written` bytes, while `extra` bytes more are taken elsewhere
  // until the change is made (the journal's copy of it): false if it would leave too little
  // room, or if the file would grow beyond what the process may write (RLIMIT_FSIZE). Counts
  // `written` as spent when true. Thread-safe.
  bool AdmitGrowth(std::uint64_t size_before, std::uint64_t size_after, std::uint64_t written,
                   std::uint64_t extra = 0);

  // Whether `bytes` fit the free space of the data directory's file system (the estimate of
  // the free-space rule, asked afresh when it is close). Thread-safe.
  bool RoomFor(std::uint64_t bytes);

  // A checkpoint brings the record file of one set up to `writes`: the set's pending writes,
  // at most one per key, in the order of their keys' last writes. The file then ends as those
  // writes made one at a time would leave it, byte for byte. It runs in three steps, so that
  // the set's lock is held only to plan and to swap, not while the new file is written:
  //   1. BeginCheckpoint, under the set's lock. An append (no line cut out) is made here, and
  //      so are writes the line format cannot hold as they are and files whose last line lacks
  //      its line feed (one at a time, as ApplyBatch makes them); a rewrite is only planned.
  //   2. WriteCheckpoint, without the lock: writes the planned file and flushes it (fdatasync),
  //      or flushes the appended record file.
  //   3. FinishCheckpoint, under the lock: renames the new file over the record file, unless
  //      the record file changed since step 1 (kRetry: begin again with the same writes).
  // kDone means the record file holds the writes and its bytes are flushed; the rename still
  // needs a flush of the directory (SyncDirectory) to be durable. kFailed leaves the file as it
  // was, or (one at a time) holding a part of the writes: making them again is harmless.
  // REQUIRES: `writes` stay valid until step 3; every key belongs to `set`; one checkpoint
  // per set at a time.
  // `first`, if given, is the first write of the sequence that `writes` compacts, which a later
  // write of its key superseded: a last line without line feed meets it first.
  CheckpointStep BeginCheckpoint(int set, std::span<const RecordWrite> writes,
                                 CheckpointPlan& plan, const RecordWrite* first = nullptr);
  CheckpointStep WriteCheckpoint(CheckpointPlan& plan);
  CheckpointStep FinishCheckpoint(CheckpointPlan& plan);

  // Whether the record file of `set` already ends as `writes` (one per key, in the order of
  // last writes) would leave it, so that making them would change nothing: every put's key
  // has one line, and those lines, with the values of the writes, are the file's last lines in
  // the order of the writes; no deleted key has a line. Reads the file's tail. REQUIRES: the
  // set's lock, or no other user of the store.
  bool Holds(int set, std::span<const RecordWrite> writes);

  // Flushes the data directory, so that the renames made before are durable. Thread-safe.
  bool SyncDirectory() const;

  const Directory& data_dir() const { return data_dir_; }

  // The value token of the first line of `key`. kNotFound if there is no such line, if that
  // line has no value token, or if the file or directory is missing; kTooLong if the value is
  // longer than kMaxRecordValue (it is not read); kIoError if the file is there but cannot be
  // opened or read (no descriptor left, no permission, an I/O error). A line whose key token is
  // longer than kMaxRecordLine - 1 bytes is found by no key once the file has been read afresh.
  // `ahead`, if given, is what CheckAhead found for this key since the operation started; a
  // file found unchanged there is not looked at again.
  StoredValue restoreFromFile(std::string_view key, const RecordCheck* ahead = nullptr);

  // Writes every record of every set, in set and file order, as the export document (see
  // ExportWriter, record_export.h) at `path`. Each record file is read as ExportFile gives it.
  // A set whose file cannot be opened (or is a directory) is left out; if `path` cannot be
  // opened nothing is written. False if the document could not be written whole, or a record
  // file could not be read to its end (its pair in progress is closed, the document ends as
  // usual).
  bool dumpToFile(const std::string& path) const;

  // The same document, written to the open descriptor `fd`.
  bool WriteExport(int fd) const;

 private:
  // The state of one set, created with the store. Sets start on their own cache lines, so
  // that threads working in neighbouring sets do not slow each other down.
  struct alignas(64) SetFiles {
    SetLock lock;  // see LockOf
    // Written by the store's constructor only.
    int set = 0;
    std::string record_name;  // the record file's name in the data directory
    std::string temp_name;    // and its temporary file's
    LineIndex index GUARDED_BY(lock);
    // The record file as `index` describes it; none until the index is built.
    std::optional<FileIdentity> identity GUARDED_BY(lock);
    // The record file, open for reading and appending, while the path still names the file of
    // `identity`. Between operations it stays here when every set may keep its file open, and
    // is otherwise held by the store's KeptFiles.
    UniqueFd record GUARDED_BY(lock);
    // Whether `record` may be written: false when a get found the file readable only (its
    // mode, a read-only mount) and opened it for reading.
    bool writable GUARDED_BY(lock) = false;
    // Set by a failed attempt at a write or delete: the error of the step that failed, and
    // whether that step was opening (or creating) the record file.
    int error GUARDED_BY(lock) = 0;
    bool open_failed GUARDED_BY(lock) = false;
    // The batch count (RecordStore::batches_) read before the last look that found the path
    // naming the file of `identity`; written under the set's lock, read also without it.
    std::atomic<std::uint64_t> checked_batch{0};
    // With a watch: its epoch read before the last look that found the path naming the file
    // of `identity` (written under the set's lock), and before the last look that found the
    // temporary file makable (written without it); 0: none since.
    std::atomic<std::uint64_t> looked_epoch{0};
    mutable std::atomic<std::uint64_t> temp_epoch{0};
    // The file the watch was last asked to watch for the set (its device and inode), and the
    // watch's descriptor for it.
    struct WatchedFile {
      dev_t device;
      ino_t inode;
      int watch;
    };
    std::optional<WatchedFile> watched_file GUARDED_BY(lock);
    // The kept value bytes of `index` counted against the store's budget, and those about to be.
    std::size_t kept_counted GUARDED_BY(lock) = 0;
  };

  // Tells the lock analysis, at the start of an operation on the set of `files`, what the
  // operation's contract requires: the caller holds the set's lock, or is the store's only
  // user. Checks nothing at run time (a lock does not know its holder, and a sole user holds
  // none).
  static void CallerHolds([[maybe_unused]] const SetFiles& files) ASSERT_CAPABILITY(files.lock) {}

  // Holds a set's record file for the length of one operation: takes it from the kept files
  // when it starts and gives it back when it ends.
  // It also settles the set's count of kept value bytes, and shows what the file holds.
  class RecordHold {
   public:
    RecordHold(RecordStore& store, SetFiles& files) REQUIRES(files.lock)
        : store_(store), kept_(store.kept_.get()), files_(files), before_(ShownOf(files)) {
      if (kept_ != nullptr) files.record = kept_->Take(files.set);
    }
    // Runs at the end of the scope that made the hold, which holds the set's lock throughout;
    // the analysis cannot tie `files_` to the lock that scope names.
    ~RecordHold() NO_THREAD_SAFETY_ANALYSIS {
      store_.Settle(files_);
      store_.Show(files_, before_);
      if (kept_ != nullptr) kept_->Keep(files_.set, std::move(files_.record));
    }
    RecordHold(const RecordHold&) = delete;
    RecordHold& operator=(const RecordHold&) = delete;

   private:
    RecordStore& store_;
    KeptFiles* kept_;
    SetFiles& files_;
    const FileShown before_;  // what the file held when the operation began
  };

  // What the index says of the set's file now, and the change of it since `before` counted
  // into what Shown and ShownTotal give.
  static FileShown ShownOf(const SetFiles& files) REQUIRES(files.lock);
  void Show(const SetFiles& files, const FileShown& before) REQUIRES(files.lock);

  // A failure that more free space would have avoided.
  static bool OutOfSpace(int error);
  // Reports (base/failure.h) that the record file of `files` could not be opened or created,
  // for the error in errno.
  void ReportOpenError(const SetFiles& files) const;
  // Appends `bytes` to the record file, whose size is `size`, under an exclusive flock, so
  // that a reader never sees them half-written. On failure the file is cut back to `size`
  // (leaving no partial line behind) and errno tells why.
  static bool AppendWhole(int record_fd, std::string_view bytes, std::uint64_t size);
  // Whether the write stands in the file as one line of its own key token, so that a batch
  // can be worked out from the index alone.
  static bool FitsOneLine(const RecordWrite& write);

  // Moves `at` on to `epoch` unless it is there or beyond already. Thread-safe.
  static void StoreLater(std::atomic<std::uint64_t>& at, std::uint64_t epoch) {
    std::uint64_t now = at.load(std::memory_order_relaxed);
    while (now < epoch && !at.compare_exchange_weak(now, epoch, std::memory_order_release)) {
    }
  }

  // Sets `files.identity` to the file open at `fd`; with a watch, a file new to the set is
  // watched first, so that a change made through another name of it after the identity was
  // taken counts.
  void Identify(SetFiles& files, int fd) REQUIRES(files.lock);
  // With a watch, watches the file open at `fd`, of `identity`, unless it is the set's file
  // watched last and that watch stands (a number of a file that is gone may name a new one);
  // true if it did (the caller then takes the identity again).
  bool WatchNewFile(SetFiles& files, int fd, const FileIdentity& identity) REQUIRES(files.lock);

  SetFiles& FilesOf(std::string_view key);
  bool SyncIndex(SetFiles& files, int record_fd) REQUIRES(files.lock);
  StoreResult OpenRecord(SetFiles& files, bool create, const RecordCheck* ahead = nullptr)
      REQUIRES(files.lock);
  // Indexes the record file just opened; `batch` is the batch count read before the open.
  StoreResult IndexOpened(SetFiles& files, std::uint64_t batch) REQUIRES(files.lock);
  // As OpenRecord without `create`, for a get: a file that may be read but not written is
  // opened for reading.
  StoreResult OpenRecordToRead(SetFiles& files, const RecordCheck* ahead) REQUIRES(files.lock);
  bool StillFresh(SetFiles& files, const RecordCheck* ahead) REQUIRES(files.lock);
  std::optional<std::string_view> KeepValue(SetFiles& files, std::optional<std::string_view> key,
                                            std::optional<std::string_view> value)
      REQUIRES(files.lock);
  void IndexAppended(SetFiles& files, std::string_view bytes) REQUIRES(files.lock);
  void Settle(SetFiles& files) REQUIRES(files.lock);
  static void Forget(SetFiles& files) REQUIRES(files.lock);
  // One attempt at a write or a delete; on kIoError, files.error tells why.
  StoreResult Write(SetFiles& files, std::string_view key, std::string_view value)
      REQUIRES(files.lock);
  StoreResult Delete(SetFiles& files, std::string_view key) REQUIRES(files.lock);
  StoreResult CutLines(SetFiles& files, int record_fd, std::string_view key,
                       std::string_view appended_line) REQUIRES(files.lock);
  StoreResult Rewrite(SetFiles& files, int record_fd, std::span<const LineIndex::Line> cut,
                      std::span<const std::string_view> cut_keys, std::string_view appended)
      REQUIRES(files.lock);
  bool CommitTogether(SetFiles& files, std::span<const RecordWrite> writes,
                      std::span<StoreResult> results) REQUIRES(files.lock);
  StoreResult ApplyAlone(const RecordWrite& write);
  CheckpointStep PlanTogether(SetFiles& files, std::span<const RecordWrite> writes,
                              CheckpointPlan::State& state) REQUIRES(files.lock);
  CheckpointStep FlushLater(SetFiles& files, CheckpointPlan::State& state) REQUIRES(files.lock);

  int sets_;
  Directory data_dir_;
  std::vector<SetFiles> files_;  // one per set, never resized
  // The record files kept open between operations, when the budget is smaller than the number
  // of sets; null when every set may keep its file open (then each set holds its own).
  std::unique_ptr<KeptFiles> kept_;
  std::unique_ptr<FreeSpace> space_;
  std::atomic<bool> every_batch_{false};
  // The watch of the data directory, whose groups are the sets (a set's record and temporary
  // file) and one more, DirGroup(), that only changes of the directory itself touch; null:
  // every look is made.
  std::unique_ptr<ChangeWatch> watch_;
  std::size_t DirGroup() const { return static_cast<std::size_t>(sets_); }
  // Its epoch read before the last look that found the directory writable; 0: none since.
  mutable std::atomic<std::uint64_t> dir_epoch_{0};
  std::atomic<std::uint64_t> batches_{1};  // batches begun; a set checked in none holds 0
  KeptValueBudget kept_values_;
  // What Shown gives of the first kSetsShown sets, and ShownTotal of all.
  struct ShownSet {
    std::atomic<std::uint64_t> keys{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> known{false};
  };
  std::array<ShownSet, kSetsShown> shown_{};
  std::atomic<std::uint64_t> shown_keys_{0};
  std::atomic<std::uint64_t> shown_bytes_{0};
  std::atomic<std::uint64_t> shown_sets_{0};
  // Closes the record files that rewrites replaced.
  BackgroundCloser closer_;
};

}  // namespace kv

#endif  // KV_STORE_RECORD_STORE_H_
