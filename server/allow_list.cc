// Reading and matching the ranges of --allow.
#include "server/allow_list.h"

#include <arpa/inet.h>

#include "base/text.h"

namespace kv {
namespace {

constexpr AllowList::Range kLoopback{.network = 0x7f000000u, .prefix = 8};

// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 8 shifts by
// 24 and gives 0xff000000.
std::uint32_t MaskOf(int prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

// Only the address is masked, so a range with bits set past its prefix would match nothing; Parse
// refuses such ranges.
bool InRange(std::uint32_t address, const AllowList::Range& range) {
  return (address & MaskOf(range.prefix)) == range.network;
}

// A decimal number of at most `digits` digits, the whole of `text`.
std::optional<int> SmallDecimal(std::string_view text, std::size_t digits) {
  if (text.size() > digits) return std::nullopt;
  return ParseDecimal<int>(text);
}

// "a.b.c.d", four decimal numbers of 0 to 255, in host byte order.
std::optional<std::uint32_t> DottedQuad(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    // The last part takes all that remains, so "1.2.3.4.5" ends with "4.5", which is not a decimal
    // number.
    const std::size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::optional<int> number = SmallDecimal(text.substr(0, dot), 3);
    if (!number || *number > 255) return std::nullopt;
    address = address << 8 | static_cast<std::uint32_t>(*number);
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return address;
}

}  // namespace

std::optional<AllowList> AllowList::Parse(std::string_view text, std::string* error) {
  AllowList list;
  auto fail = [&](std::string_view part, std::string_view why) -> std::optional<AllowList> {
    if (error != nullptr) *error = "\"" + std::string(part) + "\" " + std::string(why);
    return std::nullopt;
  };
  // The loop ends only after a part with no comma behind it, so an empty text or a trailing comma
  // yields an empty part and fails. A list returned from here therefore holds at least one range.
  for (std::size_t at = 0;;) {
    const std::size_t comma = text.find(',', at);
    const std::string_view part =
        text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    if (part.empty()) return fail(part, "is not a range: an empty part");
    const std::size_t slash = part.find('/');
    const std::optional<std::uint32_t> network = DottedQuad(part.substr(0, slash));
    if (!network) return fail(part, "is not an IPv4 address or CIDR range (a.b.c.d/n)");
    int prefix = 32;
    if (slash != std::string_view::npos) {
      const std::optional<int> bits = SmallDecimal(part.substr(slash + 1), 2);
      if (!bits || *bits > 32) return fail(part, "has a prefix length outside 0 to 32");
      prefix = *bits;
    }
    if ((*network & ~MaskOf(prefix)) != 0) {
      return fail(part, "has bits set past its prefix length");
    }
    list.ranges_.push_back({.network = *network, .prefix = prefix});
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return list;
}

bool AllowList::Allows(in_addr address) const {
  // With no ranges there is no restriction; once there is one, loopback is still let in without
  // being listed.
  if (ranges_.empty()) return true;
  const std::uint32_t host = ntohl(address.s_addr);
  if (InRange(host, kLoopback)) return true;
  for (const Range& range : ranges_) {
    if (InRange(host, range)) return true;
  }
  return false;
}

}  // namespace kv
