// What the server counts of its connections and requests: the connection loop owns one
// ServerCounters, its connections add to it as they answer, and the metrics endpoint reads it
// (server/metrics.h). Every field is a counter of base/counter.h: adding takes no lock.
#ifndef KV_SERVER_SERVER_COUNTERS_H_
#define KV_SERVER_SERVER_COUNTERS_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/counter.h"

namespace kv {

// The kind of a request, as its message says; kOther for a message of no known type (or an
// oversized one, whose type is not read).
enum class RequestType : std::size_t { kPut, kGet, kDelete, kOther };
inline constexpr std::size_t kRequestTypes = 4;
// The types whose answers are timed: put, get and delete.
inline constexpr std::size_t kTimedTypes = 3;

// The status an answer carries: kOk for "Success" and for a get that found its key.
enum class AnswerStatus : std::size_t {
  kOk,
  kNotFound,
  kInvalidKey,
  kInvalidValue,
  kOversizedKey,
  kOversizedValue,
  kWriteError,
  kReadError,
  kUnparseable,
};
inline constexpr std::size_t kAnswerStatuses = 9;

// Names as label values, in the order of the enums.
inline constexpr std::array<std::string_view, kRequestTypes> kRequestTypeNames = {
    "put", "get", "del", "other"};
inline constexpr std::array<std::string_view, kAnswerStatuses> kAnswerStatusNames = {
    "ok",           "not_found",   "invalid_key", "invalid_value", "oversized_key",
    "oversized_value", "write_error", "read_error",  "unparseable"};

struct ServerCounters {
  // Answers by request type and status.
  CounterArray<kRequestTypes * kAnswerStatuses> answers;
  // From the moment a worker takes a request up to the moment its answer is ready to send,
  // by type (put, get, delete).
  std::array<LatencyHistogram, kTimedTypes> latency;

  Counter accepted;       // connections accepted (loop thread)
  Counter closed;         // connections whose descriptor was closed
  Counter limit_reached;  // times the connections filled the limit (loop thread)
  Counter bytes_received;      // loop thread
  ShardedCounter bytes_sent;   // the workers and the loop

  void CountAnswer(RequestType type, AnswerStatus status) noexcept {
    answers.Add(Index(type, status));
  }
  std::uint64_t answered(RequestType type, AnswerStatus status) const noexcept {
    return answers.value(Index(type, status));
  }
  // Times the answer of a request of `type` (kOther is not timed).
  void Time(RequestType type, std::chrono::nanoseconds taken) noexcept {
    if (type != RequestType::kOther) latency[static_cast<std::size_t>(type)].Observe(taken);
  }

 private:
  static std::size_t Index(RequestType type, AnswerStatus status) {
    return static_cast<std::size_t>(type) * kAnswerStatuses + static_cast<std::size_t>(status);
  }
};

}  // namespace kv

#endif  // KV_SERVER_SERVER_COUNTERS_H_
