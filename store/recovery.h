// Start-up replay of a journal that a run which did not stop cleanly left in the data
// directory: its writes go into the record files before the server serves anything.
//
// Every segment is read from the oldest; each write is placed by the number of sets its
// segment says it was written under (which may differ from the server's now). A damaged or
// torn record ends the journal: the whole records before it are replayed, it and everything
// after it are dropped, and the report says what and where. Replaying writes that a record
// file already holds leaves it unchanged, so a replay cut short by a crash is simply made
// again at the next start. Once the record files and the directory are flushed, the segments
// are removed.
#ifndef KV_STORE_RECOVERY_H_
#define KV_STORE_RECOVERY_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kv {

struct RecoveryReport {
  bool ok = true;              // false: the journal could not be replayed and stays
  std::string error;           // when !ok: what failed, naming the file
  std::size_t segments = 0;    // segments found
  std::uint64_t writes = 0;    // writes replayed
  std::vector<std::string> dropped;  // one line per damaged or unread part
  std::uint64_t last_segment = 0;    // the highest segment number found; 0 if none
  std::chrono::microseconds elapsed{0};
};

// Replays the journal in `data_dir`, if there is one. A missing directory has no journal.
RecoveryReport ReplayJournal(const std::string& data_dir);

}  // namespace kv

#endif  // KV_STORE_RECOVERY_H_
