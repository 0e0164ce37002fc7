// Tests of the job claim's table: every pair of state and event, and the walks a connection's
// claim takes.
#include "server/job_claim.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kv {
namespace {

struct Transition {
  JobState from;
  JobEvent event;
  std::optional<JobState> to;  // nullopt: no transition
};

std::string NameOf(const Transition& t) {
  return std::string(JobStateName(t.from)) + "_" + std::string(JobEventName(t.event));
}

class JobClaimTableTest : public ::testing::TestWithParam<Transition> {};

TEST_P(JobClaimTableTest, GivesTheNextStateOrNone) {
  const Transition& t = GetParam();
  EXPECT_EQ(NextJobState(t.from, t.event), t.to);
}

constexpr auto kFree = JobState::kFree;
constexpr auto kActive = JobState::kActive;
constexpr auto kParked = JobState::kParked;

INSTANTIATE_TEST_SUITE_P(EveryPair, JobClaimTableTest,
                         ::testing::Values(Transition{kFree, JobEvent::kClaim, kActive},
                                           Transition{kFree, JobEvent::kPassOn, std::nullopt},
                                           Transition{kFree, JobEvent::kPark, std::nullopt},
                                           Transition{kFree, JobEvent::kUnpark, std::nullopt},
                                           Transition{kFree, JobEvent::kRelease, std::nullopt},
                                           Transition{kActive, JobEvent::kClaim, std::nullopt},
                                           Transition{kActive, JobEvent::kPassOn, kActive},
                                           Transition{kActive, JobEvent::kPark, kParked},
                                           Transition{kActive, JobEvent::kUnpark, std::nullopt},
                                           Transition{kActive, JobEvent::kRelease, kFree},
                                           Transition{kParked, JobEvent::kClaim, std::nullopt},
                                           Transition{kParked, JobEvent::kPassOn, std::nullopt},
                                           Transition{kParked, JobEvent::kPark, std::nullopt},
                                           Transition{kParked, JobEvent::kUnpark, kActive},
                                           Transition{kParked, JobEvent::kRelease, kFree}),
                         [](const auto& info) { return NameOf(info.param); });

// The lives of a claim, event by event; each ends free, as every connection's claim must for
// the server to stop.
struct Walk {
  std::string name;
  std::vector<JobEvent> events;
};

class JobClaimWalkTest : public ::testing::TestWithParam<Walk> {};

TEST_P(JobClaimWalkTest, EveryStepIsATransitionAndTheClaimEndsFree) {
  JobState state = kFree;
  for (const JobEvent event : GetParam().events) {
    const std::optional<JobState> next = NextJobState(state, event);
    ASSERT_TRUE(next.has_value()) << JobEventName(event) << " in " << JobStateName(state);
    state = *next;
  }
  EXPECT_EQ(state, kFree);
}

INSTANTIATE_TEST_SUITE_P(
    Lives, JobClaimWalkTest,
    ::testing::Values(
        // Gets alone: a job answers them and ends.
        Walk{"GetsAnswered", {JobEvent::kClaim, JobEvent::kRelease}},
        // More came while a job ran: it hands on to the next.
        Walk{"PipelinedBatches", {JobEvent::kClaim, JobEvent::kPassOn, JobEvent::kRelease}},
        // A put waits for its set's batch: the claim parks, and the write that makes the answer
        // ready hands it to a job that sends it.
        Walk{"WriteAnsweredByANewJob",
             {JobEvent::kClaim, JobEvent::kPark, JobEvent::kUnpark, JobEvent::kRelease}},
        // The peer went while the write was still being made: its answer was dropped, and the
        // last write's end releases the parked claim.
        Walk{"DroppedWhileWritesAreMade", {JobEvent::kClaim, JobEvent::kPark, JobEvent::kRelease}},
        // The answers of a parked claim went out from the write's own thread.
        Walk{"ParkedAnswersSentWithoutAJob",
             {JobEvent::kClaim, JobEvent::kPark, JobEvent::kRelease, JobEvent::kClaim,
              JobEvent::kRelease}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kv
