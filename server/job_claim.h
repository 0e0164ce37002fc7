// The claim of a connection's job: which of its three states the connection is in, and every
// transition between them, in one table.
//
//   kFree    no job of the connection is queued or running; a request that arrives may claim
//            one.
//   kActive  one job is queued or running (at most one ever is: answers go out in order).
//   kParked  no job runs, but writes of the connection are being made elsewhere and nothing
//            else can go on until one of them is done: none can be claimed, and the write
//            that makes an answer ready to be sent hands the claim to a new job (Unpark).
//
// The events, and what each does:
//   kClaim    kFree -> kActive    requests wait and no answer is unsent: a job is queued
//   kPassOn   kActive -> kActive  a job ends and hands the claim to the next job it queues
//   kPark     kActive -> kParked  a job ends while writes of it are still being made
//   kUnpark   kParked -> kActive  the answer at the front became ready: a job is queued
//   kRelease  kActive -> kFree    a job ends with nothing more to do, or the pool refused it
//             kParked -> kFree    the claim's answers were dropped and its last write is done
// Any other pair is no transition: the connection's code never asks for one.
#ifndef KV_SERVER_JOB_CLAIM_H_
#define KV_SERVER_JOB_CLAIM_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace kv {

enum class JobState : std::uint8_t { kFree, kActive, kParked };
enum class JobEvent : std::uint8_t { kClaim, kPassOn, kPark, kUnpark, kRelease };

// The state after `event` in `state`, or nullopt if the event is not a transition from it.
constexpr std::optional<JobState> NextJobState(JobState state, JobEvent event) {
  switch (event) {
    case JobEvent::kClaim:
      if (state == JobState::kFree) return JobState::kActive;
      break;
    case JobEvent::kPassOn:
      if (state == JobState::kActive) return JobState::kActive;
      break;
    case JobEvent::kPark:
      if (state == JobState::kActive) return JobState::kParked;
      break;
    case JobEvent::kUnpark:
      if (state == JobState::kParked) return JobState::kActive;
      break;
    case JobEvent::kRelease:
      if (state != JobState::kFree) return JobState::kFree;
      break;
  }
  return std::nullopt;
}

constexpr std::string_view JobStateName(JobState state) {
  switch (state) {
    case JobState::kFree:
      return "Free";
    case JobState::kActive:
      return "Active";
    case JobState::kParked:
      return "Parked";
  }
  return "";
}

constexpr std::string_view JobEventName(JobEvent event) {
  switch (event) {
    case JobEvent::kClaim:
      return "Claim";
    case JobEvent::kPassOn:
      return "PassOn";
    case JobEvent::kPark:
      return "Park";
    case JobEvent::kUnpark:
      return "Unpark";
    case JobEvent::kRelease:
      return "Release";
  }
  return "";
}

}  // namespace kv

#endif  // KV_SERVER_JOB_CLAIM_H_
