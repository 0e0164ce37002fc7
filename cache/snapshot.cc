// The cache snapshot: every entry of every set written to one XML-like document, which the
// server leaves behind at shutdown and nothing reads back.
//
// The document, byte by byte; ZWSP stands for U+200B, the three bytes E2 80 8B:
//   <?xml version="1.0" encoding="UTF-8"?>\n\t<KVCache>\n
//   per set s = 0 .. sets-1:
//     \t\t<Set Id="s">\n                          s in decimal
//     per entry, positions 0 .. nway-1:
//       \t\t\t<CacheEntry isReferenced="ZWSP ZWSP R" ZWSP isValid="ZWSP V">\n
//       \t\t\t\t<Key>key</Key>\n
//       \t\t\t\t<Value>value</Value>\n
//       \t\t\t</CacheEntry>\n
//     \t\t</Set>\n
//   \t</KVCache>                                   no line feed after it
// with no spaces around the ZWSPs (they are shown apart above for reading only). R is "true"
// when isReferenced is 1, else "false"; V is "false" when invalid is 1, else "true". Key and
// value are written raw, without escaping; an invalidated entry shows its last pair and one
// that never held a pair shows empty texts. pinned is not written.
//
// The document is written to `path` + ".tmp", made afresh (MakeFreshFile: a symlink, FIFO or
// stale file standing there is removed, never written through), and renamed onto `path`.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/block_writer.h"
#include "base/file.h"
#include "cache/cache.h"

#include <filesystem>

namespace kv {

namespace {

constexpr std::string_view kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\t<KVCache>\n";
constexpr std::string_view kSetOpen = "\t\t<Set Id=\"";
constexpr std::string_view kSetOpenEnd = "\">\n";
constexpr std::string_view kEntryOpen = "\t\t\t<CacheEntry isReferenced=\"\xE2\x80\x8B";
constexpr std::string_view kReferenced =
    "\xE2\x80\x8B"
    "true\"";
constexpr std::string_view kNotReferenced =
    "\xE2\x80\x8B"
    "false\"";
constexpr std::string_view kValid =
    "\xE2\x80\x8B"
    "isValid=\"\xE2\x80\x8B"
    "true\">\n";
constexpr std::string_view kInvalid =
    "\xE2\x80\x8B"
    "isValid=\"\xE2\x80\x8B"
    "false\">\n";
constexpr std::string_view kKeyOpen = "\t\t\t\t<Key>";
constexpr std::string_view kKeyClose = "</Key>\n";
constexpr std::string_view kValueOpen = "\t\t\t\t<Value>";
constexpr std::string_view kValueClose = "</Value>\n";
constexpr std::string_view kEntryClose = "\t\t\t</CacheEntry>\n";
constexpr std::string_view kSetClose = "\t\t</Set>\n";
constexpr std::string_view kFooter = "\t</KVCache>";

}  // namespace

void Cache::toXML(const std::string& path) const noexcept {
  const std::filesystem::path named(path);
  const std::string parent = named.has_parent_path() ? named.parent_path().string() : ".";
  toXML(Directory(parent), named.filename().string());
}

void Cache::toXML(const Directory& dir, std::string_view name) const noexcept {
  const std::string temp_name = std::string(name) + ".tmp";
  // Made afresh: nothing standing at the name is written through or waited on.
  UniqueFd out = MakeFreshFile(dir, temp_name);
  if (!out.valid()) return;

  BlockWriter writer(out.get());
  writer << kHeader;
  for (int set = 0; set < sets_; ++set) {
    writer << kSetOpen << std::to_string(set) << kSetOpenEnd;
    for (int position = 0; position < nway_; ++position) {
      const CacheEntry& e = entry(set, position);
      writer << kEntryOpen << (e.isReferenced == 1 ? kReferenced : kNotReferenced)
             << (e.invalid == 1 ? kInvalid : kValid) << kKeyOpen << e.key << kKeyClose << kValueOpen
             << e.value << kValueClose << kEntryClose;
    }
    writer << kSetClose;
  }
  writer << kFooter;

  // The new document replaces the old one only once it is whole on disk.
  const bool written = writer.Finish() && ::fsync(out.get()) == 0 && ::close(out.release()) == 0;
  if (!written || !RenameIn(dir, temp_name, name)) UnlinkIn(dir, temp_name);
}

}  // namespace kv
