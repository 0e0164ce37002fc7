// Server command line.
#include "server/options.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kv {
namespace {

constexpr long long kMaxIdleTimeoutMs = 2147483LL * 1000;

// A non-negative decimal number of seconds in milliseconds, rounded up: digits, optionally a
// point and more digits. Nothing else is taken (no sign, exponent or white space).
std::optional<int> ParseSeconds(std::string_view text) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto all_digits = [](std::string_view digits) {
    return digits.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (whole.empty() || !all_digits(whole) || !all_digits(fraction)) return std::nullopt;
  if (point != std::string_view::npos && fraction.empty()) return std::nullopt;

  long long ms = 0;
  for (const char digit : whole) {
    ms = ms * 10 + (digit - '0') * 1000;
    if (ms > kMaxIdleTimeoutMs) return std::nullopt;
  }
  long long scale = 100;
  bool beyond_ms = false;  // a non-zero digit past the milliseconds
  for (const char digit : fraction) {
    if (scale > 0) {
      ms += (digit - '0') * scale;
      scale /= 10;
    } else if (digit != '0') {
      beyond_ms = true;
    }
  }
  if (beyond_ms) ++ms;
  if (ms > kMaxIdleTimeoutMs) return std::nullopt;
  return static_cast<int>(ms);
}

enum class Option { kHelp, kVersion, kIdleTimeout, kBind, kDataDir, kQuiet, kSync, kWriteThrough };

struct OptionName {
  std::string_view name;
  Option option;
  bool takes_value;
};

constexpr OptionName kOptions[] = {
    {"--help", Option::kHelp, false},
    {"--version", Option::kVersion, false},
    {"--idle-timeout", Option::kIdleTimeout, true},
    {"--bind", Option::kBind, true},
    {"--data-dir", Option::kDataDir, true},
    {"--quiet", Option::kQuiet, false},
    {"--sync", Option::kSync, true},
    {"--write-through", Option::kWriteThrough, false},
};

CommandLine Bad(std::string error) {
  CommandLine result;
  result.action = CommandLine::Action::kBad;
  result.error = std::move(error);
  return result;
}

}  // namespace

CommandLine ParseCommandLine(std::span<const std::string_view> args) {
  CommandLine result;
  ServerOptions& options = result.options;
  bool help = false;
  bool version = false;
  bool options_ended = false;
  int positional = 0;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options_ended || !arg.starts_with("--")) {
      // As atoi reads it; atoi needs the terminating zero of a string.
      const std::string text(arg);
      switch (positional++) {
        case 0:
          options.port = std::atoi(text.c_str());
          break;
        case 1:
          options.sets = std::atoi(text.c_str());
          break;
        case 2:
          options.nway = std::atoi(text.c_str());
          break;
        case 3:
          options.threads = std::atoi(text.c_str());
          break;
        default:
          break;
      }
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }

    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    const OptionName* known = nullptr;
    for (const OptionName& candidate : kOptions) {
      if (candidate.name == name) known = &candidate;
    }
    if (!known) return Bad("unknown option " + std::string(name));

    std::string_view value;
    if (equals != std::string_view::npos) {
      if (!known->takes_value) return Bad(std::string(name) + " takes no value");
      value = arg.substr(equals + 1);
    } else if (known->takes_value) {
      if (i + 1 == args.size() || args[i + 1].starts_with("--")) {
        return Bad(std::string(name) + " needs a value");
      }
      value = args[++i];
    }

    switch (known->option) {
      case Option::kHelp:
        help = true;
        break;
      case Option::kVersion:
        version = true;
        break;
      case Option::kQuiet:
        options.quiet = true;
        break;
      case Option::kIdleTimeout: {
        const std::optional<int> ms = ParseSeconds(value);
        if (!ms) {
          return Bad("--idle-timeout needs a number of seconds from 0 to 2147483, not \"" +
                     std::string(value) + "\"");
        }
        options.idle_timeout_ms = *ms == 0 ? -1 : *ms;
        break;
      }
      case Option::kBind:
        if (::inet_pton(AF_INET, std::string(value).c_str(), &options.bind_address) != 1) {
          return Bad("--bind needs an IPv4 address such as 127.0.0.1, not \"" + std::string(value) +
                     "\"");
        }
        break;
      case Option::kSync: {
        const std::optional<SyncMode> mode = ParseSyncMode(value);
        if (!mode) {
          return Bad("--sync needs no, everysec or always, not \"" + std::string(value) + "\"");
        }
        options.sync = *mode;
        break;
      }
      case Option::kWriteThrough:
        options.write_through = true;
        break;
      case Option::kDataDir:
        if (value.empty()) return Bad("--data-dir needs a directory, not an empty name");
        options.data_dir = std::string(value);
        break;
    }
  }

  if (help) {
    result.action = CommandLine::Action::kHelp;
  } else if (version) {
    result.action = CommandLine::Action::kVersion;
  }
  return result;
}

}  // namespace kv
