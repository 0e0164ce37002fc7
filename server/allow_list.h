// The addresses a server lets in (--allow CIDR[,CIDR...]): IPv4 ranges in CIDR notation, and
// this machine's own 127.0.0.0/8 always. Without a list every address is let in.
#ifndef KV_SERVER_ALLOW_LIST_H_
#define KV_SERVER_ALLOW_LIST_H_

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class AllowList {
 public:
  // One range: the addresses whose first `prefix` bits are those of `network`.
  struct Range {
    std::uint32_t network = 0;  // host byte order, bits past the prefix zero
    int prefix = 0;             // 0 to 32
    bool operator==(const Range&) const = default;
  };

  // Lets every address in.
  AllowList() = default;

  // Reads `text`: ranges "a.b.c.d/n" or addresses "a.b.c.d" (a range of one), joined by
  // commas, at least one. nullopt, with `error` saying which part and why, for anything else:
  // an empty part, an address that is not four decimal numbers of 0 to 255, a prefix outside 0
  // to 32, bits set past the prefix ("10.1.0.0/8": the range is meant to start at 10.0.0.0).
  static std::optional<AllowList> Parse(std::string_view text, std::string* error);

  // Whether a peer of `address` is let in.
  bool Allows(in_addr address) const;

  // The ranges read, without the loopback one that is added to them; empty: every address.
  const std::vector<Range>& ranges() const { return ranges_; }

 private:
  std::vector<Range> ranges_;
};

}  // namespace kv

#endif  // KV_SERVER_ALLOW_LIST_H_
