// Tests of the server's command line: one table of command lines and what each gives.
#include "server/options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {
namespace {

using Action = CommandLine::Action;

// What a command line should give; fields left empty are the defaults.
struct Expected {
  // Cases set fields by designated initializer, so whatever a case leaves out takes its value from
  // here. "no arguments" expects exactly these values, so they have to agree with what
  // ParseCommandLine gives for an empty command line, and a changed server default has to be
  // changed here too. Designated initializers must also follow the order of declaration: {.port =
  // 9000, .sets = 2} is no longer valid C++ if `sets` is moved above `port`.
  Action action = Action::kServe;
  int port = 8080;
  int sets = 4;
  // The table gives this field -2147483648, the lowest int. The literal 2147483648 has a wider
  // type than int, but its negation is a constant that fits, so the braces accept it without a
  // narrowing error.
  int nway = 8;
  long long threads = 4;
  // Milliseconds, while --idle-timeout is given in seconds: "0.25" gives 250. "0.0001" is a tenth
  // of a millisecond and rounds up to 1, which keeps it apart from zero; zero itself is expected
  // as -1, for never. The largest accepted value, 2147483 seconds, gives 2147483000, which still
  // fits a 32-bit int, whose maximum is 2147483647.
  int idle_timeout_ms = 30000;
  // Compared with the text AddressText makes from the parsed address, so it has to be in plain
  // dotted form, without leading zeros.
  std::string_view bind = "0.0.0.0";
  std::string_view data_dir = "ServerData";
  // Kept apart from `data_dir` because the directory alone can't tell the two situations apart:
  // --data-dir ServerData leaves the default name in place but must still set this flag.
  bool data_dir_given = false;
  bool quiet = false;
  SyncMode sync = SyncMode::kEverySecond;
  bool write_through = false;
  // In the case that gives 1 and then 100000, the last value is the one expected here. The first
  // is still tested, because a refusal of 1 would turn the whole command line into kBad.
  int max_connections = 199;
  // Empty when no limit was given. Units are powers of 1024, so 2T is 2 * 2^40. The largest whole
  // number of TiB that fits is 16777215, or 2^24 - 1, giving 2^64 - 2^40; 16777216T would be 2^64
  // exactly and is refused. The cases shift a std::uint64_t because shifting a 32-bit int by 40
  // bits is undefined.
  std::optional<std::uint64_t> max_memory = {};
  bool rehash = false;
  // One text for both parts, put together from the parsed address and port before it is compared.
  // An empty text can stand for none because a real value holds at least the colon.
  std::string_view metrics = {};  // "address:port", empty for none
  std::size_t allow_ranges = 0;   // ranges of --allow; 0: every address
  std::string_view tls_certificate = {}, tls_key = {}, tls_client_ca = {};
  // A view, so the characters must outlive the table. String literals do; the texts built at run
  // time are kept in the static deques of MetricsRefused and MaxMemoryRefused.
  std::string_view error = {};  // for kBad: the whole text
};

// One row of the table. It owns only the vector of arguments; the name, the arguments and the
// expected texts are views of characters stored elsewhere, so copying a row leaves them pointing
// at the same characters.
struct Case {
  std::string_view name;
  // Passed to ParseCommandLine as they stand, without a program name in front: the first
  // positional entry is already the port. An entry of "" is an empty argument, which is refused as
  // a port, while an empty vector is a command line without arguments and gives the defaults.
  std::vector<std::string_view> args;
  Expected expected;
};

// Turns a parsed address back into dotted text, so that a case can state it the way a user types
// it. inet_ntop reads the address in network byte order, the order an in_addr holds.
std::string AddressText(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// A command line whose --metrics value `value` is refused.
Expected MetricsRefused(std::string_view value) {
  // A deque's push_back leaves references to the elements already there valid. A vector would move
  // its strings as it grows, and a short string keeps its characters inside the object, so earlier
  // views would dangle. The deque is complete before the table that calls this function is, and
  // statics are destroyed in reverse order, so the texts also outlast the table.
  static std::deque<std::string> errors;  // stay where they are: the cases view them
  // The whole message, as the test compares it in full. The value is quoted unchanged: for ":9100"
  // the text ends in not ":9100", with the quotes around the value.
  errors.push_back("--metrics needs an IPv4 address and a port such as 127.0.0.1:9100, not \"" +
                   std::string(value) + "\"");
  // back() is the string just added, so the push has to come first. The view made from it refers
  // to the element in the deque and not to a temporary.
  return {.action = Action::kBad, .error = errors.back()};
}

// A command line whose --max-memory value `value` is refused.
Expected MaxMemoryRefused(std::string_view value) {
  // A deque of its own, separate from the one in MetricsRefused, with the same need for elements
  // that stay in place.
  static std::deque<std::string> errors;  // stay where they are: the cases view them
  // The text names the units the parser is to accept, in capitals only: "1g" and "1P" are refused
  // with this message, and so are "1.5G", a unit without a number, and zero.
  errors.push_back(
      "--max-memory needs a number of bytes from 1, with K, M, G or T for KiB, MiB, "
      "GiB or TiB, not \"" +
      std::string(value) + "\"");
  return {.action = Action::kBad, .error = errors.back()};
}

const std::vector<Case>& Cases() {
  // Built once, on the first call, which also runs the two Refused helpers for their rows. The
  // rows are copied out of the initializer list into the vector; their views survive that, since
  // they refer to literals and to the deques.
  static const std::vector<Case> cases = {
      // Positional arguments: decimal numbers; the entry point checks their ranges.
      {"no arguments", {}, {}},
      {"port only", {"9000"}, {.port = 9000}},
      {"all four", {"9000", "2", "3", "5"}, {.port = 9000, .sets = 2, .nway = 3, .threads = 5}},
      {"a fifth is ignored unread",
       {"9000", "2", "3", "5", "x7"},
       {.port = 9000, .sets = 2, .nway = 3, .threads = 5}},
      {"port 0", {"0"}, {.port = 0}},
      {"the highest port", {"65535"}, {.port = 65535}},
      {"leading zeros", {"008080", "0004"}, {.port = 8080, .sets = 4}},
      {"a negative number is positional", {"9000", "-3"}, {.port = 9000, .sets = -3}},
      {"negative geometry and threads",
       {"9000", "-1", "-2147483648", "-5"},
       {.port = 9000, .sets = -1, .nway = -2147483648, .threads = -5}},
      {"the largest int", {"9000", "2147483647"}, {.port = 9000, .sets = 2147483647}},
      {"threads beyond the pool's bound are the entry point's to refuse",
       {"9000", "4", "8", "5000"},
       {.port = 9000, .threads = 5000}},

      // Options anywhere, both ways of giving a value.
      {"options between positional arguments",
       {"--quiet", "9000", "--bind", "127.0.0.1", "2", "--data-dir=/tmp/d", "3"},
       {.port = 9000,
        .sets = 2,
        .nway = 3,
        .bind = "127.0.0.1",
        .data_dir = "/tmp/d",
        .data_dir_given = true,
        .quiet = true}},
      {"idle timeout in whole seconds", {"--idle-timeout", "1"}, {.idle_timeout_ms = 1000}},
      {"idle timeout after '='", {"--idle-timeout=45"}, {.idle_timeout_ms = 45000}},
      {"idle timeout 0 is never", {"--idle-timeout", "0"}, {.idle_timeout_ms = -1}},
      {"idle timeout 0.000 is never", {"--idle-timeout=0.000"}, {.idle_timeout_ms = -1}},
      {"idle timeout with a fraction", {"--idle-timeout", "0.25"}, {.idle_timeout_ms = 250}},
      {"idle timeout below a millisecond rounds up",
       {"--idle-timeout=0.0001"},
       {.idle_timeout_ms = 1}},
      {"idle timeout at its bound", {"--idle-timeout", "2147483"}, {.idle_timeout_ms = 2147483000}},
      {"the last of a repeated option counts",
       {"--bind", "10.0.0.1", "--bind=127.0.0.2"},
       {.bind = "127.0.0.2"}},
      {"a data directory named like an option after '='",
       {"--data-dir=--x"},
       {.data_dir = "--x", .data_dir_given = true}},
      {"the default data directory named", {"--data-dir", "ServerData"}, {.data_dir_given = true}},
      {"sync never", {"--sync", "no"}, {.sync = SyncMode::kNo}},
      {"sync always after '='", {"--sync=always"}, {.sync = SyncMode::kAlways}},
      {"sync every second", {"--sync=everysec"}, {.sync = SyncMode::kEverySecond}},
      {"write through", {"--write-through"}, {.write_through = true}},
      {"after '--', -h is a positional argument",
       {"--", "5", "-h"},
       {.action = Action::kBad, .error = "sets must be a decimal number, not \"-h\""}},
      {"'--' then numbers", {"--quiet", "--", "5", "-3"}, {.port = 5, .sets = -3, .quiet = true}},
      {"max connections", {"--max-connections", "3"}, {.max_connections = 3}},
      {"max connections at its bounds after '='",
       {"--max-connections=1", "--max-connections=100000"},
       {.max_connections = 100000}},
      {"max memory in bytes", {"--max-memory", "1"}, {.max_memory = 1}},
      {"max memory in each unit, the last counts",
       {"--max-memory=3K", "--max-memory=3KiB", "--max-memory=5M", "--max-memory=5MiB",
        "--max-memory=7G", "--max-memory=7GiB", "--max-memory=2T"},
       {.max_memory = std::uint64_t{2} << 40}},
      {"max memory with B", {"--max-memory=4096B"}, {.max_memory = 4096}},
      {"max memory at 2^64 - 1", {"--max-memory=18446744073709551615"}, {.max_memory = UINT64_MAX}},
      {"max memory of 2^24 TiB - 1",
       {"--max-memory=16777215T"},
       {.max_memory = std::uint64_t{16777215} << 40}},
      {"rehash", {"9000", "2", "--rehash"}, {.port = 9000, .sets = 2, .rehash = true}},
      {"metrics", {"--metrics", "127.0.0.1:9100"}, {.metrics = "127.0.0.1:9100"}},
      {"metrics on port 0 after '=', the last counts",
       {"--metrics=10.0.0.1:80", "--metrics=0.0.0.0:0"},
       {.metrics = "0.0.0.0:0"}},
      {"metrics on the highest port",
       {"--metrics=127.0.0.1:65535"},
       {.metrics = "127.0.0.1:65535"}},
      {"allow", {"--allow", "10.0.0.0/8,192.168.1.5"}, {.allow_ranges = 2}},
      {"allow after '=', the last counts",
       {"--allow=10.0.0.0/8", "--allow=0.0.0.0/0"},
       {.allow_ranges = 1}},
      {"tls",
       {"--tls-cert", "s.pem", "--tls-key=s.key"},
       {.tls_certificate = "s.pem", .tls_key = "s.key"}},
      {"tls with client certificates",
       {"--tls-ca=ca.pem", "--tls-key=s.key", "--tls-cert=s.pem"},
       {.tls_certificate = "s.pem", .tls_key = "s.key", .tls_client_ca = "ca.pem"}},

      // Help and version win over serving, help over version.
      {"help", {"--help"}, {.action = Action::kHelp}},
      {"help among other arguments", {"9000", "--quiet", "--help"}, {.action = Action::kHelp}},
      {"version", {"--version"}, {.action = Action::kVersion}},
      {"help before version", {"--version", "--help"}, {.action = Action::kHelp}},
      {"-h is help", {"-h"}, {.action = Action::kHelp}},
      {"-h among other arguments", {"9000", "-h", "--quiet"}, {.action = Action::kHelp}},

      // Bad command lines: the first bad argument is named.
      {"port with trailing text",
       {"4x"},
       {.action = Action::kBad,
        .error = "port must be a decimal number from 0 to 65535, not \"4x\""}},
      {"negative port",
       {"-1"},
       {.action = Action::kBad,
        .error = "port must be a decimal number from 0 to 65535, not \"-1\""}},
      {"port not a number",
       {"abc"},
       {.action = Action::kBad,
        .error = "port must be a decimal number from 0 to 65535, not \"abc\""}},
      {"port beyond 65535",
       {"65536"},
       {.action = Action::kBad,
        .error = "port must be a decimal number from 0 to 65535, not \"65536\""}},
      {"port far beyond an int",
       {"99999999999999999999"},
       {.action = Action::kBad,
        .error = "port must be a decimal number from 0 to 65535, not \"99999999999999999999\""}},
      {"empty port",
       {""},
       {.action = Action::kBad,
        .error = "port must be a decimal number from 0 to 65535, not \"\""}},
      {"port with a sign",
       {"+80"},
       {.action = Action::kBad,
        .error = "port must be a decimal number from 0 to 65535, not \"+80\""}},
      {"port with white space",
       {" 80"},
       {.action = Action::kBad,
        .error = "port must be a decimal number from 0 to 65535, not \" 80\""}},
      {"a single dash",
       {"-"},
       {.action = Action::kBad,
        .error = "port must be a decimal number from 0 to 65535, not \"-\""}},
      {"sets with trailing text",
       {"9000", "2abc"},
       {.action = Action::kBad, .error = "sets must be a decimal number, not \"2abc\""}},
      {"nway not a number",
       {"9000", "4", "x"},
       {.action = Action::kBad, .error = "nway must be a decimal number, not \"x\""}},
      {"threads a dash alone",
       {"9000", "4", "8", "-"},
       {.action = Action::kBad, .error = "threads must be a decimal number, not \"-\""}},
      {"threads with a decimal point",
       {"9000", "4", "8", "2.5"},
       {.action = Action::kBad, .error = "threads must be a decimal number, not \"2.5\""}},
      {"sets beyond an int",
       {"9000", "2147483648"},
       {.action = Action::kBad, .error = "sets is out of range: \"2147483648\""}},
      {"nway below an int",
       {"9000", "4", "-2147483649"},
       {.action = Action::kBad, .error = "nway is out of range: \"-2147483649\""}},
      {"threads far beyond an int",
       {"9000", "4", "8", "99999999999"},
       {.action = Action::kBad, .error = "threads is out of range: \"99999999999\""}},
      {"a bad positional argument wins over help",
       {"--help", "4x"},
       {.action = Action::kBad,
        .error = "port must be a decimal number from 0 to 65535, not \"4x\""}},
      {"-h combined with more letters is not help",
       {"-hv"},
       {.action = Action::kBad,
        .error = "port must be a decimal number from 0 to 65535, not \"-hv\""}},
      {"max connections 0",
       {"--max-connections", "0"},
       {.action = Action::kBad,
        .error = "--max-connections needs a number from 1 to 100000, not \"0\""}},
      {"max connections beyond its bound",
       {"--max-connections=100001"},
       {.action = Action::kBad,
        .error = "--max-connections needs a number from 1 to 100000, not \"100001\""}},
      {"max connections not a number",
       {"--max-connections=3x"},
       {.action = Action::kBad,
        .error = "--max-connections needs a number from 1 to 100000, not \"3x\""}},
      {"max connections negative",
       {"--max-connections", "-3"},
       {.action = Action::kBad,
        .error = "--max-connections needs a number from 1 to 100000, not \"-3\""}},
      {"max connections without a value",
       {"--max-connections"},
       {.action = Action::kBad, .error = "--max-connections needs a value"}},
      {"max memory 0", {"--max-memory", "0"}, MaxMemoryRefused("0")},
      {"max memory beyond 64 bits", {"--max-memory=16777216T"}, MaxMemoryRefused("16777216T")},
      {"max memory beyond 64 bits in bytes",
       {"--max-memory=18446744073709551616"},
       MaxMemoryRefused("18446744073709551616")},
      {"max memory of an unknown unit", {"--max-memory=1P"}, MaxMemoryRefused("1P")},
      {"max memory in lower case", {"--max-memory=1g"}, MaxMemoryRefused("1g")},
      {"max memory with decimals", {"--max-memory=1.5G"}, MaxMemoryRefused("1.5G")},
      {"max memory of a unit alone", {"--max-memory=G"}, MaxMemoryRefused("G")},
      {"max memory negative", {"--max-memory=-1"}, MaxMemoryRefused("-1")},
      {"metrics without a port", {"--metrics=127.0.0.1"}, MetricsRefused("127.0.0.1")},
      {"metrics with an empty port", {"--metrics=127.0.0.1:"}, MetricsRefused("127.0.0.1:")},
      {"metrics without an address", {"--metrics=:9100"}, MetricsRefused(":9100")},
      {"metrics to a name", {"--metrics=localhost:9100"}, MetricsRefused("localhost:9100")},
      {"metrics beyond the highest port",
       {"--metrics=127.0.0.1:65536"},
       MetricsRefused("127.0.0.1:65536")},
      {"metrics with a signed port", {"--metrics=127.0.0.1:+80"}, MetricsRefused("127.0.0.1:+80")},
      {"metrics to an IPv6 address", {"--metrics=::1:9100"}, MetricsRefused("::1:9100")},
      {"metrics without a value",
       {"--metrics"},
       {.action = Action::kBad, .error = "--metrics needs a value"}},
      {"allow of a range with bits past its prefix",
       {"--allow=10.1.0.0/8"},
       {.action = Action::kBad,
        .error = "--allow needs IPv4 ranges such as 10.0.0.0/8,192.168.1.5: \"10.1.0.0/8\" has "
                 "bits set past its prefix length"}},
      {"allow of a name",
       {"--allow=localhost"},
       {.action = Action::kBad,
        .error = "--allow needs IPv4 ranges such as 10.0.0.0/8,192.168.1.5: \"localhost\" is "
                 "not an IPv4 address or CIDR range (a.b.c.d/n)"}},
      {"tls certificate without a key",
       {"--tls-cert=s.pem"},
       {.action = Action::kBad, .error = "--tls-cert and --tls-key go together"}},
      {"tls key without a certificate",
       {"--tls-key=s.key", "8080"},
       {.action = Action::kBad, .error = "--tls-cert and --tls-key go together"}},
      {"tls authority alone",
       {"--tls-ca=ca.pem"},
       {.action = Action::kBad, .error = "--tls-ca needs --tls-cert and --tls-key"}},
      {"tls certificate of an empty name",
       {"--tls-cert=", "--tls-key=s.key"},
       {.action = Action::kBad, .error = "--tls-cert needs a file, not an empty name"}},
      {"rehash given a value",
       {"--rehash=yes"},
       {.action = Action::kBad, .error = "--rehash takes no value"}},
      {"unknown option",
       {"--verbose"},
       {.action = Action::kBad, .error = "unknown option --verbose"}},
      {"unknown option with a value",
       {"--port=9"},
       {.action = Action::kBad, .error = "unknown option --port"}},
      {"an option's prefix is unknown",
       {"--qui"},
       {.action = Action::kBad, .error = "unknown option --qui"}},
      {"a bad option wins over help",
       {"--help", "--nope"},
       {.action = Action::kBad, .error = "unknown option --nope"}},
      {"value missing at the end",
       {"--bind"},
       {.action = Action::kBad, .error = "--bind needs a value"}},
      {"value missing before another option",
       {"--data-dir", "--quiet"},
       {.action = Action::kBad, .error = "--data-dir needs a value"}},
      {"value given to a flag",
       {"--quiet=yes"},
       {.action = Action::kBad, .error = "--quiet takes no value"}},
      {"empty data directory",
       {"--data-dir="},
       {.action = Action::kBad, .error = "--data-dir needs a directory, not an empty name"}},
      {"idle timeout not a number",
       {"--idle-timeout", "soon"},
       {.action = Action::kBad,
        .error = "--idle-timeout needs a number of seconds from 0 to 2147483, not \"soon\""}},
      {"idle timeout negative",
       {"--idle-timeout", "-1"},
       {.action = Action::kBad,
        .error = "--idle-timeout needs a number of seconds from 0 to 2147483, not \"-1\""}},
      {"idle timeout empty",
       {"--idle-timeout="},
       {.action = Action::kBad,
        .error = "--idle-timeout needs a number of seconds from 0 to 2147483, not \"\""}},
      {"idle timeout with trailing text",
       {"--idle-timeout=5s"},
       {.action = Action::kBad,
        .error = "--idle-timeout needs a number of seconds from 0 to 2147483, not \"5s\""}},
      {"idle timeout without digits after the point",
       {"--idle-timeout=1."},
       {.action = Action::kBad,
        .error = "--idle-timeout needs a number of seconds from 0 to 2147483, not \"1.\""}},
      {"idle timeout beyond its bound",
       {"--idle-timeout=2147483.001"},
       {.action = Action::kBad,
        .error =
            "--idle-timeout needs a number of seconds from 0 to 2147483, not \"2147483.001\""}},
      {"idle timeout far beyond its bound",
       {"--idle-timeout=99999999999999999999"},
       {.action = Action::kBad,
        .error = "--idle-timeout needs a number of seconds from 0 to 2147483, not "
                 "\"99999999999999999999\""}},
      {"sync of an unknown mode",
       {"--sync", "sometimes"},
       {.action = Action::kBad, .error = "--sync needs no, everysec or always, not \"sometimes\""}},
      {"write through given a value",
       {"--write-through=1"},
       {.action = Action::kBad, .error = "--write-through takes no value"}},
      {"bind to a name",
       {"--bind", "localhost"},
       {.action = Action::kBad,
        .error = "--bind needs an IPv4 address such as 127.0.0.1, not \"localhost\""}},
      {"bind to an octet over 255",
       {"--bind=127.0.0.256"},
       {.action = Action::kBad,
        .error = "--bind needs an IPv4 address such as 127.0.0.1, not \"127.0.0.256\""}},
      {"bind to three parts",
       {"--bind=127.0.1"},
       {.action = Action::kBad,
        .error = "--bind needs an IPv4 address such as 127.0.0.1, not \"127.0.1\""}},
      {"bind to an IPv6 address",
       {"--bind=::1"},
       {.action = Action::kBad,
        .error = "--bind needs an IPv4 address such as 127.0.0.1, not \"::1\""}},
  };
  // The table lives until the program ends, so the reference and the views in it stay valid for
  // the caller.
  return cases;
}

// Runs the whole table as a single test. How much of a row is compared depends on its action: the
// error text for kBad, nothing further for help and version, and the options for kServe.
TEST(ParseCommandLineTest, EveryCase) {
  for (const Case& c : Cases()) {
    // Adds the name of the case to each failure reported until the end of this pass of the loop.
    // Without it a failure would show only the line of the comparison, which all the cases share.
    SCOPED_TRACE(std::string(c.name));
    // Held in a local because `options` below refers into it.
    const CommandLine got = ParseCommandLine(c.args);
    const Expected& want = c.expected;
    // ASSERT and not EXPECT: with the wrong action the remaining comparisons mean nothing. It
    // leaves the test function, so later cases don't run until this one passes, whereas a failed
    // EXPECT lets the loop go on. The printed error tells why a command line expected to be
    // accepted was refused.
    ASSERT_EQ(got.action, want.action) << got.error;
    if (want.action == Action::kBad) {
      // The full text has to match, so rewording a message in the parser means changing its rows
      // here. The options of a refused command line are not looked at.
      EXPECT_EQ(got.error, want.error);
      continue;
    }
    // Help and version end here, so a row such as {"9000", "--quiet", "--help"} states only its
    // action and need not say what became of the port or the quiet flag.
    if (want.action != Action::kServe) continue;
    const ServerOptions& options = got.options;
    // From here on each field is compared even if the case sets just one, so an option that
    // disturbs another's default shows up as well.
    EXPECT_EQ(options.port, want.port);
    EXPECT_EQ(options.sets, want.sets);
    EXPECT_EQ(options.nway, want.nway);
    EXPECT_EQ(options.threads, want.threads);
    EXPECT_EQ(options.idle_timeout_ms, want.idle_timeout_ms);
    EXPECT_EQ(AddressText(options.bind_address), want.bind);
    EXPECT_EQ(options.data_dir, want.data_dir);
    EXPECT_EQ(options.data_dir_given, want.data_dir_given);
    EXPECT_EQ(options.quiet, want.quiet);
    EXPECT_EQ(options.sync, want.sync);
    EXPECT_EQ(options.write_through, want.write_through);
    EXPECT_EQ(options.max_connections, want.max_connections);
    // Two optionals are equal when both are empty or both hold the same number, so a limit that
    // was not asked for fails here just as a wrong one does.
    EXPECT_EQ(options.max_memory, want.max_memory);
    EXPECT_EQ(options.rehash, want.rehash);
    EXPECT_EQ(options.allow.ranges().size(), want.allow_ranges);
    EXPECT_EQ(options.tls_certificate, want.tls_certificate);
    EXPECT_EQ(options.tls_key, want.tls_key);
    EXPECT_EQ(options.tls_client_ca, want.tls_client_ca);
    // Presence is checked first and on its own. If the metrics address is missing though expected,
    // this line reports it and the block below is skipped, so an empty optional is never
    // dereferenced.
    EXPECT_EQ(options.metrics.has_value(), !want.metrics.empty());
    if (options.metrics) {
      EXPECT_EQ(AddressText(options.metrics->address) + ":" + std::to_string(options.metrics->port),
                want.metrics);
    }
  }
}

// The usage line and the help text name every option.
TEST(ParseCommandLineTest, UsageAndHelpNameEveryOption) {
  // The list is written by hand: a name is checked only once it stands here, so a new option has
  // to be added. The elements are C strings, each converted to a string_view for the loop.
  for (const std::string_view option :
       {"--help", "--version", "--quiet", "--idle-timeout", "--bind", "--data-dir", "--sync",
        "--write-through", "--max-connections", "--rehash", "--metrics", "--allow"}) {
    SCOPED_TRACE(std::string(option));
    // find returns npos when the text is absent, so this asks only that the name occurs somewhere
    // in the usage, whatever stands around it.
    EXPECT_NE(kUsage.find(option), std::string_view::npos);
    EXPECT_NE(kHelp.find(option), std::string_view::npos);
  }
  // The usage has to stay a single line, without even a closing line feed, and so does the version
  // text below. The help text is free to span several.
  EXPECT_EQ(kUsage.find('\n'), std::string_view::npos);
  EXPECT_EQ(kVersion.find('\n'), std::string_view::npos);
}

}  // namespace
}  // namespace kv
