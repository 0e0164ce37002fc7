// The journal's room on a small disk: writes of large values must not pile up segments
// faster than checkpoints let them go.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/fault_file_system.h"
#include "base/file_system.h"
#include "cache/cache.h"
#include "store/journal.h"
#include "store/journal_format.h"
#include "store/sync_mode.h"
#include "store/test_data_dir.h"

namespace kv {
namespace {

using testing_support::DataDir;

std::size_t SegmentsIn(const std::string& dir) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (JournalSegmentNumber(entry.path().filename().string())) ++count;
  }
  return count;
}

// Segments sized to a small free space (16 KiB) and 4 KiB values written back to back, faster
// than a set comes due by time: once the journal has kHurryAfterSegments segments, batches
// wait for the checkpoints that retire them. Before, it grew by a segment every four writes
// until a set came due, and on a small disk filled it.
TEST(JournalRoomTest, LargeValuesDoNotPileUpSegmentsOnASmallDisk) {
  DataDir dir;
  const std::string data = dir.data().string();
  std::unique_ptr<Cache> cache = Cache::cacheInit(4, 4, data);
  ASSERT_NE(cache, nullptr);
  std::unique_ptr<Journal> journal;
  {
    // The journal sizes its segments by the free space it is told of; the writes then go to
    // the real file system.
    FaultFileSystem file_system(data);
    const FileSystemOverride use(file_system);
    file_system.SetFreeSpace(std::uint64_t{1} << 20);
    journal = Journal::Open(data, 4, SyncMode::kNo, 1);
  }
  ASSERT_NE(journal, nullptr);
  ASSERT_LE(journal->segment_bytes(), std::uint64_t{64} << 10);
  cache->StartJournal(std::move(journal), /*write_through=*/false, 2);

  const std::string value(4096, 'v');
  std::size_t most = 0;
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(cache->putData("key" + std::to_string(i % 40), value), WriteResult::kOk) << i;
    most = std::max(most, SegmentsIn(data));
  }
  // A batch that finds the journal crowded waits; the one before it may have begun one more,
  // and retired segments leave the directory a little after the journal lets them go.
  // Without the bound the journal reached 70 to 100 of them here.
  EXPECT_LE(most, 2 * Cache::kHurryAfterSegments) << "segments at most";
  EXPECT_TRUE(cache->StopJournal().clean);
}

}  // namespace
}  // namespace kv
