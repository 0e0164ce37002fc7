// Tests of the free-space estimate against a file system whose free space the test sets: what
// a growing record file needs, and when the estimate is not trusted and the file system is
// asked again.
#include "store/free_space.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "base/fault_file_system.h"
#include "base/file_system.h"
#include "base/temp_dir.h"

namespace kv {
namespace {

using testing_support::TempDir;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

class FreeSpaceTest : public testing::Test {
 protected:
  // The free space statvfs reports from now on; none: statvfs fails.
  void ReportFree(std::optional<std::uint64_t> bytes) {
    if (bytes) {
      files_.SetFreeSpace(*bytes);
    } else {
      files_.FailNext(FaultFileSystem::Op::kStatvfs, FaultFileSystem::kForever);
    }
  }

  TempDir dir_{"kv_free_space"};
  FaultFileSystem files_{dir_.root().string()};
  FileSystemOverride use_{files_};
  FreeSpace space_{dir_.root().string()};
};

struct AdmitCase {
  const char* name;
  std::optional<std::uint64_t> free;  // none: statvfs fails
  std::uint64_t size_before;
  std::uint64_t size_after;
  std::uint64_t extra;
  bool admitted;
};

class FreeSpaceAdmitTest : public FreeSpaceTest, public testing::WithParamInterface<AdmitCase> {};

TEST_P(FreeSpaceAdmitTest, LeavesRoomForTheCopyOfTheLongerFile) {
  const AdmitCase& c = GetParam();
  ReportFree(c.free);
  EXPECT_EQ(space_.Admit(c.size_before, c.size_after, c.size_after - c.size_before, c.extra),
            c.admitted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FreeSpaceAdmitTest,
    testing::Values(
        AdmitCase{"ShrinkingNeedsNoRoom", 0, 600 * kKiB, 500 * kKiB, 0, true},
        // The growth and the whole new file, 512 KiB each, fit 1 MiB exactly.
        AdmitCase{"GrowthAndCopyFitExactly", 1 * kMiB, 0, 512 * kKiB, 0, true},
        AdmitCase{"GrowthFitsButNotTheCopy", 1 * kMiB, 0, 516 * kKiB, 0, false},
        AdmitCase{"SmallGrowthOfAFileAsLargeAsTheFreeSpace", 1 * kMiB, 1000 * kKiB, 1 * kMiB, 0,
                  false},
        AdmitCase{"ExtraBytesTakenElsewhereCount", 1 * kMiB, 0, 256 * kKiB, 600 * kKiB, false},
        // One byte more takes a block, and its copy another.
        AdmitCase{"PartBlocksCountWhole", 4 * kKiB, 0, 1, 0, false},
        AdmitCase{"AFileSystemThatCannotTellRefusesNothing", std::nullopt, 0, 1024 * kMiB, 0,
                  true}),
    [](const testing::TestParamInfo<AdmitCase>& info) { return info.param.name; });

TEST_F(FreeSpaceTest, FitsAsksTheFileSystemWhenTheEstimateIsNotFarAbove) {
  ReportFree(1 * kMiB);
  EXPECT_TRUE(space_.Fits(1 * kMiB));
  EXPECT_FALSE(space_.Fits(1 * kMiB + 1));
  ReportFree(std::nullopt);
  EXPECT_TRUE(space_.Fits(1024 * kMiB));
}

// Another program fills the disk after the first ask: a write whose need comes within the slack
// of the estimate asks again, and is refused.
TEST_F(FreeSpaceTest, AnEstimateCloseToTheNeedIsAskedAgain) {
  ReportFree(100 * kMiB);
  ASSERT_TRUE(space_.Admit(0, 4 * kKiB, 4 * kKiB));
  ReportFree(1 * kMiB);
  EXPECT_FALSE(space_.Admit(0, 40 * kMiB, 40 * kMiB));
}

// What the store writes comes off the estimate, written by an admitted write or spent by one
// that may not be refused, so that it is asked again once the writes may have filled the disk,
// whoever else filled it meanwhile.
TEST_F(FreeSpaceTest, WrittenBytesComeOffTheEstimate) {
  for (const bool admitted : {true, false}) {
    SCOPED_TRACE(admitted ? "admitted" : "spent");
    FreeSpace space(dir_.root().string());
    ReportFree(200 * kMiB);
    ASSERT_TRUE(space.Admit(0, 4 * kKiB, admitted ? 150 * kMiB : 4 * kKiB));
    if (!admitted) space.Spend(150 * kMiB);
    ReportFree(4 * kKiB);
    EXPECT_FALSE(space.Admit(0, 4 * kKiB, 4 * kKiB));
  }
}

}  // namespace
}  // namespace kv
