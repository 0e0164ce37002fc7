// The failure sink: one per process, installed by the program's main.
#include "base/failure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace kv {
namespace {

// Keeps the process's one failure sink in a function-local static, built at first use, and passes
// reported failures to it. Report reads the sink without a lock, so replacing it must not overlap
// with reporting.
FailureSink& Sink() {
  static FailureSink sink;
  return sink;
}

}  // namespace

std::string FailureText(const Failure& failure) {
  switch (failure.kind) {
    case Failure::Kind::kNameInTheWay:
      return "Cannot remove " + failure.path + " to make a fresh file there: " +
             std::strerror(failure.error) + "\n";
    case Failure::Kind::kRecordFileOpen:
      return "\nError opend file\n";
  }
  // Reached only for a value outside the enumerators.
  return {};
}

void SetFailureSink(FailureSink sink) { Sink() = std::move(sink); }

void Report(const Failure& failure) {
  // The sink may do I/O that changes errno, which the reporting caller may still need.
  const int error = errno;
  if (Sink()) Sink()(failure);
  errno = error;
}

void PrintFailure(const Failure& failure) {
  const std::string text = FailureText(failure);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// The sink captures `this`, so recorders must end in reverse order of their making.
FailureRecorder::FailureRecorder() : previous_(std::move(Sink())) {
  SetFailureSink([this](const Failure& failure) {
    const MutexLock lock(mutex_);
    failures_.push_back(failure);
  });
}

FailureRecorder::~FailureRecorder() { SetFailureSink(std::move(previous_)); }

std::vector<Failure> FailureRecorder::failures() const {
  const MutexLock lock(mutex_);
  return failures_;
}

std::string FailureRecorder::text() const {
  std::string text;
  for (const Failure& failure : failures()) text += FailureText(failure);
  return text;
}

}  // namespace kv
