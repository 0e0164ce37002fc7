// Making a journal segment and appending to it.
#include "store/journal_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/file_system.h"
#include "store/journal_format.h"

namespace kv {
namespace {

// Removes the half-made segment at `path`, keeping the errno of the failure that led here.
std::nullopt_t RemoveHalfMade(const std::string& path) {
  const int error = errno;
  CurrentFileSystem().Unlink(path);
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
  return result == 0 || (errno != ENOSPC && errno != EDQUOT);
}

bool CutBack(int fd, std::uint64_t size) {
  int result;
  do {
    result = CurrentFileSystem().Ftruncate(fd, static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

}  // namespace

std::optional<JournalWriter> JournalWriter::Create(const std::string& dir, std::uint64_t number,
                                                   int sets, std::uint64_t room) {
  if (number == 0 || sets < 1) {
    errno = EINVAL;
    return std::nullopt;
  }
  std::string path = dir + "/" + JournalSegmentName(number);
  UniqueFd fd = MakeFreshFile(path);
  if (!fd.valid()) return std::nullopt;
  std::string header;
  AppendJournalHeader(header, sets);
  if (!WriteAllAt(fd.get(), 0, header)) return RemoveHalfMade(path);
  if (!Reserve(fd.get(), header.size(), room)) return RemoveHalfMade(path);
  return JournalWriter(std::move(fd), std::move(path), number, header.size());
}

bool JournalWriter::Append(std::string_view records) {
  if (broken_) {
    errno = EIO;
    return false;
  }
  if (WriteAllAt(fd_.get(), size_, records)) {
    size_ += records.size();
    return true;
  }
  const int error = errno;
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
