// The stream framer: a state machine over a connection's bytes, which keeps the first
// kMessageTextBound bytes of the current message. Within a message body it searches each feed
// for the end marker at once and goes byte by byte only through a marker split between feeds
// and through what follows a marker.
#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "message/message.h"

namespace kv {
namespace {

constexpr std::string_view kNextDeclaration = "<?xml";
constexpr std::size_t kTypicalMessage = 256;

bool IsSpace(char byte) { return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n'; }

// The length of the longest end of `bytes` that begins the end marker. "<" stands only at the
// marker's start, so only the end from the last "<" on can begin it.
std::size_t MarkerBegunAtEnd(std::string_view bytes) {
  const std::string_view tail =
      bytes.substr(bytes.size() - std::min(bytes.size(), kMessageEnd.size() - 1));
  const std::size_t open = tail.rfind('<');
  if (open == std::string_view::npos) return 0;
  const std::string_view begun = tail.substr(open);
  return kMessageEnd.starts_with(begun) ? begun.size() : 0;
}

}  // namespace

void MessageFramer::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    switch (state_) {
      case State::kBetweenMessages: {
        const std::size_t start = bytes.find_first_not_of(" \t\r\n");
        if (start == std::string_view::npos) return;
        bytes.remove_prefix(start);
        state_ = State::kDeclaration;
        StartText();
        break;
      }
      case State::kDeclaration: {
        const std::string_view wanted = kXmlDeclaration.substr(text_.size());
        const std::string_view got = bytes.substr(0, wanted.size());
        if (!wanted.starts_with(got)) {
          // Foreign input: everything collected is one message.
          Append(bytes);
          bytes = {};
          Finish();
          break;
        }
        Append(got);
        bytes.remove_prefix(got.size());
        if (text_.size() == kXmlDeclaration.size()) {
          state_ = State::kBody;
          marker_seen_ = 0;
        }
        break;
      }
      case State::kBody: {
        if (marker_seen_ == 0) {
          // The first whole end marker in the feed is where the byte-at-a-time match would
          // complete; without one, a marker begun at the end of the feed is carried over.
          const std::size_t end = bytes.find(kMessageEnd);
          if (end != std::string_view::npos) {
            Append(bytes.substr(0, end + kMessageEnd.size()));
            bytes.remove_prefix(end + kMessageEnd.size());
            state_ = State::kAfterEndMarker;
            follow_seen_ = 0;
            break;
          }
          Append(bytes);
          marker_seen_ = MarkerBegunAtEnd(bytes);
          bytes = {};
          break;
        }
        AppendBodyByte(bytes.front());
        bytes.remove_prefix(1);
        break;
      }
      case State::kAfterEndMarker: {
        const char byte = bytes.front();
        if (follow_seen_ == 0 && IsSpace(byte)) {
          Finish();  // the white space is dropped in kBetweenMessages
          break;
        }
        if (byte == kNextDeclaration[follow_seen_]) {
          bytes.remove_prefix(1);
          if (++follow_seen_ == kNextDeclaration.size()) {
            Finish();
            state_ = State::kDeclaration;
            StartText();
            Append(kNextDeclaration);
          }
          break;
        }
        // Not an end: the marker, the bytes after it and this byte belong to the body. The
        // held "<?xm" prefix cannot complete a marker, so this byte is taken up in kBody.
        state_ = State::kBody;
        marker_seen_ = 0;
        for (const char held : kNextDeclaration.substr(0, std::exchange(follow_seen_, 0))) {
          AppendBodyByte(held);
        }
        break;
      }
    }
  }
  // A marker that ends the collected bytes ends the message.
  if (state_ == State::kAfterEndMarker && follow_seen_ == 0) Finish();
}

std::optional<Frame> MessageFramer::Next() {
  if (frames_.empty()) return std::nullopt;
  Frame frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

void MessageFramer::StartText() {
  // Room for a typical request at once, instead of growing the text step by step.
  if (text_.capacity() < kTypicalMessage && !spare_texts_.empty()) {
    text_ = std::move(spare_texts_.back());
    spare_texts_.pop_back();
  }
  text_.reserve(kTypicalMessage);
}

void MessageFramer::Recycle(std::string text) {
  if (text.capacity() > kRecycledCapacity || spare_texts_.size() >= kMaxSpareTexts) return;
  text.clear();
  spare_texts_.push_back(std::move(text));
}

void MessageFramer::Append(std::string_view bytes) {
  length_ += bytes.size();
  if (text_.size() < kMessageTextBound) {
    text_.append(bytes.substr(0, kMessageTextBound - text_.size()));
  }
}

// The end marker has no proper prefix that is also its suffix, and "<" stands only at its
// start, so a byte that breaks a partial match can only begin a new one.
void MessageFramer::AppendBodyByte(char byte) {
  Append(std::string_view(&byte, 1));
  if (byte != kMessageEnd[marker_seen_]) {
    marker_seen_ = byte == kMessageEnd.front() ? 1 : 0;
    return;
  }
  if (++marker_seen_ == kMessageEnd.size()) {
    state_ = State::kAfterEndMarker;
    marker_seen_ = 0;
    follow_seen_ = 0;
  }
}

void MessageFramer::Finish() {
  frames_.push_back(Frame{std::move(text_), length_ > kMessageTextBound});
  text_.clear();
  length_ = 0;
  marker_seen_ = 0;
  follow_seen_ = 0;
  state_ = State::kBetweenMessages;
}

}  // namespace kv
