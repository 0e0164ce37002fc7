// Making a journal segment and appending to it.
#include "store/journal_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "base/directory.h"
#include "base/file.h"
#include "base/file_system.h"
#include "store/journal_format.h"

namespace kv {
namespace {

// The zeros a spare segment is written with at a time.
constexpr std::uint64_t kZeroBlock = std::uint64_t{1} << 20;

// Removes the half-made segment `name` of `dir`, keeping the errno of the failure that led
// here.
std::nullopt_t RemoveHalfMade(const Directory& dir, const std::string& name) {
  const int error = errno;
  UnlinkIn(dir, name);
  errno = error;
  return std::nullopt;
}

// Reserves [offset, offset + length) of the file without changing its size. False, errno
// set, only if the file system has no room for it.
bool Reserve(int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return true;
  int result;
  do {
    result = CurrentFileSystem().Fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                         static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  // Any other errno, such as EOPNOTSUPP, counts as success: the segment works without a
  // reservation, though a later append can then still find the disk full.
  return result == 0 || (errno != ENOSPC && errno != EDQUOT);
}

// Gives back every byte past `size`, trying again when a signal interrupts the call; on failure
// errno is that of ftruncate.
bool CutBack(int fd, std::uint64_t size) {
  int result;
  do {
    result = CurrentFileSystem().Ftruncate(fd, static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

}  // namespace

std::optional<JournalWriter> JournalWriter::Create(const Directory& dir, std::uint64_t number,
                                                   int sets, std::uint64_t room) {
  if (number == 0 || sets < 1) {
    errno = EINVAL;
    return std::nullopt;
  }
  std::string name = JournalSegmentName(number);
  UniqueFd fd = MakeFreshFile(dir, name);
  if (!fd.valid()) return std::nullopt;
  std::string header;
  AppendJournalHeader(header, sets);
  if (!WriteAllAt(fd.get(), 0, header)) return RemoveHalfMade(dir, name);
  // The reservation starts behind the header, so `room` counts bytes of records and end record
  // only.
  if (!Reserve(fd.get(), header.size(), room)) return RemoveHalfMade(dir, name);
  return JournalWriter(std::move(fd), dir, std::move(name), number, header.size(), room);
}

std::optional<JournalWriter> JournalWriter::Prepare(const Directory& dir, std::string name,
                                                    int sets, std::uint64_t bytes) {
  if (sets < 1) {
    errno = EINVAL;
    return std::nullopt;
  }
  UniqueFd fd = MakeFreshFile(dir, name);
  if (!fd.valid()) return std::nullopt;
  std::string header;
  AppendJournalHeader(header, sets);
  if (!WriteAllAt(fd.get(), 0, header)) return RemoveHalfMade(dir, name);
  const std::string zeros(std::min<std::uint64_t>(kZeroBlock, bytes), '\0');
  // With `bytes` at 2.5 MiB this writes two full blocks, then half a block less the header's
  // length, ending exactly at `bytes`. If `bytes` is no more than the header, nothing is written.
  for (std::uint64_t at = header.size(); at < bytes;) {
    const std::uint64_t n = std::min<std::uint64_t>(zeros.size(), bytes - at);
    if (!WriteAllAt(fd.get(), at, std::string_view(zeros).substr(0, n))) {
      return RemoveHalfMade(dir, name);
    }
    at += n;
  }
  if (!SyncFile(fd.get())) return RemoveHalfMade(dir, name);
  // Number 0, which Create refuses, stands until TakeName sets the real one. Append salts with the
  // current number, so records meant for a segment must come after TakeName.
  return JournalWriter(std::move(fd), dir, std::move(name), 0, header.size(),
                       std::max<std::uint64_t>(bytes, header.size()));
}

std::optional<JournalWriter> JournalWriter::Recycle(const Directory& dir, const std::string& from,
                                                    std::string name, int sets) {
  if (sets < 1) {
    errno = EINVAL;
    return std::nullopt;
  }
  // Opened without O_TRUNC, since the point is to keep the file's length and blocks. The
  // descriptor stays with the file through the rename below.
  UniqueFd fd = OpenFile(dir, from, O_RDWR | O_NOFOLLOW);
  if (!fd.valid()) return std::nullopt;
  const std::optional<FileIdentity> identity = IdentityOf(fd.get());
  if (!identity) return std::nullopt;
  // Up to here nothing has changed, so a failure leaves the file at `from`. Once the rename is
  // done, a failure removes it under its new name, old records included.
  if (!RenameIn(dir, from, name)) return std::nullopt;
  if (!SyncDirectory(dir)) return RemoveHalfMade(dir, name);
  std::string header;
  AppendJournalHeader(header, sets);
  if (!WriteAllAt(fd.get(), 0, header)) return RemoveHalfMade(dir, name);
  return JournalWriter(std::move(fd), dir, std::move(name), 0, header.size(),
                       std::max<std::uint64_t>(identity->size, header.size()));
}

// The end record goes in before the rename, so the file never bears the segment's name without it.
// `size_` stays put, so the first append overwrites that record; `number_` and `name_` change only
// after the rename, so a failed call can be repeated.
bool JournalWriter::TakeName(std::uint64_t number) {
  std::string end;
  AppendJournalEnd(end);
  SaltJournalRecords(end, JournalSalt(JournalFormat::kNumbered, number));
  if (!WriteAllAt(fd_.get(), size_, end)) return false;
  std::string name = JournalSegmentName(number);
  if (!RenameIn(dir_, name_, name)) return false;
  name_ = std::move(name);
  number_ = number;
  return true;
}

void JournalWriter::Unlink() const {
  const int error = errno;
  UnlinkIn(dir_, name_);
  errno = error;
}

bool JournalWriter::Append(std::string_view records) {
  if (broken_) {
    errno = EIO;
    return false;
  }
  salted_.assign(records);
  AppendJournalEnd(salted_);
  SaltJournalRecords(salted_, JournalSalt(JournalFormat::kNumbered, number_));
  if (WriteAllAt(fd_.get(), size_, salted_)) {
    // The end record is left out of the count: with `size_` at 1000 and 300 bytes of records, the
    // next append starts at 1300, on top of it.
    size_ += records.size();
    return true;
  }
  const int error = errno;
  // In a prepared or recycled segment the cut also drops the zeros or old bytes further on, so
  // later appends grow the file again, while capacity() stays the same.
  if (!CutBack(fd_.get(), size_)) broken_ = true;
  errno = error;
  return false;
}

bool JournalWriter::Sync() { return SyncFile(fd_.get()); }

void JournalWriter::StartWriteback() {
  // Only a hint to the kernel: a failure shows at the next Sync, if anywhere.
  CurrentFileSystem().StartWriteback(fd_.get(), static_cast<off_t>(writeback_from_),
                                     static_cast<off_t>(size_ - writeback_from_));
  writeback_from_ = size_;
}

}  // namespace kv
