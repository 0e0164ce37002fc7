// Tests of the journaled write path at the store's level: pending writes, checkpoints in their
// three steps, journal segments retired behind them, and replay after a crash, all against the
// literal one-write-at-a-time algorithm (store/literal_store.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/heap.h"
#include "store/journal.h"
#include "store/journal_format.h"
#include "store/literal_store.h"
#include "store/pending_writes.h"
#include "store/record_store.h"
#include "store/recovery.h"
#include "store/test_data_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing_support::DataDir;
using testing_support::LiteralStore;
using testing_support::ReadFile;
using testing_support::ReplaceFile;

constexpr auto kPut = RecordWrite::Kind::kPut;
constexpr auto kDelete = RecordWrite::Kind::kDelete;

std::string Describe(const std::vector<RecordWrite>& writes) {
  std::string text;
  for (const RecordWrite& write : writes) {
    text += write.kind == kPut ? " put " : " del ";
    text += std::string(write.key) + (write.kind == kPut ? "=" + std::string(write.value) : "");
  }
  return text;
}

// ---------------------------------------------------------------------------------------
// Pending writes: what gets see, and what a checkpoint takes.

TEST(PendingWritesTest, NewestWriteOfAKeyIsFoundNewerGenerationFirst) {
  PendingWrites pending;
  pending.Add(kPut, "a", "1", 1, 0);
  pending.Add(kPut, "b", "2", 2, 0);
  std::uint64_t highest = 0;
  const std::vector<RecordWrite> taken = pending.Take(&highest);
  EXPECT_EQ(Describe(taken), " put a=1 put b=2");
  EXPECT_EQ(highest, 2u);
  pending.Add(kDelete, "a", "", 3, 3);
  ASSERT_TRUE(pending.Find("a"));
  EXPECT_FALSE(pending.Find("a")->present);  // the newer delete hides the taken put
  ASSERT_TRUE(pending.Find("b"));
  EXPECT_EQ(pending.Find("b")->value, "2");  // a taken write is still seen
  EXPECT_EQ(pending.oldest_lsn(), 1u);
  pending.CommitTaken();
  EXPECT_FALSE(pending.Find("b"));
  EXPECT_EQ(pending.oldest_lsn(), 3u);
}

TEST(PendingWritesTest, KeepsEachKeysLastWriteInTheOrderOfLastWrites) {
  PendingWrites pending;
  std::uint64_t lsn = 0;
  for (const char* key : {"a", "b", "c", "a", "b", "a"}) pending.Add(kPut, key, key, ++lsn, 0);
  pending.Add(kDelete, "c", "", ++lsn, 0);
  EXPECT_EQ(Describe(pending.Take(nullptr)), " put b=b put a=a del c");
  // The first write, superseded, is kept for a file whose last line is open.
  ASSERT_TRUE(pending.TakenFirst());
  EXPECT_EQ(Describe({*pending.TakenFirst()}), " put a=a");
}

TEST(PendingWritesTest, AFailedCheckpointGivesItsWritesBackBeforeTheNewerOnes) {
  PendingWrites pending;
  pending.Add(kPut, "a", "1", 1, 0);
  pending.Add(kPut, "b", "1", 2, 0);
  pending.Add(kPut, "c", "1", 3, 0);
  pending.Take(nullptr);
  pending.Add(kPut, "b", "2", 4, 0);
  pending.Add(kPut, "d", "2", 5, 0);
  pending.RestoreTaken();
  EXPECT_FALSE(pending.has_taken());
  EXPECT_EQ(pending.oldest_lsn(), 1u);
  EXPECT_EQ(Describe(pending.Take(nullptr)), " put a=1 put c=1 put b=2 put d=2");
}

TEST(PendingWritesTest, TakenWritesTheFileHoldsAreLeftToTheFileUntilTheirEnd) {
  PendingWrites pending;
  pending.Add(kPut, "a", "1", 1, 0);
  pending.Add(kPut, "b", "1", 2, 0);
  pending.Take(nullptr);
  pending.Add(kPut, "b", "2", 3, 0);
  pending.TakenInFile();
  EXPECT_FALSE(pending.Find("a"));  // the file answers, as another program may have left it
  ASSERT_TRUE(pending.Find("b"));
  EXPECT_EQ(pending.Find("b")->value, "2");  // a newer write still answers first
  EXPECT_EQ(pending.oldest_lsn(), 1u);       // the journal still needs them until the flush
  // The flush failed: the writes are pending again, and seen again.
  pending.RestoreTaken();
  ASSERT_TRUE(pending.Find("a"));
  EXPECT_EQ(pending.Find("a")->value, "1");
  pending.Take(nullptr);
  EXPECT_TRUE(pending.Find("a"));  // a new checkpoint's taken writes are seen until it says so
}

TEST(PendingWritesTest, AKeyWrittenAgainAndAgainHoldsItsFirstAndLastValueOnly) {
  const std::string value(64 * 1024, 'v');
  for (const bool first_is_other : {false, true}) {
    PendingWrites pending;
    std::uint64_t lsn = 0;
    const std::size_t before = HeapBytesInUse();
    if (first_is_other) pending.Add(kPut, "a", "1", ++lsn, 0);
    for (int i = 0; i < 200; ++i) pending.Add(kPut, "k", value + std::to_string(i), ++lsn, 0);
    const auto heap = static_cast<long long>(HeapBytesInUse()) - static_cast<long long>(before);
    // The last value, and the first write when it is the superseded one (kept for a file
    // whose last line is open), each counted by its block.
    const std::size_t kept = first_is_other ? 1 : 2;
    const std::size_t block = HeapBlockBytes(value.size() + 4);
    EXPECT_GE(pending.Bytes(), kept * block) << first_is_other;
    EXPECT_LT(pending.Bytes(), kept * block + 4096) << first_is_other;
    if (before != 0) {
      EXPECT_LT(heap, static_cast<long long>(4 * block)) << "superseded values are freed";
    }
    EXPECT_EQ(pending.Find("k")->value, value + "199");
    pending.Take(nullptr);
    EXPECT_EQ(pending.TakenFirst().has_value(), !first_is_other);
    if (!first_is_other) {
      EXPECT_EQ(pending.TakenFirst()->value, value + "0");
    }
  }
}

TEST(PendingWritesTest, GrowthFollowsWhatTheWritesDoToTheFile) {
  PendingWrites pending;
  pending.Add(kPut, "k", "12345", 1, 0);  // a new line of 8 bytes
  EXPECT_EQ(pending.growth(), 8);
  pending.Add(kPut, "k", "1", 2, 8);  // replaces it by one of 4
  EXPECT_EQ(pending.growth(), 4);
  pending.Add(kDelete, "x", "", 3, 10);  // cuts a line of 10 from the file
  EXPECT_EQ(pending.growth(), -6);
}

// ---------------------------------------------------------------------------------------
// Checkpoints, edits by hand and crashes against the literal model.

// One set's writes not yet in its record file, as the store holds them (compacted) and as the
// model needs them (every write, in journal order).
struct SetWrites {
  PendingWrites pending;
  std::vector<std::pair<std::string, std::optional<std::string>>> newer;  // value: put
  std::vector<std::pair<std::string, std::optional<std::string>>> taken;
};

class CheckpointModelTest : public testing::TestWithParam<unsigned> {};

TEST_P(CheckpointModelTest, FilesEqualTheLiteralModelAfterCheckpointsEditsAndCrashes) {
  constexpr int kSets = 2;
  const std::vector<std::string> keys = {"a", "b", "c", "ab", "ba", "cd", "abc", "bcd", "abcd"};
  const std::vector<std::string> values = {"x", "y,z", ",", "xx", "long value", "v"};
  const std::vector<std::string> hand_lines = {"a,1", "b,", ",a,2", "abc", "", "ab,4,5", "a"};
  DataDir store_dir;
  DataDir model_dir;
  LiteralStore model(kSets, model_dir.data());
  const std::string dir = store_dir.data().string();
  std::unique_ptr<RecordStore> store = std::make_unique<RecordStore>(kSets, dir);
  std::unique_ptr<Journal> journal = Journal::Open(dir, kSets, SyncMode::kNo, 1);
  ASSERT_TRUE(journal);
  std::vector<SetWrites> sets(kSets);
  // The set whose checkpoint is between its steps; -1: none.
  int running = -1;
  std::vector<RecordWrite> running_writes;
  std::uint64_t running_highest = 0;
  CheckpointPlan plan;
  int step_reached = 0;  // 1: begun, 2: written

  std::mt19937 rng(GetParam());
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  auto apply_to_model = [&](const auto& writes) {
    for (const auto& [key, value] : writes) {
      if (value) {
        model.Write(key, *value);
      } else {
        model.Delete(key);
      }
    }
  };
  auto check_file = [&](int set, const std::string& what) {
    ASSERT_EQ(ReadFile(store_dir.record(set)), ReadFile(model_dir.record(set)))
        << what << ", file " << set;
  };
  auto retire = [&](const std::vector<JournalMark>& marks) {
    std::uint64_t needed = journal->next_sequence();
    for (const SetWrites& s : sets) {
      if (const std::optional<std::uint64_t> oldest = s.pending.oldest_lsn()) {
        needed = std::min(needed, *oldest);
      }
    }
    journal->Retire(needed, marks);
  };
  std::uint64_t last_segment = 1;

  for (int round = 0; round < 2000; ++round) {
    std::ostringstream what;
    what << "round " << round;
    const std::size_t choice = pick(20);
    if (choice < 10) {
      // A write, journaled and pending.
      const std::string& key = keys[pick(keys.size())];
      const int set = static_cast<int>(key.size() % kSets);
      const bool put = pick(3) != 0;
      const std::string value = put ? values[pick(values.size())] : "";
      // As the cache checks a write before it is journaled: a put's record file is made then.
      ASSERT_NE(store->CheckPlacement(key, /*create=*/put).result, StoreResult::kIoError);
      std::string record;
      AppendJournalRecord(record, put ? kPut : kDelete, key, value);
      const std::optional<std::uint64_t> lsn = journal->Append(record, 1);
      ASSERT_TRUE(lsn) << what.str();
      sets[set].pending.Add(put ? kPut : kDelete, key, value, *lsn, 0);
      sets[set].newer.emplace_back(key, put ? std::optional(value) : std::nullopt);
    } else if (choice < 16) {
      // The next step of a checkpoint.
      if (running < 0) {
        const int set = static_cast<int>(pick(kSets));
        if (!sets[set].pending.has_newer()) continue;
        running = set;
        running_writes = sets[set].pending.Take(&running_highest);
        sets[set].taken = std::move(sets[set].newer);
        sets[set].newer.clear();
        step_reached = 0;
      }
      const int set = running;
      CheckpointStep step = CheckpointStep::kWrite;
      if (step_reached == 0) {
        const std::optional<RecordWrite> first = sets[set].pending.TakenFirst();
        step = store->BeginCheckpoint(set, running_writes, plan, first ? &*first : nullptr);
        step_reached = 1;
      } else if (step_reached == 1) {
        step = store->WriteCheckpoint(plan);
        step_reached = 2;
      } else {
        step = store->FinishCheckpoint(plan);
      }
      ASSERT_NE(step, CheckpointStep::kFailed) << what.str() << Describe(running_writes);
      if (step == CheckpointStep::kRetry) {
        step_reached = 0;
      } else if (step == CheckpointStep::kDone) {
        sets[set].pending.CommitTaken();
        apply_to_model(sets[set].taken);
        sets[set].taken.clear();
        running = -1;
        retire({{.set = set, .position = running_highest}});
        if (sets[set].pending.empty()) check_file(set, what.str() + ", after a checkpoint");
      }
    } else if (choice < 18) {
      // A file edited by hand while its set has pending writes (not while its checkpoint
      // runs: an edit racing an append in place is the editor's own).
      const int set = static_cast<int>(pick(kSets));
      if (running == set) continue;
      std::string text;
      for (std::size_t n = 1 + pick(4); n > 0; --n) {
        text += hand_lines[pick(hand_lines.size())] + "\n";
      }
      if (pick(2) == 0) text.pop_back();
      ReplaceFile(store_dir.record(set), text);
      ReplaceFile(model_dir.record(set), text);
    } else {
      // A crash at any step: what the journal holds is replayed into the files.
      what << ", crash";
      journal.reset();
      store.reset();
      for (SetWrites& s : sets) {
        apply_to_model(s.taken);
        apply_to_model(s.newer);
        s = SetWrites{};
      }
      running = -1;
      const RecoveryReport report = ReplayJournal(dir);
      ASSERT_TRUE(report.ok) << what.str() << ": " << report.error;
      ASSERT_TRUE(report.dropped.empty()) << what.str() << ": " << report.dropped.front();
      for (int set = 0; set < kSets; ++set) check_file(set, what.str() + ", after the replay");
      last_segment = std::max(last_segment, report.last_segment) + 1;
      store = std::make_unique<RecordStore>(kSets, dir);
      journal = Journal::Open(dir, kSets, SyncMode::kNo, last_segment);
      ASSERT_TRUE(journal);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, CheckpointModelTest, testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

// A rewrite planned from a file that another program then replaces is made again from the new
// file, so the pending writes apply to what the file holds now.
TEST(CheckpointTest, AFileReplacedDuringARewriteIsRewrittenFromItsNewContent) {
  DataDir data;
  ReplaceFile(data.record(0), "a,1\nb,2\n");
  RecordStore store(1, data.data().string());
  PendingWrites pending;
  pending.Add(kPut, "a", "9", 1, 0);
  const std::vector<RecordWrite> writes = pending.Take(nullptr);
  CheckpointPlan plan;
  ASSERT_EQ(store.BeginCheckpoint(0, writes, plan), CheckpointStep::kWrite);
  ASSERT_EQ(store.WriteCheckpoint(plan), CheckpointStep::kWrite);
  ReplaceFile(data.record(0), "c,3\na,2\n");
  ASSERT_EQ(store.FinishCheckpoint(plan), CheckpointStep::kRetry);
  EXPECT_EQ(ReadFile(data.record(0)), "c,3\na,2\n");
  EXPECT_FALSE(fs::exists(data.temp(0)));
  CheckpointPlan again;
  ASSERT_EQ(store.BeginCheckpoint(0, writes, again), CheckpointStep::kWrite);
  ASSERT_EQ(store.WriteCheckpoint(again), CheckpointStep::kWrite);
  ASSERT_EQ(store.FinishCheckpoint(again), CheckpointStep::kDone);
  EXPECT_EQ(ReadFile(data.record(0)), "c,3\na,9\n");
}

// Replaying writes that the record files hold already changes nothing, not even the file's
// identity: a replay after a crash that followed the checkpoints needs no room on the disk.
TEST(RecoveryTest, WritesTheFilesHoldAlreadyAreNotRewritten) {
  DataDir data;
  const std::string dir = data.data().string();
  {
    std::unique_ptr<Journal> journal = Journal::Open(dir, 1, SyncMode::kNo, 1);
    ASSERT_TRUE(journal);
    std::string records;
    AppendJournalRecord(records, kPut, "a", "1");
    AppendJournalRecord(records, kPut, "b", "2");
    AppendJournalRecord(records, kDelete, "c", "");
    ASSERT_TRUE(journal->Append(records, 3));
  }
  ReplaceFile(data.record(0), "x,0\na,1\nb,2\n");
  const auto before = fs::last_write_time(data.record(0));
  const RecoveryReport report = ReplayJournal(dir);
  ASSERT_TRUE(report.ok) << report.error;
  EXPECT_EQ(report.writes, 3u);
  EXPECT_EQ(ReadFile(data.record(0)), "x,0\na,1\nb,2\n");
  EXPECT_EQ(fs::last_write_time(data.record(0)), before);
  EXPECT_FALSE(ListJournalSegments(dir).value().size());
}

// A set whose record file cannot take its writes keeps them, for the server to hold pending;
// the other sets are replayed, and the journal stays whole.
TEST(RecoveryTest, WritesASetCannotTakeStayWithTheJournal) {
  DataDir data;
  const std::string dir = data.data().string();
  {
    std::unique_ptr<Journal> journal = Journal::Open(dir, 2, SyncMode::kNo, 1);
    ASSERT_TRUE(journal);
    std::string records;
    AppendJournalRecord(records, kPut, "ab", "1");  // set 0
    AppendJournalRecord(records, kPut, "a", "2");   // set 1
    AppendJournalRecord(records, kPut, "ab", "3");  // set 0 again
    ASSERT_TRUE(journal->Append(records, 3));
  }
  fs::create_directory(data.record(0));  // a record file that cannot be written
  const RecoveryReport report = ReplayJournal(dir);
  ASSERT_TRUE(report.ok) << report.error;
  EXPECT_EQ(ReadFile(data.record(1)), "a,2\n");
  ASSERT_EQ(report.unplaced.size(), 1u);
  EXPECT_EQ(report.unplaced[0].key, "ab");
  EXPECT_EQ(report.unplaced[0].value, "3");
  EXPECT_EQ(report.unplaced[0].position, JournalPosition(1, 3));
  EXPECT_EQ(report.sets, 2);
  EXPECT_EQ(report.kept_segments, std::vector<std::uint64_t>{1});
  EXPECT_EQ(ListJournalSegments(dir).value(), std::vector<std::uint64_t>{1});
}

// Each segment's writes are placed by the number of sets it was written under.
TEST(RecoveryTest, PlacesWritesByTheGeometryOfTheirJournal) {
  DataDir data;
  const std::string dir = data.data().string();
  {
    std::unique_ptr<Journal> journal = Journal::Open(dir, 3, SyncMode::kNo, 1);
    ASSERT_TRUE(journal);
    std::string records;
    AppendJournalRecord(records, kPut, "ab", "1");
    AppendJournalRecord(records, kPut, "abcd", "2");
    ASSERT_TRUE(journal->Append(records, 2));
  }
  const RecoveryReport report = ReplayJournal(dir);
  ASSERT_TRUE(report.ok) << report.error;
  EXPECT_EQ(ReadFile(data.record(2)), "ab,1\n");
  EXPECT_EQ(ReadFile(data.record(1)), "abcd,2\n");
}

// A segment's start record says how long the segment before it was: replay goes on past a
// segment only if it holds that much, whatever else follows its good part, so that a power
// cut that took the end of one segment and kept the next leaves the journal up to a point.
struct SegmentPair {
  std::string name;
  // The first segment's bytes, from its whole ones (header and the puts of a and b) and the
  // length of those up to the put of a.
  std::function<std::string(const std::string& whole, std::size_t after_a)> first;
  bool start_record;         // the second segment begins with one, of the whole first's size
  std::string want;          // the record file after the replay
  std::string want_dropped;  // text that some line of the report's drops holds, or ""
};

class RecoveryStartTest : public testing::TestWithParam<SegmentPair> {};

TEST_P(RecoveryStartTest, ReplaysUpToWhereTheJournalEnds) {
  DataDir data;
  const std::string dir = data.data().string();
  std::string whole;
  AppendJournalHeader(whole, 1, JournalFormat::kPlain);
  AppendJournalRecord(whole, kPut, "a", "1");
  const std::size_t after_a = whole.size();
  AppendJournalRecord(whole, kPut, "b", "2");
  std::string second;
  AppendJournalHeader(second, 1, JournalFormat::kPlain);
  if (GetParam().start_record) AppendJournalStart(second, whole.size());
  AppendJournalRecord(second, kPut, "c", "3");
  ReplaceFile(fs::path(dir) / JournalSegmentName(1), GetParam().first(whole, after_a));
  ReplaceFile(fs::path(dir) / JournalSegmentName(2), second);

  const RecoveryReport report = ReplayJournal(dir);
  ASSERT_TRUE(report.ok) << report.error;
  EXPECT_EQ(ReadFile(data.record(0)), GetParam().want);
  std::string dropped;
  for (const std::string& line : report.dropped) dropped += line + "\n";
  if (GetParam().want_dropped.empty()) {
    EXPECT_EQ(dropped, "");
  } else {
    EXPECT_NE(dropped.find(GetParam().want_dropped), std::string::npos) << dropped;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Segments, RecoveryStartTest,
    testing::Values(
        SegmentPair{"WholeSegmentGoesOn",
                    [](const std::string& whole, std::size_t) { return whole; }, true,
                    "a,1\nb,2\nc,3\n", ""},
        // A power cut kept an older size of the first segment: it reads whole, but short.
        SegmentPair{
            "ShortSegmentEndsTheJournal",
            [](const std::string& whole, std::size_t after_a) { return whole.substr(0, after_a); },
            true, "a,1\n", "its end was lost"},
        // ... or its size, and zeros where its last bytes were.
        SegmentPair{"ZerosEndTheJournal",
                    [](const std::string& whole, std::size_t) {
                      std::string bytes = whole;
                      std::fill(bytes.end() - 9, bytes.end(), '\0');
                      return bytes;
                    },
                    true, "a,1\n", "not replayed"},
        // An append that could not be undone left bytes after the segment's end: the next
        // segment began after it, and what it holds stands.
        SegmentPair{"BytesAfterTheEndAreNoDamage",
                    [](const std::string& whole, std::size_t) {
                      return whole + std::string("\x07\x00\x00", 3);
                    },
                    true, "a,1\nb,2\nc,3\n", "dropped"},
        // A journal written without start records: damage ends it.
        SegmentPair{"WithoutStartDamageEndsTheJournal",
                    [](const std::string& whole, std::size_t) {
                      return whole + std::string("\x07\x00\x00", 3);
                    },
                    false, "a,1\nb,2\n", "not replayed"}),
    [](const testing::TestParamInfo<SegmentPair>& info) { return info.param.name; });

}  // namespace
}  // namespace kv
