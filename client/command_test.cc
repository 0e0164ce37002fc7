// Tests of the client's command translation and response rendering.
#include "client/command.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kv {
namespace {

// Written out here, not taken from the codec, so the expected texts do not depend on the code
// under test.
constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// A whole message text of the given type and body.
std::string Message(std::string_view type, std::string_view body) {
  return std::string(kDeclaration) + R"(<KVMessage type=")" + std::string(type) + "\">" +
         std::string(body) + "</KVMessage>";
}

// Inserts both texts unescaped, so a key such as <a&"> is expected in the message exactly as
// typed.
std::string KeyValue(std::string_view key, std::string_view value) {
  return "<Key>" + std::string(key) + "</Key><Value>" + std::string(value) + "</Value>";
}

std::string KeyOnly(std::string_view key) { return "<Key>" + std::string(key) + "</Key>"; }

struct TranslationCase {
  std::string command;
  std::string expected;
};

// The cases pair each rule with its edge. In "PUT\tk v" the tab joins the first token, so the
// command is unknown, the type empty and v becomes the key. A request without a key expects an
// empty Message element.
TEST(ToXmlTest, TranslatesCommandTexts) {
  // Far longer than the other texts, to show that the translation cuts neither keys nor values.
  const std::string long_key(300, 'k');
  const std::string long_value(300000, 'v');
  const TranslationCase cases[] = {
      {"PUT k v", Message("putreq", KeyValue("k", "v"))},
      {"PUT k", Message("putreq", KeyOnly("k"))},
      {"GET k", Message("getreq", KeyOnly("k"))},
      {"DEL k", Message("delreq", KeyOnly("k"))},
      {"PUT k v w", Message("putreq", KeyValue("k", "v"))},
      {"put k v", Message("", KeyValue("k", "v"))},
      {"GET k v", Message("getreq", KeyValue("k", "v"))},
      {"get k", Message("", KeyOnly("k"))},
      {"Del k", Message("", KeyOnly("k"))},
      {"   PUT   k    v  ", Message("putreq", KeyValue("k", "v"))},
      {"PUT\tk v", Message("", KeyOnly("v"))},
      {"PUT k\tv", Message("putreq", KeyOnly("k\tv"))},
      {"GET k\r", Message("getreq", KeyOnly("k\r"))},
      {"PUT k v\r", Message("putreq", KeyValue("k", "v\r"))},
      {"PUT", Message("putreq", "<Message></Message>")},
      {"", Message("", "<Message></Message>")},
      {"exit", Message("", "<Message></Message>")},
      {"PUT <a&\"> </Key>", Message("putreq", KeyValue("<a&\">", "</Key>"))},
      {"PUT " + long_key + " " + long_value, Message("putreq", KeyValue(long_key, long_value))},
      {std::string("PUT k v\0w x", 11), Message("putreq", KeyValue("k", "v"))},
  };
  for (const TranslationCase& c : cases) {
    // Only the first 40 bytes are shown on failure, since one command holds over 300000.
    EXPECT_EQ(toXML(c.command), c.expected) << "command: " << c.command.substr(0, 40);
  }
}

struct RenderingCase {
  std::string response;
  std::string expected;
};

// A non-empty message wins even when a key is present. An empty Message element counts as no
// message, so the line falls back to key, space and value, here a single space.
TEST(BufferDumpTest, RendersResponses) {
  const std::string big_value(256 * 1024, 'v');
  const RenderingCase cases[] = {
      {Message("resp", "<Message>Success</Message>"), "Success"},
      {Message("resp", "<Message>Does not exist</Message>"), "Does not exist"},
      {Message("resp", "<Message>XML Error: Received unparseable message</Message>"),
       "XML Error: Received unparseable message"},
      {Message("resp", KeyValue("k", "v")), "k v"},
      {Message("resp", KeyOnly("k")), "k "},
      {Message("resp", "<Value>v</Value>"), " v"},
      {Message("resp", "<Message></Message>"), " "},
      {Message("resp", KeyOnly("k") + "<Message>m</Message>"), "m"},
      {Message("resp", KeyValue("k", big_value)), "k " + big_value},
      {"", " "},
      {"no message here", " "},
  };
  for (const RenderingCase& c : cases) {
    EXPECT_EQ(bufferDump(c.response), c.expected) << "response: " << c.response.substr(0, 80);
  }
}

// The text with a zero byte is built with its length, 4, because a plain literal would end at the
// zero. Its x lies behind the zero and does not count, so the line is blank; tabs and carriage
// returns are not spaces and make a line non-blank.
TEST(IsBlankCommandTest, OnlySpacesAreBlank) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},    {"   ", true}, {std::string(" \0 x", 4), true},
      {"\t", false}, {"\r", false}, {"  x ", false},
  };
  for (const auto& [command, blank] : cases) {
    EXPECT_EQ(isBlankCommand(command), blank) << "command: \"" << command << "\"";
  }
}

}  // namespace
}  // namespace kv
