// The message codec: a fixed-layout writer and a marker-search reader.
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "message/message.h"

namespace kv {
namespace {

// The offset of the first `marker` in `text`; 0 when there is none.
std::size_t MarkerOffset(std::string_view text, std::string_view marker) {
  // Zero also answers for a marker at the very start and for an empty one, so the caller can't
  // tell these from an absent marker. FindContent relies on that and refuses all three alike.
  const std::size_t offset = text.find(marker);
  return offset == std::string_view::npos ? 0 : offset;
}

// The content between the first opening and the first closing marker, when there is one.
std::optional<std::string_view> FindContent(std::string_view text, std::string_view opening,
                                            std::string_view closing) {
  text = UpToZero(text);
  // The markers are cut at their first zero byte as the text is, so the length added to `start`
  // below is the length that was searched for.
  opening = UpToZero(opening);
  closing = UpToZero(closing);
  if (text.empty()) return std::nullopt;
  const std::size_t start = MarkerOffset(text, opening);
  const std::size_t end = MarkerOffset(text, closing);
  if (start == 0 || end == 0) return std::nullopt;
  const std::size_t content_start = start + opening.size();
  // Both searches run from the start of the text, so the closing marker may lie before the
  // content. Equality means an empty element: in "x<a></a>" the content would start at 4 and the
  // closing marker stands at 4, so nothing is found.
  if (end <= content_start) return std::nullopt;
  return text.substr(content_start, end - content_start);
}

// The content of the first element named `tag_name`, when there is one.
std::optional<std::string_view> FindElement(std::string_view text, std::string_view tag_name) {
  tag_name = UpToZero(tag_name);
  std::string opening;
  opening.reserve(tag_name.size() + 2);
  opening.append(1, '<').append(tag_name).append(1, '>');
  std::string closing;
  closing.reserve(tag_name.size() + 3);
  closing.append("</").append(tag_name).append(1, '>');
  // The result views `text`, not the two local strings, so it outlives them but not the caller's
  // text.
  return FindContent(text, opening, closing);
}

// The field's content cut to `capacity` minus one bytes, or empty when there is none.
std::string Field(std::optional<std::string_view> content, std::size_t capacity) {
  if (!content) return {};
  // The capacity must be at least 1, since 0 would wrap around and cut nothing. A capacity of 10
  // keeps up to 9 bytes.
  return std::string(content->substr(0, capacity - 1));
}

}  // namespace

std::string GenerateXML(std::string_view key, std::string_view value, std::string_view message,
                        std::string_view type) {
  key = UpToZero(key);
  value = UpToZero(value);
  message = UpToZero(message);
  type = UpToZero(type);

  const bool with_key = !key.empty();
  const bool with_value = with_key && !value.empty();
  // This sum takes the same branches as the appends below. It only sizes the reservation, so a
  // mismatch would cost a reallocation or spare room, not wrong bytes.
  std::size_t length = kXmlDeclaration.size() + kRootOpen.size() + type.size() + kTypeClose.size() +
                       kMessageEnd.size();
  if (with_value) {
    length += kKeyOpen.size() + key.size() + kKeyClose.size() + kValueOpen.size() + value.size() +
              kValueClose.size();
  } else if (with_key) {
    length += kKeyOpen.size() + key.size() + kKeyClose.size();
  } else {
    length += kMessageOpen.size() + message.size() + kMessageClose.size();
  }

  std::string text;
  text.reserve(length);
  text.append(kXmlDeclaration).append(kRootOpen).append(type).append(kTypeClose);
  if (with_key) {
    text.append(kKeyOpen).append(key).append(kKeyClose);
    if (with_value) text.append(kValueOpen).append(value).append(kValueClose);
  } else {
    // Without a key the message element is written even when the message is empty.
    text.append(kMessageOpen).append(message).append(kMessageClose);
  }
  text.append(kMessageEnd);
  return text;
}

ParsedMessage ParseXML(std::string_view text) {
  text = UpToZero(text);
  ParsedMessage parsed;
  // Each field is searched for in the whole text on its own, so element order and nesting don't
  // matter and a missing field leaves the others readable.
  parsed.type = Field(FindContent(text, kRootOpen, kTypeClose), kTypeCapacity);
  parsed.key = Field(FindContent(text, kKeyOpen, kKeyClose), kKeyCapacity);
  parsed.value = Field(FindContent(text, kValueOpen, kValueClose), kValueCapacity);
  parsed.message = Field(FindContent(text, kMessageOpen, kMessageClose), kMessageCapacity);
  return parsed;
}

bool GetXmlTagValue(std::string_view text, std::string_view tag_name, std::string& destination) {
  const std::optional<std::string_view> content = FindElement(text, tag_name);
  if (!content) return false;
  destination.assign(*content);
  return true;
}

bool GetXmlTagValueSpecific(std::string_view text, std::string& destination,
                            std::string_view opening_marker, std::string_view closing_marker) {
  const std::optional<std::string_view> content = FindContent(text, opening_marker, closing_marker);
  if (!content) return false;
  destination.assign(*content);
  return true;
}

}  // namespace kv
