// Failures that no caller can mend and an operator must hear of: the value that says what
// failed (the operation, the file, the system's error), and the one place where a program
// decides how they are told. base/ and store/ hand them to Report and print nothing; each
// program installs its sink near the top (its main), which prints them; a test installs one
// that keeps them (FailureRecorder).
#ifndef KV_BASE_FAILURE_H_
#define KV_BASE_FAILURE_H_

#include <functional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kv {

struct Failure {
  enum class Kind {
    // What stands at a name cannot be removed to make a fresh file there.
    kNameInTheWay,
    // A record file could not be opened or created for a write.
    kRecordFileOpen,
  };
  Kind kind;
  std::string path;  // the file, as a person names it
  int error = 0;     // errno of the failing call

  bool operator==(const Failure&) const = default;
};

// The console text of `failure`, line feeds included:
//   kNameInTheWay    "Cannot remove <path> to make a fresh file there: <strerror(error)>\n"
//   kRecordFileOpen  "\nError opend file\n"
std::string FailureText(const Failure& failure);

using FailureSink = std::function<void(const Failure&)>;

// Makes `sink` receive every failure reported from now on (none: they are dropped). The sink
// may be called from any thread, several at once. REQUIRES: no Report runs meanwhile (install
// it before the threads that report start).
void SetFailureSink(FailureSink sink);

// Hands `failure` to the installed sink. Keeps errno as it was.
void Report(const Failure& failure);

// The sink of a program: writes FailureText to standard error.
void PrintFailure(const Failure& failure);

// For tests: keeps every failure reported while it lives (in place of the sink installed
// before it, which is installed again at its end).
class FailureRecorder {
 public:
  FailureRecorder();
  ~FailureRecorder();
  FailureRecorder(const FailureRecorder&) = delete;
  FailureRecorder& operator=(const FailureRecorder&) = delete;

  std::vector<Failure> failures() const EXCLUDES(mutex_);
  // The texts of the failures, one after another.
  std::string text() const EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::vector<Failure> failures_ GUARDED_BY(mutex_);
  FailureSink previous_;
};

}  // namespace kv

#endif  // KV_BASE_FAILURE_H_
