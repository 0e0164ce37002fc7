// kvcli's commands: the words of one command (split by command_line.h, or given on kvcli's
// own command line) checked against the table of commands before anything is sent.
//
//   get KEY         the value stored under KEY
//   put KEY VALUE   stores VALUE under KEY
//   del KEY         removes KEY
//   stats           the text of the server's metrics endpoint (--metrics URL)
//   help            the commands
//   quit, exit      ends the session
// Command names are compared without regard to case (GET, Get and get are one command); keys
// and values are taken exactly as split.
#ifndef KV_CLIENT_KVCLI_COMMAND_H_
#define KV_CLIENT_KVCLI_COMMAND_H_

#include <span>
#include <string>
#include <string_view>

namespace kv::cli {

enum class Verb { kGet, kPut, kDel, kStats, kHelp, kQuit };

struct Command {
  Verb verb = Verb::kHelp;
  std::string key;    // get, put, del
  std::string value;  // put
};

struct ParsedCommand {
  bool ok = false;
  Command command;    // when ok
  std::string error;  // when not ok: what is wrong, naming the command and its form
};

// Checks `words` (the command's name first, then its arguments) against the table of
// commands: an unknown name, or a number of arguments other than the command's, is an error.
// REQUIRES: `words` is not empty. Pure function.
ParsedCommand ParseCommand(std::span<const std::string> words);

// One line for each command, its form and what it does, each line ending in a line feed.
std::string CommandHelp();

}  // namespace kv::cli

#endif  // KV_CLIENT_KVCLI_COMMAND_H_
