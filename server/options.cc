// Server command line.
#include "server/options.h"

#include <arpa/inet.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/text.h"

namespace kv {
namespace {

// The limit is 2147483000, the largest whole number of seconds whose milliseconds still fit an int
// (2147483647), so the cast that ends ParseSeconds loses nothing.
constexpr long long kMaxIdleTimeoutMs = 2147483LL * 1000;

// A non-negative decimal number of seconds in milliseconds, rounded up: digits, optionally a
// point and more digits. Nothing else is taken (no sign, exponent or white space).
std::optional<int> ParseSeconds(std::string_view text) {
  // Without a point, `point` is npos, so `whole` takes the entire text and `fraction` stays empty.
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto all_digits = [](std::string_view digits) {
    return digits.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // An empty part passes all_digits, since it holds no wrong character. So `whole` is tested for
  // emptiness here, which refuses ".5", and the next line refuses "5.".
  if (whole.empty() || !all_digits(whole) || !all_digits(fraction)) return std::nullopt;
  if (point != std::string_view::npos && fraction.empty()) return std::nullopt;

  long long ms = 0;
  for (const char digit : whole) {
    // Each digit is weighted as milliseconds at once: "12" gives 1000, then 10000 + 2000 = 12000.
    // Testing the limit after every digit keeps a very long number from overflowing `ms`.
    ms = ms * 10 + (digit - '0') * 1000;
    if (ms > kMaxIdleTimeoutMs) return std::nullopt;
  }
  // `scale` runs 100, 10, 1, then 0, after which digits only decide the rounding. "1.2345" adds
  // 200, 30 and 4 to 1000, and the 5 rounds 1234 up to 1235.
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
  // Rounding up keeps a tiny positive time from becoming 0, which ParseCommandLine would turn into
  // "never": "0.0001" gives 1.
  if (beyond_ms) ++ms;
  // The fraction and the rounding can pass a limit that the whole seconds just met: "2147483.5" is
  // refused here.
  if (ms > kMaxIdleTimeoutMs) return std::nullopt;
  return static_cast<int>(ms);
}

// Unlike the lambda in ParseSeconds, this refuses empty text. ParseInt relies on that to call ""
// and a lone "-" not a number.
bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A decimal number of digits only, from `low` to `high`.
std::optional<int> ParseCount(std::string_view text, int low, int high) {
  const std::optional<int> value = ParseDecimal<int>(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

// A number of bytes: digits, then nothing or a binary unit (K or KiB, M or MiB, G or GiB, T or
// TiB); at least 1 and at most 2^64 - 1 bytes.
std::optional<std::uint64_t> ParseBytes(std::string_view text) {
  // When the text is all digits this is npos: `number` is then the whole text and `unit` is empty,
  // matching the first row of kUnits. "64MiB" splits into "64" and "MiB".
  const std::size_t digits = text.find_first_not_of("0123456789");
  const std::string_view number = text.substr(0, digits);
  const std::string_view unit = digits == std::string_view::npos ? "" : text.substr(digits);
  const std::optional<std::uint64_t> parsed = ParseDecimal<std::uint64_t>(number);
  if (!parsed) return std::nullopt;
  const std::uint64_t value = *parsed;
  struct Unit {
    std::string_view short_name, name;
    int shift;
  };
  constexpr Unit kUnits[] = {
      {"", "B", 0}, {"K", "KiB", 10}, {"M", "MiB", 20}, {"G", "GiB", 30}, {"T", "TiB", 40}};
  // Units match exactly and by case, so "k" or "KB" matches no row and ends in the nullopt after
  // the loop.
  for (const Unit& u : kUnits) {
    if (unit != u.short_name && unit != u.name) continue;
    // Comparing before shifting keeps high bits from being lost. For T the bound is 2^24 - 1:
    // "16777215T" is accepted, while "16777216T" would be 2^64 and is refused.
    if (value == 0 || value > (UINT64_MAX >> u.shift)) return std::nullopt;
    return value << u.shift;
  }
  return std::nullopt;
}

// "a.b.c.d:port": a dotted IPv4 address, a colon, and a port of digits from 0 to 65535.
std::optional<MetricsAddress> ParseMetricsAddress(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  MetricsAddress result;
  // inet_pton reads a null-terminated string, which a string_view does not promise, hence the
  // copy. It returns 1 only on success and stores the address in network byte order.
  if (::inet_pton(AF_INET, std::string(text.substr(0, colon)).c_str(), &result.address) != 1) {
    return std::nullopt;
  }
  const std::optional<int> port = ParseCount(text.substr(colon + 1), 0, 65535);
  if (!port) return std::nullopt;
  result.port = *port;
  return result;
}

// Keeps the two failures of ParseInt apart so that SetPositional can word its message for each.
enum class NumberError { kNotANumber, kOutOfRange };

// A decimal number that fits an int: an optional '-', then digits.
std::variant<int, NumberError> ParseInt(std::string_view text) {
  const bool negative = text.starts_with('-');
  const std::string_view digits = negative ? text.substr(1) : text;
  if (!AllDigits(digits)) return NumberError::kNotANumber;
  // The text is known to be digits by now, so a failure to parse means the number is too big even
  // for 64 bits and counts as out of range.
  const std::optional<std::uint64_t> magnitude = ParseDecimal<std::uint64_t>(digits);
  // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not. The
  // sign is applied in 64 bits below because negating 2^31 would overflow an int.
  const std::uint64_t most = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
  if (!magnitude || *magnitude > most) return NumberError::kOutOfRange;
  const auto value = static_cast<std::int64_t>(*magnitude);
  return static_cast<int>(negative ? -value : value);
}

// Links a row of kOptions to its case in ParseCommandLine; a new option needs an enumerator, a row
// and a case.
enum class Option {
  kHelp,
  kVersion,
  kIdleTimeout,
  kBind,
  kDataDir,
  kQuiet,
  kSync,
  kWriteThrough,
  kMaxConnections,
  kMaxMemory,
  kRehash,
  kMetrics,
  kAllow,
  kTlsCert,
  kTlsKey,
  kTlsCa,
};

// `name` includes the leading dashes and is compared whole, so abbreviations are unknown options.
// `takes_value` decides, before the switch runs, whether a value is required or refused.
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
    {"--max-connections", Option::kMaxConnections, true},
    {"--max-memory", Option::kMaxMemory, true},
    {"--rehash", Option::kRehash, false},
    {"--metrics", Option::kMetrics, true},
    {"--allow", Option::kAllow, true},
    {"--tls-cert", Option::kTlsCert, true},
    {"--tls-key", Option::kTlsKey, true},
    {"--tls-ca", Option::kTlsCa, true},
};

// The names of the positional arguments, in order.
constexpr std::string_view kPositional[] = {"port", "sets", "nway", "threads"};

// Builds a fresh result, so whatever options were read before the error are dropped in favour of
// the defaults.
CommandLine Bad(std::string error) {
  CommandLine result;
  result.action = CommandLine::Action::kBad;
  result.error = std::move(error);
  return result;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Sets the positional argument number `position` (0: the port) from `text`; the error, naming
// the argument, when `text` is not a number of its kind.
std::optional<std::string> SetPositional(ServerOptions& options, int position,
                                         std::string_view text) {
  // nullopt means "no error" here, so surplus arguments pass as if they had been stored. The check
  // also guards the index into kPositional below.
  if (position >= static_cast<int>(std::size(kPositional))) return std::nullopt;  // ignored
  const std::string_view name = kPositional[position];
  if (position == 0) {
    const std::optional<int> port = ParseCount(text, 0, 65535);
    if (!port) return "port must be a decimal number from 0 to 65535, not " + Quoted(text);
    options.port = *port;
    return std::nullopt;
  }
  const std::variant<int, NumberError> number = ParseInt(text);
  // get_if yields null when the variant holds the int, so std::get<int> after this block cannot
  // throw.
  if (const NumberError* error = std::get_if<NumberError>(&number)) {
    return std::string(name) +
           (*error == NumberError::kNotANumber ? " must be a decimal number, not "
                                               : " is out of range: ") +
           Quoted(text);
  }
  const int value = std::get<int>(number);
  switch (position) {
    case 1:
      options.sets = value;
      break;
    case 2:
      options.nway = value;
      break;
    // Only position 3, threads, gets here: 0 returned earlier and 4 or more was ignored at the
    // top.
    default:
      options.threads = value;
      break;
  }
  return std::nullopt;
}

}  // namespace

// Makes one pass that writes values straight into result.options, so a repeated option overwrites
// the earlier one. Help and version are only noted during the pass, which lets a bad argument
// after them still make the line bad.
CommandLine ParseCommandLine(std::span<const std::string_view> args) {
  CommandLine result;
  ServerOptions& options = result.options;
  bool help = false;
  bool version = false;
  bool options_ended = false;
  int positional = 0;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!options_ended && arg == "-h") {
      help = true;
      continue;
    }
    // A single dash does not make an option, so "-5" reaches ParseInt as a negative number, and
    // "-x" is reported as a bad positional argument.
    if (options_ended || !arg.starts_with("--")) {
      if (std::optional<std::string> error = SetPositional(options, positional++, arg)) {
        return Bad(std::move(*error));
      }
      continue;
    }
    // Must come after the positional test, so that a second "--" is positional, and before the
    // lookup, which has no row for it.
    if (arg == "--") {
      options_ended = true;
      continue;
    }

    // Only the first '=' splits, so a value may itself contain '='.
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    const OptionName* known = nullptr;
    for (const OptionName& candidate : kOptions) {
      if (candidate.name == name) known = &candidate;
    }
    if (!known) return Bad("unknown option " + std::string(name));

    std::string_view value;
    // "--bind=" counts as a value that is present but empty, which the option's own case then
    // judges. A flag refuses even an empty one, as in "--quiet=".
    if (equals != std::string_view::npos) {
      if (!known->takes_value) return Bad(std::string(name) + " takes no value");
      value = arg.substr(equals + 1);
    } else if (known->takes_value) {
      // The bounds test comes first so that args[i + 1] is read only when it exists. Only "--"
      // marks the next argument as an option: "--data-dir -h" names a directory "-h", while a
      // value beginning with "--" has to be written after '='.
      if (i + 1 == args.size() || args[i + 1].starts_with("--")) {
        return Bad(std::string(name) + " needs a value");
      }
      // Advancing `i` keeps the loop from reading the value again as an argument of its own.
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
        // Zero on the command line means never, which ServerOptions stores as a negative number.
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
        // Set even when the name equals the default, because the entry point demands that a
        // directory given here exists.
        options.data_dir_given = true;
        break;
      case Option::kMaxConnections: {
        const std::optional<int> count = ParseCount(value, 1, kMostConnections);
        if (!count) {
          return Bad("--max-connections needs a number from 1 to " +
                     std::to_string(kMostConnections) + ", not " + Quoted(value));
        }
        options.max_connections = *count;
        break;
      }
      case Option::kMaxMemory: {
        const std::optional<std::uint64_t> bytes = ParseBytes(value);
        if (!bytes) {
          return Bad(
              "--max-memory needs a number of bytes from 1, with K, M, G or T for KiB, "
              "MiB, GiB or TiB, not " +
              Quoted(value));
        }
        options.max_memory = *bytes;
        break;
      }
      case Option::kRehash:
        options.rehash = true;
        break;
      case Option::kMetrics: {
        const std::optional<MetricsAddress> address = ParseMetricsAddress(value);
        if (!address) {
          return Bad("--metrics needs an IPv4 address and a port such as 127.0.0.1:9100, not " +
                     Quoted(value));
        }
        options.metrics = *address;
        break;
      }
      case Option::kAllow: {
        std::string why;
        std::optional<AllowList> allow = AllowList::Parse(value, &why);
        if (!allow) return Bad("--allow needs IPv4 ranges such as 10.0.0.0/8,192.168.1.5: " + why);
        // Replaces the whole list: ranges from an earlier --allow are not merged in.
        options.allow = std::move(*allow);
        break;
      }
      case Option::kTlsCert:
      case Option::kTlsKey:
      case Option::kTlsCa:
        // An empty string in these three fields means "not given", so an empty name has to be
        // refused here or the checks after the loop would take the option as absent.
        if (value.empty()) return Bad(std::string(name) + " needs a file, not an empty name");
        (known->option == Option::kTlsCert  ? options.tls_certificate
         : known->option == Option::kTlsKey ? options.tls_key
                                            : options.tls_client_ca) = std::string(value);
        break;
    }
  }
  // Checked after the loop because the options may come in either order. The comparison is true
  // when exactly one of the two is set.
  if (options.tls_certificate.empty() != options.tls_key.empty()) {
    return Bad("--tls-cert and --tls-key go together");
  }
  // Testing the certificate alone is enough, since the check above has made sure the key is set or
  // missing along with it.
  if (!options.tls_client_ca.empty() && options.tls_certificate.empty()) {
    return Bad("--tls-ca needs --tls-cert and --tls-key");
  }

  // Reached only when nothing was bad, so "--help --tls-cert x" reports the missing key instead of
  // the help. With neither flag the action keeps its default, kServe.
  if (help) {
    result.action = CommandLine::Action::kHelp;
  } else if (version) {
    result.action = CommandLine::Action::kVersion;
  }
  return result;
}

}  // namespace kv
