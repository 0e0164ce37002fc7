// The table of kvcli's commands and the check of a command's words against it.
#include "client/kvcli_command.h"

#include <algorithm>
#include <cstddef>

namespace kv::cli {
namespace {

struct CommandEntry {
  std::string_view name;  // lower case
  Verb verb;
  std::size_t arguments;
  std::string_view form;     // shown in errors and in the help
  std::string_view summary;  // the help's line; empty: not listed on a line of its own
};

constexpr CommandEntry kCommands[] = {
    {"get", Verb::kGet, 1, "get KEY", "the value stored under KEY"},
    {"put", Verb::kPut, 2, "put KEY VALUE", "stores VALUE under KEY"},
    {"del", Verb::kDel, 1, "del KEY", "removes KEY"},
    {"stats", Verb::kStats, 0, "stats", "the server's metrics (needs --metrics URL)"},
    {"help", Verb::kHelp, 0, "help", "this list"},
    {"quit", Verb::kQuit, 0, "quit", "ends the session (so do exit and Ctrl-D)"},
    {"exit", Verb::kQuit, 0, "exit", ""},
};

bool EqualIgnoringCase(std::string_view word, std::string_view lower) {
  return std::ranges::equal(word, lower, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

// `word` as a person reads it in a message: quoted, and cut when it is long.
std::string Shown(std::string_view word) {
  constexpr std::size_t kShownBytes = 40;
  if (word.size() <= kShownBytes) return "'" + std::string(word) + "'";
  return "'" + std::string(word.substr(0, kShownBytes)) + "...'";
}

}  // namespace

ParsedCommand ParseCommand(std::span<const std::string> words) {
  ParsedCommand parsed;
  const std::string_view name = words.front();
  const auto entry = std::ranges::find_if(
      kCommands, [name](const CommandEntry& c) { return EqualIgnoringCase(name, c.name); });
  if (entry == std::end(kCommands)) {
    parsed.error = "unknown command " + Shown(name) + " (help lists the commands)";
    return parsed;
  }
  if (words.size() - 1 != entry->arguments) {
    parsed.error = "wrong number of arguments for " + std::string(entry->name) + ": " +
                   std::to_string(words.size() - 1) + " given, the form is " +
                   std::string(entry->form);
    return parsed;
  }
  parsed.ok = true;
  parsed.command.verb = entry->verb;
  if (entry->arguments >= 1) parsed.command.key = words[1];
  if (entry->arguments >= 2) parsed.command.value = words[2];
  return parsed;
}

std::string CommandHelp() {
  std::string help;
  for (const CommandEntry& entry : kCommands) {
    if (entry.summary.empty()) continue;
    std::string line = "  " + std::string(entry.form);
    line.resize(std::max<std::size_t>(line.size() + 2, 18), ' ');
    help += line + std::string(entry.summary) + "\n";
  }
  return help;
}

}  // namespace kv::cli
