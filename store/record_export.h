// Reading record files beside the store, and the export document made of them: ExportFile
// opens a record file and tells how much of it holds whole appends (the rules of a reader
// beside the store are in record_store.h); ExportWriter turns record files into the export
// document, in the store's own XML (which RecordStore::dumpToFile writes, and `kvexport` by
// default) or as JSON or CSV for other programs; the JSON encoding of one key or value is
// below it.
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
#include "base/directory.h"
#include "base/file.h"

namespace kv {

// The forms of the export document (see ExportWriter).
enum class ExportFormat { kXml, kJson, kCsv };

// Whether `bytes` is well-formed UTF-8: no stray continuation byte, no sequence cut short, no
// overlong form, no surrogate (U+D800 to U+DFFF), nothing above U+10FFFF. Pure.
bool IsUtf8(std::string_view bytes);

// Appends `text`, which IsUtf8, to `out` as a JSON string in double quotes: '"' and '\\'
// escaped with a backslash, backspace, form feed, line feed, carriage return and tab as \b
// \f \n \r \t, the other bytes below 0x20 and U+2028 and U+2029 as \u followed by four
// lower-case hex digits; everything else as it is.
void AppendJsonString(std::string& out, std::string_view text);

// Appends `bytes` to `out` in standard base64 (RFC 4648: A-Z a-z 0-9 + /), padded with '=' to
// a multiple of 4 characters. A piece whose length is a multiple of 3 gets no padding, so a
// long text may be encoded piece by piece.
void AppendBase64(std::string& out, std::string_view bytes);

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
  // The same for the file `name` in `dir`; path() names it as dir.PathOf(name).
  static std::optional<ExportFile> Open(const Directory& dir, std::string_view name);

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  std::uint64_t length() const { return length_; }

 private:
  static std::optional<ExportFile> Opened(UniqueFd fd, std::string path);
  ExportFile(std::string path, UniqueFd fd, std::uint64_t length)
      : path_(std::move(path)), fd_(std::move(fd)), length_(length) {}

  std::string path_;
  UniqueFd fd_;
  std::uint64_t length_;
};

// Writes the export document, record file after record file, to a descriptor, one pair per
// line of the files (the tokens as ParseRecordLine finds them), in one of three forms.
//
// kXml, the store's own: "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\t<KVStore>\n", then
// per line "\t\t<KVPair>\n\t\t\t<Key>\u200B<key token></Key>\n\t\t\t<Value>\u200B<value token>"
// "</Value>\n\t\t</KVPair>\n" (a missing token as empty text), then "\t</KVStore>". Tokens are
// written raw, so a key or value holding '<' or '&' is not XML that a parser takes.
//
// kJson: one JSON array, "[\n", then one object per line, the lines separated by ",\n",
// {"key": <key>, "value": <value>}, then "\n]\n" ("]\n" with no pair). A key or value that
// IsUtf8 is a JSON string (AppendJsonString); any other is the object {"base64": "<its bytes
// in base64>"} (AppendBase64); a missing token is "". Any JSON reader takes the document, and
// each pair stands on a line of its own, a comma after all but the last.
//
// kCsv (RFC 4180): the line "key,value\r\n", then per line of the files "\"<key>\",\"<value>\""
// and "\r\n", each token in double quotes with every '"' in it doubled (a missing token as
// ""). Bytes are written as they are, line feeds and carriage returns in a token included, so
// a key or value that is not UTF-8 stays its own bytes in the file, which a reader that
// decodes UTF-8 refuses (the JSON form carries such bytes in base64).
//
// XML and CSV pass tokens on as they come, whatever their length. JSON holds one token in
// memory until it ends, to tell whether it is UTF-8; a token longer than kMaxRecordLine bytes
// (only in a file written by hand: the store writes none) is written as base64 whatever its
// bytes, piece by piece as it comes, so that no more than kMaxRecordLine bytes are held. Output
// goes out in blocks of 1 MiB; a writer destroyed before Finish writes nothing more. Not
// thread-safe.
class ExportWriter {
 public:
  // Writes (buffers) the header of `format`. REQUIRES: `fd` stays open while the writer is in
  // use.
  explicit ExportWriter(int fd, ExportFormat format = ExportFormat::kXml);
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

  // Writes the footer (none for kCsv) and whatever is buffered. False, with errno set, if any write to the
  // descriptor failed.
  bool Finish();

 private:
  enum class Part { kBetweenLines, kLeadingCommas, kKey, kValue, kSkippedLine };

  void Feed(std::string_view bytes);
  void EndKey();
  void Release();

  // The pieces of a pair in the document's form: its opening, bytes of the token in progress,
  // the end of the key and start of the value, the end of the value and of the pair.
  void WritePairOpen();
  void WriteTokenBytes(std::string_view bytes);
  void WriteKeyToValue();
  void WritePairEnd();
  // JSON: writes the token held in `token_` (or ends the base64 of one being streamed).
  void EndJsonToken();

  std::unique_ptr<BlockWriter> out_;
  ExportFormat format_;
  bool any_pair_ = false;
  Part part_ = Part::kBetweenLines;
  std::string block_;  // read buffer
  // While a line's key token is still being decided on: the asker, and whether the pair's
  // opening and the token read so far (`key_`) are held back.
  const SkipKey* skip_ = nullptr;
  bool holding_ = false;
  std::string key_;
  // JSON: the bytes of the token in progress; once it has run past kMaxRecordLine bytes and
  // is being written as base64, `streaming_`, with `token_` the 0 to 2 bytes not yet encoded.
  std::string token_;
  bool streaming_ = false;
  std::string encoded_;  // scratch for the encoded text
};

}  // namespace kv

#endif  // KV_STORE_RECORD_EXPORT_H_
