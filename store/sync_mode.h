// When the journal is flushed to the disk, and what each choice promises about answered
// writes (`server --sync no|everysec|always`).
//
//   kNo          the journal is written, never flushed by the server; the kernel writes it out
//                when it likes. A crash of the process loses no answered write; a power cut
//                loses what the kernel had not written out.
//   kEverySecond the journal is flushed about once a second by a thread of its own, never by
//                an answer. A power cut loses at most about the last second of answered writes.
//   kAlways      a batch of writes is answered only after the journal holds it on the disk
//                (fdatasync, and for a new segment a flush of the directory too). A power cut
//                loses no answered write.
//
// In every mode a checkpoint flushes a record file's new content before it renames it into
// place, and a journal segment is removed only once the record files holding its writes, and
// the directory that names them, are flushed: so no power cut leaves a record file empty or
// torn, and every write lost to one is one the promise above allowed to be lost.
#ifndef KV_STORE_SYNC_MODE_H_
#define KV_STORE_SYNC_MODE_H_

#include <optional>
#include <string_view>

namespace kv {

enum class SyncMode { kNo, kEverySecond, kAlways };

// The command line's word for a mode: "no", "everysec", "always".
constexpr std::string_view SyncModeName(SyncMode mode) {
  switch (mode) {
    case SyncMode::kNo:
      return "no";
    case SyncMode::kEverySecond:
      return "everysec";
    case SyncMode::kAlways:
      return "always";
  }
  return "everysec";
}

// The mode named `name`, or nullopt.
constexpr std::optional<SyncMode> ParseSyncMode(std::string_view name) {
  for (const SyncMode mode : {SyncMode::kNo, SyncMode::kEverySecond, SyncMode::kAlways}) {
    if (SyncModeName(mode) == name) return mode;
  }
  return std::nullopt;
}

}  // namespace kv

#endif  // KV_STORE_SYNC_MODE_H_
