// Entry point of kvcli, the store's command-line client for people and scripts:
//
//   kvcli [-h HOST] [-p PORT] [--servers LIST] [--metrics URL] [--pipe]
//         [--tls] [--tls-ca FILE] [--tls-cert FILE --tls-key FILE] [COMMAND ARGS...]
//
// Three ways to run it:
//   - with a command (`kvcli get apple`): runs it once and exits; its words are taken as the
//     shell gave them, without splitting them again;
//   - with --pipe: one command a line from standard input, each line split as
//     command_line.h describes, each answer one line on standard output, until the end of
//     the input or quit;
//   - otherwise interactive: a prompt that names the server, line editing and history
//     (kvcli_editor.h), help, quit or exit or Ctrl-D to leave.
// The commands are those of kvcli_command.h. An answer to get, put or del is one line: the value of
// a get that found its key, else the library's text of the status ("Success", "Does not exist",
// "Oversized key", ...; what the message format cannot carry is refused before it is sent, as the
// library refuses it). A command that is unknown or has the wrong number of arguments is answered
// locally, and nothing is sent.
//
// Exit status, for a command given on the command line: 0 for Success or a value found (the
// value on standard output followed by a line feed), 1 for "Does not exist" (on standard
// output), 2 for a usage error (a bad command line, an unknown command, a wrong number of
// arguments, stats without --metrics), 3 for any other answer, a key or value refused
// locally, or a network failure; the messages of 2 and 3 go to standard error. With --pipe,
// every outcome goes to standard output and the status is the highest of its lines' (a
// blank line counts for nothing). Interactive mode ends with 0.
//
// All servers are reached through one ShardedClient: with -h and -p it holds that one
// server. It connects when a command first needs a server, and again at the command after a
// network error. With any of the TLS options (client/tls_options.h) every connection speaks
// TLS and each server's certificate must name its host as given; the files are loaded before
// anything else, and one that cannot be is a usage error (status 2, in every mode).
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/command_line.h"
#include "client/kvcli_command.h"
#include "client/kvcli_editor.h"
#include "client/kvcli_metrics.h"
#include "client/kvclient.h"
#include "client/line_reader.h"
#include "client/server_list.h"
#include "client/tls_options.h"

namespace {

using kv::cli::Command;
using kv::cli::Verb;
using kv::client::ParsePort;
using kv::client::Result;
using kv::client::Status;

constexpr std::string_view kUsageLines =
    "usage: kvcli [-h HOST] [-p PORT] [--servers LIST] [--metrics URL] [--pipe]\n"
    "             [--tls] [--tls-ca FILE] [--tls-cert FILE --tls-key FILE]\n"
    "             [COMMAND ARGS...]\n"
    "       kvcli --help | --version\n";

constexpr std::string_view kOptionsHelp =
    "A client of the store for people and scripts. With a command, runs it and exits;\n"
    "with --pipe, runs one command a line from standard input; otherwise interactive.\n"
    "  -h HOST         the server's IPv4 address or host name (default 127.0.0.1)\n"
    "  -p PORT         the server's port (default 8080)\n"
    "  --servers LIST  several servers, HOST:PORT,HOST:PORT,...: each key goes to the one\n"
    "                  that placement gives it (instead of -h and -p)\n"
    "  --metrics URL   the server's metrics endpoint, read by stats\n"
    "                  (e.g. http://127.0.0.1:9100/metrics)\n"
    "  --pipe          read the commands from standard input, one a line\n"
    "  --tls           speak TLS, trusting the system's authorities; each server's\n"
    "                  certificate must name its host as given\n"
    "  --tls-ca FILE   trust the servers this authority (PEM) signed; implies --tls\n"
    "  --tls-cert FILE --tls-key FILE\n"
    "                  present this certificate and its key (PEM) when a server asks for\n"
    "                  one; both or neither; implies --tls\n"
    "  --help          this text\n"
    "  --version       the version\n"
    "Commands (the name in any case):\n";

constexpr std::string_view kQuotingHelp =
    "In --pipe and interactive lines, quote a word that holds spaces: \"hello world\" or\n"
    "'hello world'. In double quotes \\\" \\\\ \\n \\r \\t and \\xHH are escapes; outside\n"
    "quotes a backslash takes the next byte as it is.\n";

constexpr std::string_view kExitHelp =
    "Exit status of a command: 0 Success or a value found, 1 \"Does not exist\", 2 a usage\n"
    "error, 3 another answer or a network failure. With --pipe: the highest of its lines.\n"
    "A TLS file that cannot be loaded is a usage error, before anything is sent.\n";

constexpr std::string_view kVersion = "kvcli (kvstore) 1.0\n";

// The library's refusal of what the message format cannot carry, said in full.
constexpr std::string_view kUnsendableReason =
    "the key or value holds bytes the message format cannot carry (a zero byte, or a marker "
    "such as \"</Key>\" that would cut it)";

// Ordered from best to worst: a --pipe run exits with the worst of its lines.
enum class Outcome : int { kOk = 0, kNotFound = 1, kUsage = 2, kFailure = 3 };

struct Answer {
  Outcome outcome = Outcome::kOk;
  std::string text;   // shown as it is, with a line feed added when it does not end in one
  bool quit = false;  // the session ends, and nothing is shown
};

Answer Usage(std::string text) { return {Outcome::kUsage, std::move(text), false}; }

struct Settings {
  enum class Action { kRun, kHelp, kVersion, kInvalid };
  Action action = Action::kRun;
  std::string error;  // kInvalid: what is wrong
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;
  std::vector<kv::client::Server> servers;  // from --servers, else host and port alone
  std::optional<std::string> metrics_url;
  kv::client::TlsOptions tls;
  bool pipe = false;
  std::vector<std::string> command;  // empty: --pipe or interactive
};

Settings WithAction(Settings::Action action, std::string error = {}) {
  Settings settings;
  settings.action = action;
  settings.error = std::move(error);
  return settings;
}

Settings Invalid(std::string error) {
  return WithAction(Settings::Action::kInvalid, std::move(error));
}

// Options come first; the first word that is not one, or every word after "--", begins the
// command, so that a key may start with '-'.
Settings ReadCommandLine(std::span<char* const> args) {
  Settings settings;
  bool host_or_port = false;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    if (flag == "--") {
      ++i;
      break;
    }
    if (!flag.starts_with('-') || flag == "-") break;
    if (flag == "--help") return WithAction(Settings::Action::kHelp);
    if (flag == "--version") return WithAction(Settings::Action::kVersion);
    if (flag == "--pipe") {
      settings.pipe = true;
      continue;
    }
    if (kv::client::IsTlsOption(flag)) {
      std::string_view file;
      if (kv::client::TlsOptionTakesFile(flag)) {
        if (i + 1 == args.size()) return Invalid(std::string(flag) + " needs a file");
        file = args[++i];
      }
      std::string error;
      if (!kv::client::SetTlsOption(flag, file, settings.tls, error)) return Invalid(error);
      continue;
    }
    if (flag != "-h" && flag != "-p" && flag != "--servers" && flag != "--metrics") {
      return Invalid("unknown option " + std::string(flag));
    }
    if (i + 1 == args.size()) return Invalid(std::string(flag) + " needs a value");
    const std::string_view value = args[++i];
    if (flag == "-h") {
      if (value.empty()) return Invalid("-h needs a host");
      settings.host = value;
      host_or_port = true;
    } else if (flag == "-p") {
      const std::optional<std::uint16_t> port = ParsePort(value);
      if (!port) return Invalid("-p " + std::string(value) + ": expected a port, 1 to 65535");
      settings.port = *port;
      host_or_port = true;
    } else if (flag == "--servers") {
      std::string error;
      std::optional<std::vector<kv::client::Server>> servers =
          kv::client::ParseServerList(value, error);
      if (!servers) return Invalid("--servers " + error);
      settings.servers = std::move(*servers);
    } else {
      settings.metrics_url = value;
    }
  }
  settings.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

  if (!settings.servers.empty() && host_or_port) {
    return Invalid("--servers names every server: leave out -h and -p");
  }
  if (settings.pipe && !settings.command.empty()) {
    return Invalid("--pipe reads the commands from standard input: give none after it");
  }
  if (settings.servers.empty()) settings.servers.push_back({settings.host, settings.port});
  return settings;
}

// Writes `text` to `out`, with a line feed when it does not end in one, and flushes it so
// that a script reading the answers sees each as it comes.
void Show(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  if (!text.ends_with('\n')) std::fputc('\n', out);
  std::fflush(out);
}

// Writes "kvcli: " and `text` to standard error, in one write.
void Complain(std::string_view text) { Show(stderr, "kvcli: " + std::string(text)); }

// The servers asked and the metrics endpoint read; runs one checked command at a time. Not
// thread-safe.
class Session {
 public:
  Session(std::vector<kv::client::Server> servers, std::optional<std::string> metrics_url,
          std::shared_ptr<const kv::TlsContext> tls)
      : store_(std::move(servers), {.tls = std::move(tls)}), metrics_url_(std::move(metrics_url)) {}

  // The servers' names, as the prompt shows them: "127.0.0.1:8080".
  std::string Name() const {
    std::string name;
    for (const kv::client::Server& server : store_.servers()) {
      if (!name.empty()) name += ',';
      name += server.name();
    }
    return name;
  }

  Answer Run(const Command& command) {
    switch (command.verb) {
      case Verb::kGet:
        return FromResult(store_.Get(command.key), true);
      case Verb::kPut:
        return FromResult(store_.Put(command.key, command.value), false);
      case Verb::kDel:
        return FromResult(store_.Del(command.key), false);
      case Verb::kStats:
        return Stats();
      case Verb::kHelp:
        return {Outcome::kOk, kv::cli::CommandHelp() + std::string(kQuotingHelp), false};
      case Verb::kQuit:
        return {Outcome::kOk, {}, true};
    }
    return {};
  }

 private:
  static Answer FromResult(Result result, bool is_get) {
    switch (result.status) {
      case Status::kSuccess:
        return {Outcome::kOk,
                is_get ? std::move(result.value) : std::string(StatusText(result.status)), false};
      case Status::kDoesNotExist:
        return {Outcome::kNotFound, std::string(StatusText(result.status)), false};
      case Status::kUnsendable:
        return {Outcome::kFailure,
                std::string(StatusText(result.status)) + ": " + std::string(kUnsendableReason),
                false};
      case Status::kNetworkError:
      case Status::kUnexpectedAnswer:
        return {Outcome::kFailure, std::string(StatusText(result.status)) + ": " + result.detail,
                false};
      default:
        return {Outcome::kFailure, std::string(StatusText(result.status)), false};
    }
  }

  Answer Stats() const {
    if (!metrics_url_) {
      return Usage("stats reads the server's metrics endpoint: start kvcli with --metrics URL");
    }
    kv::cli::MetricsText metrics = kv::cli::FetchMetrics(*metrics_url_);
    if (!metrics.ok) return {Outcome::kFailure, std::move(metrics.error), false};
    return {Outcome::kOk, std::move(metrics.text), false};
  }

  kv::client::ShardedClient store_;
  const std::optional<std::string> metrics_url_;
};

// Splits, checks and runs one typed or piped line; nothing for a blank line.
std::optional<Answer> RunLine(Session& session, std::string_view line) {
  const kv::cli::SplitLine split = kv::cli::SplitCommandLine(line);
  if (split.status != kv::cli::SplitStatus::kOk) {
    return Usage(std::string(kv::cli::SplitErrorText(split.status)));
  }
  if (split.words.empty()) return std::nullopt;
  const kv::cli::ParsedCommand parsed = kv::cli::ParseCommand(split.words);
  if (!parsed.ok) return Usage(parsed.error);
  return session.Run(parsed.command);
}

// Shows the answer to a piped or typed line on standard output, a usage error marked as one.
void ShowLineAnswer(const Answer& answer) {
  Show(stdout, answer.outcome == Outcome::kUsage ? "error: " + answer.text : answer.text);
}

int RunOnce(Session& session, std::span<const std::string> words) {
  const kv::cli::ParsedCommand parsed = kv::cli::ParseCommand(words);
  if (!parsed.ok) {
    Complain(parsed.error);
    return static_cast<int>(Outcome::kUsage);
  }
  const Answer answer = session.Run(parsed.command);
  if (answer.quit) return static_cast<int>(Outcome::kOk);
  if (answer.outcome == Outcome::kOk || answer.outcome == Outcome::kNotFound) {
    Show(stdout, answer.text);
  } else {
    Complain(answer.text);
  }
  return static_cast<int>(answer.outcome);
}

int RunPipe(Session& session) {
  kv::LineReader input(STDIN_FILENO);
  Outcome worst = Outcome::kOk;
  std::string line;
  kv::LineReader::Result read;
  while ((read = input.Next(line)) == kv::LineReader::Result::kLine) {
    const std::optional<Answer> answer = RunLine(session, line);
    if (!answer) continue;
    if (answer->quit) break;
    ShowLineAnswer(*answer);
    worst = std::max(worst, answer->outcome);
  }
  if (read == kv::LineReader::Result::kError) {
    Complain("could not read standard input: " + std::string(std::strerror(input.error())));
    worst = Outcome::kFailure;
  }
  return static_cast<int>(worst);
}

int RunInteractive(Session& session, const char* program) {
  kv::cli::LineEditor editor(program, session.Name() + "> ");
  while (const std::optional<std::string> line = editor.ReadLine()) {
    const std::optional<Answer> answer = RunLine(session, *line);
    if (!answer) continue;
    // Lines that failed are kept too, so that a typo can be called back and mended.
    editor.Remember(*line);
    if (answer->quit) break;
    ShowLineAnswer(*answer);
  }
  return static_cast<int>(Outcome::kOk);
}

}  // namespace

int main(int argc, char** argv) {
  // The line editor works in characters of the terminal's encoding, not bytes.
  std::setlocale(LC_CTYPE, "");
  const Settings settings = ReadCommandLine(std::span<char* const>(argv + 1, argv + argc));
  switch (settings.action) {
    case Settings::Action::kHelp:
      Show(stdout, std::string(kUsageLines) + std::string(kOptionsHelp) + kv::cli::CommandHelp() +
                       std::string(kQuotingHelp) + std::string(kExitHelp));
      return static_cast<int>(Outcome::kOk);
    case Settings::Action::kVersion:
      Show(stdout, kVersion);
      return static_cast<int>(Outcome::kOk);
    case Settings::Action::kInvalid:
      Complain(settings.error);
      std::fwrite(kUsageLines.data(), 1, kUsageLines.size(), stderr);
      return static_cast<int>(Outcome::kUsage);
    case Settings::Action::kRun:
      break;
  }
  std::string tls_error;
  std::optional<std::shared_ptr<const kv::TlsContext>> tls =
      kv::client::MakeTlsContext(settings.tls, tls_error);
  if (!tls) {
    Complain(tls_error);
    return static_cast<int>(Outcome::kUsage);
  }
  Session session(settings.servers, settings.metrics_url, std::move(*tls));
  if (!settings.command.empty()) return RunOnce(session, settings.command);
  if (settings.pipe) return RunPipe(session);
  return RunInteractive(session, argc > 0 ? argv[0] : "kvcli");
}
