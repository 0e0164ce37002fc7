// Tests of kvcli's command table: names in any case, the number of arguments each command
// takes, and the errors for the rest.
#include "client/kvcli_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::cli {
namespace {

// One row of the accepting table. The key and value of a command that takes none are expected
// empty, as ParseCommand leaves those fields at their defaults.
struct AcceptedCase {
  std::vector<std::string> words;
  Verb verb;
  std::string key;
  std::string value;
};

TEST(ParseCommandTest, AcceptsEveryCommandInAnyCase) {
  // Upper-case rows check that only the command's name is folded: GET with K must keep the key K.
  // Empty words count as arguments, so PUT with k and "" has the two it needs.
  const AcceptedCase cases[] = {
      {{"get", "k"}, Verb::kGet, "k", ""},
      {{"GET", "K"}, Verb::kGet, "K", ""},
      {{"Get", "k"}, Verb::kGet, "k", ""},
      {{"put", "k", "hello world"}, Verb::kPut, "k", "hello world"},
      {{"PUT", "k", ""}, Verb::kPut, "k", ""},
      {{"del", "k"}, Verb::kDel, "k", ""},
      {{"dEl", ""}, Verb::kDel, "", ""},
      {{"stats"}, Verb::kStats, "", ""},
      {{"help"}, Verb::kHelp, "", ""},
      {{"QUIT"}, Verb::kQuit, "", ""},
      {{"exit"}, Verb::kQuit, "", ""},
  };
  for (const AcceptedCase& c : cases) {
    const ParsedCommand parsed = ParseCommand(c.words);
    // Stops the test at the first refused row, since the fields compared below are filled only
    // when ok is true.
    ASSERT_TRUE(parsed.ok) << c.words[0] << ": " << parsed.error;
    EXPECT_EQ(parsed.command.verb, c.verb) << c.words[0];
    EXPECT_EQ(parsed.command.key, c.key) << c.words[0];
    EXPECT_EQ(parsed.command.value, c.value) << c.words[0];
  }
}

struct RefusedCase {
  std::vector<std::string> words;
  // Matched anywhere in the message, so a row states just the wording it is about.
  std::string error;  // a part of the message
};

TEST(ParseCommandTest, RefusesUnknownCommandsAndWrongArgumentCounts) {
  // Names must match in full length, so neither ge nor getx passes for get. The 100-byte name is
  // cut to its first 40 bytes and "...". Counts leave out the name itself: GET a b is 3 words,
  // reported as "2 given" under the table's lower-case get.
  const RefusedCase cases[] = {
      {{"gte", "k"}, "unknown command 'gte'"},
      {{"getx", "k"}, "unknown command 'getx'"},
      {{"ge"}, "unknown command 'ge'"},
      {{""}, "unknown command ''"},
      {{std::string(100, 'z')}, "unknown command '" + std::string(40, 'z') + "...'"},
      {{"get"}, "for get: 0 given, the form is get KEY"},
      {{"GET", "a", "b"}, "for get: 2 given, the form is get KEY"},
      {{"put", "k"}, "for put: 1 given, the form is put KEY VALUE"},
      {{"put", "k", "hello", "world"}, "for put: 3 given"},
      {{"del"}, "the form is del KEY"},
      {{"stats", "x"}, "the form is stats"},
      {{"quit", "now"}, "the form is quit"},
  };
  for (const RefusedCase& c : cases) {
    const ParsedCommand parsed = ParseCommand(c.words);
    EXPECT_FALSE(parsed.ok) << c.words[0];
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << c.words[0] << ": " << parsed.error;
  }
}

}  // namespace
}  // namespace kv::cli
