// Power cuts on the journaled write path: a cache journals random puts and deletes while its
// checkpoints run, the power goes at a random change of the disk (FaultFileSystem), and the
// replay at the next start must leave what the sync mode promises (store/sync_mode.h):
//   always    every answered write survives;
//   everysec  every write answered before the last completed flush of the newest journal
//             segment survives;
//   no        nothing is promised of the writes;
// and in every mode each record file is whole lines, of its own set's keys, each key once, and
// each key holds the value of one of its writes no older than the promise allows. Where the
// cases say so, the state of each set must also be that after some prefix of its writes.
//
// Each set's keys are written by one thread, one write at a time, so the order of a set's
// writes is the order that thread made them in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fault_file_system.h"
#include "base/file_system.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cache/cache.h"
#include "store/journal.h"
#include "store/journal_format.h"
#include "store/recovery.h"
#include "store/sync_mode.h"
#include "store/test_data_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing_support::DataDir;
using testing_support::ReadFile;
using Kind = RecordWrite::Kind;
using NameLoss = FaultFileSystem::NameLoss;

constexpr int kSets = 4;
constexpr int kKeysPerSet = 30;
constexpr std::size_t kCheckpointThreads = 3;

// Key `index` of `set`: its length puts it in the set (length % kSets == set).
std::string KeyOf(int set, int index) {
  return std::string(static_cast<std::size_t>(kSets + set - 2), 'a' + set) +
         static_cast<char>('0' + index / 10) + static_cast<char>('0' + index % 10);
}

// One write as the test made it, and its answer.
struct Made {
  Kind kind = Kind::kPut;
  std::string key;
  std::string value;
  bool answered = false;
  WriteResult result = WriteResult::kStorageError;
  std::uint64_t answered_at = 0;  // on the test's clock
};

// What the writers share with the callbacks and the file system's observer.
struct Shared {
  Mutex mutex;
  CondVar changed;
  // Each set's writes in the order made; a writer adds to its own set only.
  std::vector<std::vector<Made>> made GUARDED_BY(mutex) =
      std::vector<std::vector<Made>>(kSets);
  std::uint64_t clock GUARDED_BY(mutex) = 1;
  std::uint64_t answered_ok GUARDED_BY(mutex) = 0;
  std::uint64_t newest_segment GUARDED_BY(mutex) = 0;
  // When the last flush of the newest journal segment was made (0: none).
  std::uint64_t flushed_at GUARDED_BY(mutex) = 0;
  std::uint64_t retired GUARDED_BY(mutex) = 0;  // segments unlinked
  bool cut GUARDED_BY(mutex) = false;
  bool stop GUARDED_BY(mutex) = false;
};

// The key-value pairs of a set.
using SetState = std::map<std::string, std::string>;

struct Case {
  std::string name;
  SyncMode sync;
  bool write_through;
  NameLoss names;
  bool prefix;  // check that each set's state is that of a prefix of its writes
  bool small_segments;  // journal segments of 16 KiB, so that they roll over and retire
  int rounds;
  // The power goes just after a segment is removed, rather than at a random change.
  bool cut_at_retire = false;
  // Every flush of a record file fails, and so does every checkpoint.
  bool checkpoints_fail = false;
};

// The record files after the replay: their pairs by set, or what is wrong with them.
struct Recovered {
  std::vector<SetState> sets = std::vector<SetState>(kSets);
  std::vector<std::string> faults;
};

Recovered ReadRecordFiles(const DataDir& dir) {
  Recovered out;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.data())) {
    const std::string name = entry.path().filename();
    if (name.starts_with(kJournalFilePrefix)) out.faults.push_back(name + " is still there");
  }
  for (int set = 0; set < kSets; ++set) {
    const std::optional<std::string> bytes = ReadFile(dir.record(set));
    if (!bytes) continue;  // a set without a file holds nothing
    const std::string file = dir.record(set).filename();
    if (!bytes->empty() && bytes->back() != '\n') out.faults.push_back(file + " ends in a cut line");
    std::istringstream lines(*bytes);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t comma = line.find(',');
      if (comma == std::string::npos || comma == 0 || comma + 1 == line.size()) {
        out.faults.push_back(file + " holds the line '" + line + "'");
        continue;
      }
      const std::string key = line.substr(0, comma);
      if (static_cast<int>(key.size() % kSets) != set) {
        out.faults.push_back(file + " holds key " + key + " of another set");
      }
      if (!out.sets[set].emplace(key, line.substr(comma + 1)).second) {
        out.faults.push_back(file + " holds key " + key + " twice");
      }
    }
  }
  return out;
}

void Apply(SetState& state, const Made& write) {
  if (write.kind == Kind::kPut) {
    state[write.key] = write.value;
  } else {
    state.erase(write.key);
  }
}

std::string Describe(const SetState& state) {
  std::string text = "{";
  for (const auto& [key, value] : state) text += " " + key + "=" + value;
  return text + " }";
}

class PowerCutTest : public ::testing::TestWithParam<Case> {
 protected:
  // The writes of the set whose state the promise requires: those answered kOk before the
  // cut (always) or before the last flush of the newest segment (everysec). The index after
  // the last of them; 0 if none.
  static std::size_t Required(const Case& c, const std::vector<Made>& made, std::uint64_t flushed) {
    std::size_t required = 0;
    for (std::size_t i = 0; i < made.size(); ++i) {
      const Made& write = made[i];
      if (!write.answered || write.result == WriteResult::kStorageError) continue;
      if (c.sync == SyncMode::kAlways ||
          (c.sync == SyncMode::kEverySecond && flushed != 0 && write.answered_at < flushed)) {
        required = i + 1;
      }
    }
    return required;
  }

  // Checks the recovered pairs of `set` against its writes; `initial` is what the set held
  // before them.
  static void CheckSet(const Case& c, int set, const SetState& initial, const std::vector<Made>& made,
                       std::size_t required, const SetState& recovered) {
    SCOPED_TRACE("set " + std::to_string(set) + ", " + std::to_string(made.size()) +
                 " writes, the first " + std::to_string(required) + " promised");
    // Each key: the value of one of its writes at or after the last promised one.
    for (int index = 0; index < kKeysPerSet; ++index) {
      const std::string key = KeyOf(set, index);
      std::vector<std::optional<std::string>> allowed;
      auto value_of = [&](const SetState& state) -> std::optional<std::string> {
        const auto it = state.find(key);
        return it == state.end() ? std::nullopt : std::optional<std::string>(it->second);
      };
      allowed.push_back(value_of(initial));
      for (std::size_t i = 0; i < made.size(); ++i) {
        if (made[i].key != key) continue;
        if (i < required) allowed.clear();
        allowed.push_back(made[i].kind == Kind::kPut ? std::optional<std::string>(made[i].value)
                                                     : std::nullopt);
      }
      const std::optional<std::string> found = value_of(recovered);
      if (std::find(allowed.begin(), allowed.end(), found) == allowed.end()) {
        std::string text;
        for (std::size_t i = 0; i < allowed.size() && i < 8; ++i) {
          text += " " + allowed[i].value_or("<none>");
        }
        if (allowed.size() > 8) text += " ... (" + std::to_string(allowed.size()) + " in all)";
        ADD_FAILURE() << key << " holds " << found.value_or("<none>")
                      << " after the cut; allowed:" << text;
      }
    }
    if (!c.prefix) return;
    SetState state = initial;
    for (std::size_t p = 0; p <= made.size(); ++p) {
      if (p > 0) Apply(state, made[p - 1]);
      if (p >= required && state == recovered) return;
    }
    ADD_FAILURE() << "the set holds " << Describe(recovered)
                  << ", the state after no prefix of its writes at or beyond the promised ones";
  }

  void RunRound(const Case& c, std::uint32_t seed);
};

void PowerCutTest::RunRound(const Case& c, std::uint32_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  DataDir dir;
  const std::string data = dir.data().string();

  // Every key gets a first value, stopped cleanly: all of that is durable.
  SetState initial_all;
  {
    FaultFileSystem clean(data);
    const FileSystemOverride use(clean);
    std::unique_ptr<Cache> cache = Cache::cacheInit(kSets, 4, data);
    ASSERT_NE(cache, nullptr);
    cache->StartJournal(Journal::Open(data, kSets, SyncMode::kAlways, 1), false,
                        kCheckpointThreads);
    for (int set = 0; set < kSets; ++set) {
      for (int index = 0; index < kKeysPerSet; ++index) {
        const std::string key = KeyOf(set, index);
        ASSERT_EQ(cache->putData(key, "first"), WriteResult::kOk);
        initial_all[key] = "first";
      }
    }
    ASSERT_TRUE(cache->StopJournal().clean);
    cache.reset();
    // A cut now must change nothing.
    clean.SimulatePowerCut(c.names);
  }

  Shared shared;
  FaultFileSystem faulty(data);
  faulty.SetObserver([&shared, &c](const FaultFileSystem::Event& event) {
    const std::optional<std::uint64_t> segment = JournalSegmentNumber(event.name);
    if (!segment) return false;
    const MutexLock lock(shared.mutex);
    if (event.kind == FaultFileSystem::Event::Kind::kUnlinked) {
      ++shared.retired;
      shared.changed.NotifyAll();
      // The segment just before the newest: the renames of the checkpoints that placed its
      // last writes may have come after the last flush of the directory (the newest's start).
      return c.cut_at_retire && shared.retired >= 3 && *segment + 1 == shared.newest_segment;
    } else if (event.kind == FaultFileSystem::Event::Kind::kCreated ||
               event.kind == FaultFileSystem::Event::Kind::kRenamed) {  // a spare named
      shared.newest_segment = std::max(shared.newest_segment, *segment);
    } else if (event.kind == FaultFileSystem::Event::Kind::kSynced &&
               *segment == shared.newest_segment) {
      shared.flushed_at = shared.clock++;
      shared.changed.NotifyAll();
    }
    return false;
  });
  // Far off: the observer brings the cut on (with these names).
  if (c.cut_at_retire) faulty.CutAfter(UINT64_MAX, c.names);
  if (c.checkpoints_fail) {
    for (const char* prefix : {"kvstore_", "temp_"}) {
      faulty.FailNext(FaultFileSystem::Op::kSyncFile, FaultFileSystem::kForever, EIO, prefix);
    }
  }
  {
    const FileSystemOverride use(faulty);
    const RecoveryReport nothing = ReplayJournal(data);
    ASSERT_TRUE(nothing.ok) << nothing.error;
    std::unique_ptr<Cache> cache = Cache::cacheInit(kSets, 4, data);
    ASSERT_NE(cache, nullptr);
    // The journal sizes its segments by the free space it is told of.
    if (c.small_segments) faulty.SetFreeSpace(std::uint64_t{1} << 20);
    std::unique_ptr<Journal> journal = Journal::Open(data, kSets, c.sync, 1);
    faulty.SetFreeSpace(std::nullopt);
    ASSERT_NE(journal, nullptr);
    ASSERT_TRUE(!c.small_segments || journal->segment_bytes() < (std::uint64_t{64} << 10));
    {
      const MutexLock lock(shared.mutex);
      shared.newest_segment = std::max<std::uint64_t>(shared.newest_segment, 1);
    }
    cache->StartJournal(std::move(journal), c.write_through, kCheckpointThreads);

    std::vector<std::thread> writers;
    for (int set = 0; set < kSets; ++set) {
      writers.emplace_back([&, set, writer_seed = random()] {
        std::mt19937 own(writer_seed);
        for (std::uint64_t n = 0;; ++n) {
          Made write;
          write.key = KeyOf(set, static_cast<int>(own() % kKeysPerSet));
          write.kind = own() % 4 == 0 ? Kind::kDelete : Kind::kPut;
          if (write.kind == Kind::kPut) {
            write.value = "v" + std::to_string(set) + "_" + std::to_string(n);
          }
          std::size_t at = 0;
          {
            const MutexLock lock(shared.mutex);
            if (shared.stop || shared.cut) return;
            at = shared.made[set].size();
            shared.made[set].push_back(write);
          }
          cache->Write(write.kind, write.key, write.value, [&shared, set, at](WriteResult result) {
            const MutexLock lock(shared.mutex);
            Made& answered = shared.made[set][at];
            answered.answered = true;
            answered.result = result;
            answered.answered_at = shared.clock++;
            if (result != WriteResult::kStorageError) ++shared.answered_ok;
            shared.changed.NotifyAll();
          });
          const MutexLock lock(shared.mutex);
          while (!shared.made[set][at].answered && !shared.cut && !shared.stop) {
            shared.changed.Wait(shared.mutex);
          }
        }
      });
    }

    // The power goes at a random change of the disk, once some writes were answered (and,
    // with everysec, once the journal was flushed; with small segments, once some retired).
    {
      const std::uint64_t answered = 50 + random() % 400;
      const MutexLock lock(shared.mutex);
      while ((shared.answered_ok < answered && !c.checkpoints_fail) ||
             (c.sync == SyncMode::kEverySecond && shared.flushed_at == 0) ||
             (c.small_segments && shared.retired < 2)) {
        shared.changed.Wait(shared.mutex);
      }
    }
    if (!c.cut_at_retire) faulty.CutAfter(1 + random() % 200, c.names);
    faulty.WaitForCut();
    {
      const MutexLock lock(shared.mutex);
      shared.cut = true;
      shared.changed.NotifyAll();
    }
    for (std::thread& writer : writers) writer.join();
    cache.reset();  // nothing more reaches the disk: every operation fails after the cut
  }

  // The next start.
  const RecoveryReport report = ReplayJournal(data);
  ASSERT_TRUE(report.ok) << report.error;
  const Recovered recovered = ReadRecordFiles(dir);
  for (const std::string& fault : recovered.faults) ADD_FAILURE() << fault;

  const MutexLock lock(shared.mutex);
  for (int set = 0; set < kSets; ++set) {
    SetState initial;
    for (const auto& [key, value] : initial_all) {
      if (static_cast<int>(key.size() % kSets) == set) initial[key] = value;
    }
    const std::vector<Made>& made = shared.made[set];
    CheckSet(c, set, initial, made, Required(c, made, shared.flushed_at), recovered.sets[set]);
  }
}

TEST_P(PowerCutTest, ReplayKeepsWhatTheSyncModePromises) {
  const Case& c = GetParam();
  for (int round = 0; round < c.rounds; ++round) {
    RunRound(c, static_cast<std::uint32_t>(std::random_device()()));
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PowerCutTest,
    ::testing::Values(
        Case{"Always", SyncMode::kAlways, false, NameLoss::kRevert, true, false, 6},
        Case{"AlwaysNamesKept", SyncMode::kAlways, false, NameLoss::kKeep, true, false, 6},
        Case{"AlwaysWriteThrough", SyncMode::kAlways, true, NameLoss::kRevert, true, false, 4},
        Case{"AlwaysSmallSegments", SyncMode::kAlways, false, NameLoss::kRevert, true, true, 6},
        Case{"AlwaysSmallSegmentsNamesKept", SyncMode::kAlways, false, NameLoss::kKeep, true, true,
             6},
        Case{"AlwaysSmallSegmentsUnlinksKept", SyncMode::kAlways, false, NameLoss::kKeepUnlinks,
             true, true, 6},
        Case{"AlwaysCutAtRetireUnlinksKept", SyncMode::kAlways, false, NameLoss::kKeepUnlinks,
             true, true, 4, /*cut_at_retire=*/true},
        Case{"EverySecond", SyncMode::kEverySecond, false, NameLoss::kRevert, false, false, 2},
        Case{"EverySecondSmallSegments", SyncMode::kEverySecond, false, NameLoss::kRevert, false,
             true, 2},
        Case{"EverySecondNamesKept", SyncMode::kEverySecond, false, NameLoss::kKeep, false, false,
             2},
        Case{"EverySecondSmallSegmentsNamesKept", SyncMode::kEverySecond, false, NameLoss::kKeep,
             false, true, 2},
        Case{"No", SyncMode::kNo, false, NameLoss::kRevert, false, false, 6},
        Case{"NoNamesKept", SyncMode::kNo, false, NameLoss::kKeep, false, false, 6},
        Case{"NoPrefix", SyncMode::kNo, false, NameLoss::kRevert, true, false, 6},
        Case{"NoNamesKeptPrefix", SyncMode::kNo, false, NameLoss::kKeep, true, false, 6},
        Case{"NoSmallSegments", SyncMode::kNo, false, NameLoss::kRevert, false, true, 6}),
    [](const auto& info) { return info.param.name; });

// With everysec, while every checkpoint fails: the flush thread makes a new segment's name
// durable itself, so writes flushed more than a second before a cut survive it.
INSTANTIATE_TEST_SUITE_P(
    EverySecondWithoutCheckpoints, PowerCutTest,
    ::testing::Values(Case{"EverySecond", SyncMode::kEverySecond, false, NameLoss::kRevert, false,
                           false, 1, false, /*checkpoints_fail=*/true}),
    [](const auto& info) { return info.param.name; });

// With everysec, each set's state after a cut is its state after some prefix of its writes:
// a checkpoint flushes the journal before it changes a record file, so no file holds a write
// that the journal could lose.
INSTANTIATE_TEST_SUITE_P(
    EverySecondPrefix, PowerCutTest,
    ::testing::Values(Case{"EverySecondNamesKeptPrefix", SyncMode::kEverySecond, false,
                           NameLoss::kKeep, true, false, 4}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kv
