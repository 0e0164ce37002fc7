// Fuzz target of the stream framer (MessageFramer in message/message.h).
//
// Input layout (a header, then the stream):
//   byte 0   flags: bits 0-1 how the stream is cut into feeds: 0 piece sizes from the size
//            bytes, used in turn; 1 one byte per feed; 2 the size bytes times 1031; 3 sizes
//            0..64 from a generator seeded by the size bytes. Bit 2: take the ready messages
//            out after every feed. Bit 3: amplify (below).
//   byte 1   the number of size bytes that follow (low four bits), then those bytes. No size
//            bytes means pieces of 37 bytes. A size of 0 is an empty feed (two in a row: the
//            second is 1).
//   amplify  three more bytes hi, lo, filler: the first '*' of the stream (or its end) becomes
//            255000 + (hi * 256 + lo) % 20000 filler bytes, so that messages cross the bound of
//            264000 bytes kept. Pieces that begin in the filler, but for its last 16 bytes,
//            are 1031 times as long (so that a run stays fast; an empty piece stays empty).
//   the rest the stream of one connection.
//
// The stream goes to one framer in a single feed and to another in the pieces. Checks:
//  - both agree with a reference framer written from the rule in message.h (a search over the
//    whole stream that knows where the feeds end), message for message, oversized flags
//    included, and in what they hold at the end;
//  - when the rule makes no decision depend on where a feed ends (no end marker ends a feed
//    unless white space or "<?xml" follows it anyway; no foreign input is cut off by the end
//    of a feed before the end of the stream), the pieces give the same messages as the single
//    feed;
//  - invariants of any cut: a message keeps at most 264000 bytes, exactly that many when it is
//    oversized, and is never empty; the kept bytes of all messages never exceed the bytes fed
//    so far; ready() counts what Next() gives. (That the messages are the stream's bytes, in
//    order, follows from the comparison with the reference.)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message/message.h"

namespace {

constexpr std::string_view kNextDeclaration = "<?xml";
constexpr std::size_t kBound = kv::kMessageTextBound;
static_assert(kBound == 264000);

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsSpace(char byte) { return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n'; }

bool SameFrames(const std::vector<kv::Frame>& a, const std::vector<kv::Frame>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const kv::Frame& x, const kv::Frame& y) {
                      return x.oversized == y.oversized && x.text == y.text;
                    });
}

// A message of the reference: where it stands in the stream.
struct Span {
  std::size_t start, length;
};

// True when `frames` are the messages at `spans` of `s`, each kept as the framer keeps it:
// its first kBound bytes, oversized when it is longer.
bool SameMessages(const std::vector<kv::Frame>& frames, const std::vector<Span>& spans,
                  std::string_view s) {
  return std::equal(frames.begin(), frames.end(), spans.begin(), spans.end(),
                    [s](const kv::Frame& frame, const Span& span) {
                      return frame.oversized == (span.length > kBound) &&
                             frame.text == s.substr(span.start, std::min(span.length, kBound));
                    });
}

struct Framing {
  std::vector<Span> frames;
  bool holds_partial = false;
  bool cut_dependent = false;  // some decision depended on where a feed ended
};

// The rule of message.h applied to the whole stream at once. `cuts` are the offsets where
// one feed ends and the next begins, ascending (repeats allowed); the last feed ends at the
// end of the stream.
Framing Reference(std::string_view s, const std::vector<std::size_t>& cuts) {
  const std::size_t n = s.size();
  // The scan asks about ascending offsets only, so one cursor into `cuts` serves.
  std::size_t next_cut = 0;
  auto feed_ends_at = [&](std::size_t p) {
    while (next_cut < cuts.size() && cuts[next_cut] < p) ++next_cut;
    return p == n || (next_cut < cuts.size() && cuts[next_cut] == p);
  };
  auto end_of_feed_holding = [&](std::size_t m) {  // the feed that holds byte m
    while (next_cut < cuts.size() && cuts[next_cut] <= m) ++next_cut;
    return next_cut < cuts.size() ? cuts[next_cut] : n;
  };
  const std::string_view decl = kv::kXmlDeclaration, marker = kv::kMessageEnd;

  Framing out;
  std::size_t pos = 0;
  while (true) {
    while (pos < n && IsSpace(s[pos])) ++pos;
    if (pos == n) return out;
    const std::size_t start = pos;
    std::size_t k = 0;
    while (k < decl.size() && start + k < n && s[start + k] == decl[k]) ++k;
    if (k < decl.size()) {
      if (start + k == n) {  // a proper prefix of the declaration, waiting
        out.holds_partial = true;
        return out;
      }
      // Foreign input: what is held and the rest of the feed that brought the first byte
      // that does not fit the declaration.
      const std::size_t end = end_of_feed_holding(start + k);
      if (end != n) out.cut_dependent = true;
      out.frames.push_back({start, end - start});
      pos = end;
      continue;
    }
    std::size_t search = start + decl.size();
    while (true) {
      const std::size_t found = s.find(marker, search);
      if (found == std::string_view::npos) {
        out.holds_partial = true;
        return out;
      }
      const std::size_t e = found + marker.size();
      const std::string_view after = s.substr(e);
      const bool ends_anyway = e == n || IsSpace(s[e]) || after.starts_with(kNextDeclaration);
      if (feed_ends_at(e) || ends_anyway) {
        if (!ends_anyway) out.cut_dependent = true;
        out.frames.push_back({start, e - start});
        pos = e;
        break;
      }
      if (kNextDeclaration.starts_with(after)) {  // "<?xm" or less, then the stream ends
        out.holds_partial = true;
        return out;
      }
      search = e;
    }
  }
}

void CheckFrame(const kv::Frame& frame) {
  Check(!frame.text.empty());
  Check(frame.text.size() <= kBound);
  if (frame.oversized) Check(frame.text.size() == kBound);
  if (frame.text.starts_with(kv::kXmlDeclaration)) {
    if (!frame.oversized) Check(frame.text.ends_with(kv::kMessageEnd));
  } else {
    Check(!IsSpace(frame.text.front()));  // foreign input begins after the white space
  }
}

// Takes every ready message out of `framer`, checking ready() against what Next() gives.
void Drain(kv::MessageFramer& framer, std::vector<kv::Frame>& frames, std::size_t& kept) {
  const std::size_t ready = framer.ready();
  std::size_t taken = 0;
  while (std::optional<kv::Frame> frame = framer.Next()) {
    CheckFrame(*frame);
    kept += frame->text.size();
    frames.push_back(std::move(*frame));
    ++taken;
  }
  Check(taken == ready && framer.ready() == 0);
}

// The piece sizes of the header.
class Pieces {
 public:
  Pieces(int mode, std::vector<std::uint8_t> sizes) : mode_(mode), sizes_(std::move(sizes)) {
    if (sizes_.empty()) sizes_.push_back(37);
    for (const std::uint8_t b : sizes_) state_ = state_ * 131 + b + 1;
  }

  std::size_t Next() {
    switch (mode_) {
      case 0:
        return sizes_[index_++ % sizes_.size()];
      case 1:
        return 1;
      case 2:
        return std::size_t{sizes_[index_++ % sizes_.size()]} * 1031;
      default:
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state_ >> 33) % 65;
    }
  }

 private:
  int mode_;
  std::vector<std::uint8_t> sizes_;
  std::size_t index_ = 0;
  std::uint64_t state_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto take = [&input]() -> std::uint8_t {
    if (input.empty()) return 0;
    const auto byte = static_cast<std::uint8_t>(input.front());
    input.remove_prefix(1);
    return byte;
  };
  const std::uint8_t flags = take();
  const int mode = flags & 3;
  const bool drain_each_feed = (flags & 4) != 0;
  const bool amplify = (flags & 8) != 0;
  std::vector<std::uint8_t> sizes(take() & 15);
  for (std::uint8_t& b : sizes) b = take();

  std::string stream;
  std::size_t filler_begin = 0, filler_end = 0;
  if (amplify) {
    const std::size_t hi = take(), lo = take();
    const char filler = static_cast<char>(take());
    const std::size_t length = 255000 + (hi * 256 + lo) % 20000;
    const std::size_t star = std::min(input.find('*'), input.size());
    filler_begin = star;
    filler_end = star + length;
    stream.reserve(input.size() + length);
    stream.append(input.substr(0, star)).append(length, filler);
    if (star < input.size()) stream.append(input.substr(star + 1));
  } else {
    stream.assign(input);
  }
  const std::string_view s = stream;

  // One feed.
  kv::MessageFramer whole;
  whole.Feed(s);
  std::vector<kv::Frame> whole_frames;
  std::size_t whole_kept = 0;
  Drain(whole, whole_frames, whole_kept);
  Check(whole_kept <= s.size());

  // The pieces.
  kv::MessageFramer split;
  std::vector<kv::Frame> split_frames;
  std::vector<std::size_t> cuts;
  std::size_t split_kept = 0;
  Pieces pieces(mode, sizes);
  bool last_was_empty = false;
  for (std::size_t fed = 0; fed < s.size();) {
    std::size_t piece = pieces.Next();
    if (piece == 0 && last_was_empty) piece = 1;  // sizes of 0 alone must not stall
    if (fed >= filler_begin && fed + 16 < filler_end) {
      piece = std::min(piece * 1031, filler_end - 16 - fed);
    }
    piece = std::min(piece, s.size() - fed);
    last_was_empty = piece == 0;
    if (fed > 0) cuts.push_back(fed);
    const std::size_t ready_before = split.ready();
    split.Feed(s.substr(fed, piece));
    fed += piece;
    Check(split.ready() >= ready_before);
    if (drain_each_feed) {
      Drain(split, split_frames, split_kept);
      Check(split_kept <= fed);
    }
  }
  Drain(split, split_frames, split_kept);
  Check(split_kept <= s.size());

  const Framing expected_whole = Reference(s, {});
  Check(!expected_whole.cut_dependent);
  Check(SameMessages(whole_frames, expected_whole.frames, s));
  Check(whole.holds_partial() == expected_whole.holds_partial);

  const Framing expected_split = Reference(s, cuts);
  Check(SameMessages(split_frames, expected_split.frames, s));
  Check(split.holds_partial() == expected_split.holds_partial);

  if (!expected_split.cut_dependent) {
    Check(SameFrames(split_frames, whole_frames));
    Check(split.holds_partial() == whole.holds_partial());
  }
  return 0;
}
