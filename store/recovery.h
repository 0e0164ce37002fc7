// Start-up replay of a journal that a run which did not stop cleanly left in the data
// directory: its writes go into the record files before the server serves anything.
//
// Every segment is read from the oldest; each write is placed by the number of sets its
// segment says it was written under (which may differ from the server's now). A damaged or
// torn record ends the journal: the whole records before it are replayed, it and everything
// after it are dropped, and the report says what and where. Replaying writes that a record
// file already holds leaves it unchanged, so a replay cut short by a crash is simply made
// again at the next start. Once the record files and the directory are flushed, the segments
// are removed. When the last geometry's writes of some set cannot be placed (its file cannot
// take them now), the replay goes on with the other sets and keeps the journal: the report
// gives those writes, for the server to hold pending until a checkpoint places them.
#ifndef KV_STORE_RECOVERY_H_
#define KV_STORE_RECOVERY_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "store/record_store.h"

namespace kv {

// A journaled write that replay could not place in its record file (a full disk), with its
// position in the journal.
struct UnplacedWrite {
  RecordWrite::Kind kind = RecordWrite::Kind::kPut;
  std::string key;
  std::string value;
  std::uint64_t position = 0;
};

struct RecoveryReport {
  bool ok = true;              // false: the journal could not be replayed and stays
  std::string error;           // when !ok: what failed, naming the file
  std::size_t segments = 0;    // segments found
  std::uint64_t writes = 0;    // writes replayed
  std::vector<std::string> dropped;  // one line per damaged or unread part
  std::uint64_t last_segment = 0;    // the highest segment number found; 0 if none
  std::chrono::microseconds elapsed{0};
  // The writes of the sets whose record files could not take them (the segments of the last
  // geometry only: no room on the disk for a rewrite, say), each key's last write in the order
  // of last writes, placed under `sets`. Then the journal stays whole (`kept_segments`), for
  // the server to take these writes as pending and place them once it can.
  int sets = 0;
  std::vector<UnplacedWrite> unplaced;
  std::string unplaced_error;  // why, naming the file
  std::vector<std::uint64_t> kept_segments;
};

// Replays the journal in `data_dir`, if there is one. A missing directory has no journal.
RecoveryReport ReplayJournal(const Directory& data_dir);

}  // namespace kv

#endif  // KV_STORE_RECOVERY_H_
