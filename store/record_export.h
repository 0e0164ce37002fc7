// Reading record files beside the store, and the export document made of them: ExportFile
// opens a record file and tells how much of it holds whole appends (the rules of a reader
// beside the store are in record_store.h); ExportWriter turns record files into the XML
// document that RecordStore::dumpToFile and `kvexport` write.
#ifndef KV_STORE_RECORD_EXPORT_H_
#define KV_STORE_RECORD_EXPORT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/block_writer.h"
#include "base/file.h"

namespace kv {

// A record file opened for reading beside the store, and the length of it that a reader may
// take as whole records (see the header): the file's size while no append ran, less a last line
// without line feed that ends at a multiple of 4096 bytes, for the store takes that for an
// append cut short and cuts it off (a last line without line feed elsewhere is a record). The
// bytes below the length stay as they are while the file is open. Movable, not copyable.
class ExportFile {
 public:
  // Opens `path` read-only (a FIFO without waiting for a writer), and under a shared flock
  // notes its length. nullopt, with errno set, if there is nothing there (ENOENT, ENOTDIR),
  // if it is a directory (EISDIR), or if it cannot be opened, locked or measured.
  static std::optional<ExportFile> Open(std::string path);

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  std::uint64_t length() const { return length_; }

 private:
  ExportFile(std::string path, UniqueFd fd, std::uint64_t length)
      : path_(std::move(path)), fd_(std::move(fd)), length_(length) {}

  std::string path_;
  UniqueFd fd_;
  std::uint64_t length_;
};

// Writes the export document, record file after record file, to a descriptor:
// "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\t<KVStore>\n", then per line
// "\t\t<KVPair>\n\t\t\t<Key>\u200B<key token></Key>\n\t\t\t<Value>\u200B<value token>"
// "</Value>\n\t\t</KVPair>\n" (a missing token as empty text; the tokens as ParseRecordLine
// finds them), then "\t</KVStore>". Tokens are written raw, whatever their length: the files
// are read in blocks and the tokens passed on as they come. Output goes out in blocks of 1 MiB;
// a writer destroyed before Finish writes nothing more. Not thread-safe.
class ExportWriter {
 public:
  // Writes (buffers) the header. REQUIRES: `fd` stays open while the writer is in use.
  explicit ExportWriter(int fd);
  ~ExportWriter();
  ExportWriter(const ExportWriter&) = delete;
  ExportWriter& operator=(const ExportWriter&) = delete;

  // Whether the line whose key token is `key` is left out of the document.
  using SkipKey = std::function<bool(std::string_view key)>;

  // Writes the pair of every line in the first file.length() bytes of `file`, in file order.
  // With `skip`, the lines it names are left out: it is asked once for each line whose key
  // token (as ParseRecordLine finds it in the file as it stands: a line without comma has its
  // line feed in it) has at most kMaxRecordLine - 1 bytes; a line without key token or with a
  // longer one is never left out. A token is held in memory until the line's comma or end.
  // False, with errno set, if those bytes could not all be read (EIO if the file ends before
  // its length); the pair in progress is then left open, so that the document does not pass
  // for whole, unless ClosePair closes it.
  bool Add(const ExportFile& file, const SkipKey& skip = nullptr);

  // Writes the pairs of the line FormatRecordLine(key, value), as a record file that holds it
  // gives them (one pair, unless the key holds a comma or a line feed, or the value a line
  // feed).
  void AddRecord(std::string_view key, std::string_view value);

  // Closes the pair that a failed Add left open, as if its line had ended there.
  void ClosePair();

  // Whether a write to the descriptor has failed; the error is kept for Finish.
  bool write_failed() const;

  // Writes the footer and whatever is buffered. False, with errno set, if any write to the
  // descriptor failed.
  bool Finish();

 private:
  enum class Part { kBetweenLines, kLeadingCommas, kKey, kValue, kSkippedLine };

  void Feed(std::string_view bytes);
  void EndKey();
  void Release();

  std::unique_ptr<BlockWriter> out_;
  Part part_ = Part::kBetweenLines;
  std::string block_;  // read buffer
  // While a line's key token is still being decided on: the asker, and whether the pair's
  // opening and the token read so far (`key_`) are held back.
  const SkipKey* skip_ = nullptr;
  bool holding_ = false;
  std::string key_;
};

}  // namespace kv

#endif  // KV_STORE_RECORD_EXPORT_H_
