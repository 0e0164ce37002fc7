// Fuzz target of the message codec (message/message.h): ParseXML, GetXmlTagValue,
// GetXmlTagValueSpecific and GenerateXML.
//
// The whole input is a message text. Checks:
//  - GetXmlTagValueSpecific agrees with a reference written from its contract in message.h
//    (text and markers up to their first zero byte; a marker at offset 0 is absent; the first
//    closing marker must begin after the end of the first opening marker), for the markers of
//    the protocol and for markers cut from the input itself; on failure the destination is
//    left untouched;
//  - GetXmlTagValue(text, tag) is GetXmlTagValueSpecific with "<tag>" and "</tag>";
//  - ParseXML gives each field as the getters find it, cut to its capacity minus one byte;
//  - GenerateXML of four fields cut from the input (at bytes '|') is a text with the
//    declaration, the root element and the body of its contract, and ParseXML reads back
//    fields that hold no '<' or '>'.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "message/message.h"

namespace {

using kv::UpToZero;

constexpr std::string_view kRootOpen = R"(<KVMessage type=")";
constexpr std::string_view kTypeClose = R"(">)";
constexpr std::string_view kSentinel = "\x7f untouched \x7f";

void Check(bool condition) {
  if (!condition) std::abort();
}

// GetXmlTagValueSpecific as message.h describes it.
std::optional<std::string_view> Reference(std::string_view text, std::string_view opening,
                                          std::string_view closing) {
  text = UpToZero(text);
  opening = UpToZero(opening);
  closing = UpToZero(closing);
  if (text.empty()) return std::nullopt;
  const std::size_t open_at = text.find(opening);
  const std::size_t close_at = text.find(closing);
  if (open_at == std::string_view::npos || open_at == 0) return std::nullopt;
  if (close_at == std::string_view::npos || close_at == 0) return std::nullopt;
  const std::size_t content = open_at + opening.size();
  if (close_at <= content) return std::nullopt;
  return text.substr(content, close_at - content);
}

std::optional<std::string> Specific(std::string_view text, std::string_view opening,
                                    std::string_view closing) {
  std::string destination(kSentinel);
  const bool found = kv::GetXmlTagValueSpecific(text, destination, opening, closing);
  if (!found) {
    Check(destination == kSentinel);
    return std::nullopt;
  }
  return destination;
}

std::optional<std::string> Tag(std::string_view text, std::string_view tag) {
  std::string destination(kSentinel);
  const bool found = kv::GetXmlTagValue(text, tag, destination);
  if (!found) {
    Check(destination == kSentinel);
    return std::nullopt;
  }
  return destination;
}

void CheckSpecific(std::string_view text, std::string_view opening, std::string_view closing) {
  const std::optional<std::string_view> expected = Reference(text, opening, closing);
  const std::optional<std::string> got = Specific(text, opening, closing);
  Check(expected.has_value() == got.has_value());
  if (got) Check(*got == *expected);
}

void CheckTag(std::string_view text, std::string_view tag) {
  const std::string name(UpToZero(tag));
  const std::optional<std::string> got = Tag(text, tag);
  const std::optional<std::string> specific = Specific(text, "<" + name + ">", "</" + name + ">");
  Check(got == specific);
  CheckSpecific(text, "<" + name + ">", "</" + name + ">");
}

// The field ParseXML must give: the content cut to capacity - 1 bytes, or empty.
std::string Field(const std::optional<std::string>& content, std::size_t capacity) {
  return content ? content->substr(0, capacity - 1) : std::string();
}

void CheckParse(std::string_view text) {
  const kv::ParsedMessage parsed = kv::ParseXML(text);
  Check(parsed.type == Field(Specific(text, kRootOpen, kTypeClose), kv::kTypeCapacity));
  Check(parsed.key == Field(Tag(text, "Key"), kv::kKeyCapacity));
  Check(parsed.value == Field(Tag(text, "Value"), kv::kValueCapacity));
  Check(parsed.message == Field(Tag(text, "Message"), kv::kMessageCapacity));
  Check(parsed.type.size() < kv::kTypeCapacity && parsed.key.size() < kv::kKeyCapacity &&
        parsed.value.size() < kv::kValueCapacity && parsed.message.size() < kv::kMessageCapacity);
  const std::string_view cut = UpToZero(text);
  for (const std::string* field : {&parsed.type, &parsed.key, &parsed.value, &parsed.message}) {
    Check(field->find('\0') == std::string::npos);
    Check(cut.find(*field) != std::string_view::npos);
  }
}

void CheckGenerate(std::string_view input) {
  std::vector<std::string_view> fields;  // key, value, message, type
  while (fields.size() < 3) {
    const std::size_t bar = input.find('|');
    if (bar == std::string_view::npos) break;
    fields.push_back(input.substr(0, bar));
    input.remove_prefix(bar + 1);
  }
  fields.push_back(input);
  fields.resize(4);
  const std::string_view key = UpToZero(fields[0]), value = UpToZero(fields[1]),
                         message = UpToZero(fields[2]), type = UpToZero(fields[3]);

  const std::string text = kv::GenerateXML(fields[0], fields[1], fields[2], fields[3]);
  std::string expected(kv::kXmlDeclaration);
  expected.append(kRootOpen).append(type).append(kTypeClose);
  if (!key.empty()) {
    expected.append("<Key>").append(key).append("</Key>");
    if (!value.empty()) expected.append("<Value>").append(value).append("</Value>");
  } else {
    expected.append("<Message>").append(message).append("</Message>");
  }
  expected.append(kv::kMessageEnd);
  Check(text == expected);

  for (const std::string_view field : {key, value, message, type}) {
    if (field.find_first_of("<>") != std::string_view::npos) return;
  }
  const kv::ParsedMessage parsed = kv::ParseXML(text);
  Check(parsed.type == type.substr(0, kv::kTypeCapacity - 1));
  Check(parsed.key == key.substr(0, kv::kKeyCapacity - 1));
  Check(parsed.value ==
        (key.empty() ? std::string_view() : value.substr(0, kv::kValueCapacity - 1)));
  Check(parsed.message ==
        (key.empty() ? message.substr(0, kv::kMessageCapacity - 1) : std::string_view()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  CheckParse(text);
  for (const std::string_view tag : {"Key", "Value", "Message", "KVMessage", "", "K"}) {
    CheckTag(text, tag);
  }
  CheckSpecific(text, kRootOpen, kTypeClose);
  CheckSpecific(text, "", "</Key>");
  CheckSpecific(text, "<Key>", "");

  // Markers and a tag name cut from the input, placed by its last four bytes.
  if (size >= 4) {
    const std::size_t a = data[size - 4] % size, la = data[size - 3] % 8;
    const std::size_t b = data[size - 2] % size, lb = data[size - 1] % 8;
    const std::string_view opening = text.substr(a, la), closing = text.substr(b, lb);
    CheckSpecific(text, opening, closing);
    CheckSpecific(text, closing, opening);
    CheckTag(text, opening);
  }

  CheckGenerate(text);
  return 0;
}
