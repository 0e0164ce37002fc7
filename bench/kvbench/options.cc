// Command-line parsing of kvbench: flags with separate values, every number range-checked.
#include "bench/kvbench/options.h"

#include <algorithm>
#include <limits>

#include "base/text.h"
#include "bench/kvbench/workload.h"
#include "client/server_list.h"
#include "message/message.h"

namespace kv::bench {
namespace {

// Turns the command line into a checked set of run options, a request for help, or one error
// message. A single pass from left to right stores each flag as it is met and stops at the first
// error. Rules that involve several flags wait until the pass is over, so the order of the flags
// does not matter to them, and the output format and thread count are settled there too. The
// caller switches on the returned status, and reads the options only when it says to run.
constexpr std::uint64_t kMaxConnections = 10000;
constexpr std::uint64_t kMaxPipeline = 4096;
constexpr std::uint64_t kMaxThreads = 1024;
constexpr std::uint64_t kMaxWeight = 1000000;

// The whole of `text` as a decimal number in [low, high].
std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t low,
                                         std::uint64_t high) {
  // Both bounds are inclusive. Text that is no number and a number out of range give the same
  // nullopt, so a caller can only report what it expected.
  const std::optional<std::uint64_t> value = ParseDecimal<std::uint64_t>(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

// del stays 0 when the text has two parts: 1:9 gives put 1, get 9, del 0.
struct Weights {
  std::uint32_t put = 0, get = 0, del = 0;
};

// "put:get" or "put:get:del", each 0 to kMaxWeight, not all 0.
std::optional<Weights> ParseWeights(std::string_view text) {
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t count = 0;
  // Each round takes the part before the next colon and then drops it with its colon. In 1:9 the
  // first round stores 1 and leaves 9; the second finds no colon, so substr takes the whole rest,
  // and the loop ends with count 2.
  for (;;) {
    const std::size_t colon = text.find(':');
    const std::optional<std::uint64_t> part = ParseNumber(text.substr(0, colon), 0, kMaxWeight);
    // The count is tested before the store below, so the fourth part of 1:2:3:4 is rejected
    // instead of being written past the end of parts.
    if (!part || count == 3) return std::nullopt;
    parts[count++] = *part;
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  // A lone number such as 5 ends with count 1 and is refused. The sum is at most 3,000,000, so it
  // cannot wrap around to 0.
  if (count < 2 || parts[0] + parts[1] + parts[2] == 0) return std::nullopt;
  // The casts lose nothing: ParseNumber has held each part to kMaxWeight, far below the 32-bit
  // limit.
  return Weights{static_cast<std::uint32_t>(parts[0]), static_cast<std::uint32_t>(parts[1]),
                 static_cast<std::uint32_t>(parts[2])};
}

// The options of an invalid result are left at their defaults, not at what was parsed before the
// error.
ParseResult Invalid(std::string error) {
  return {ParseResult::Status::kInvalid, {}, std::move(error)};
}

}  // namespace

// These are the same words that --proto accepts in ParseOptions; keep the two in step.
std::string_view ProtocolName(Protocol protocol) {
  switch (protocol) {
    case Protocol::kKv:
      return "kv";
    case Protocol::kResp:
      return "resp";
    case Protocol::kEcho:
      return "echo";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so that a compiler
  // can warn about an enumerator without a case.
  return "kv";
}

// args starts after the program name. cores may be 0, which hardware_concurrency returns when it
// cannot tell.
ParseResult ParseOptions(std::span<const char* const> args, unsigned cores) {
  Options options;
  // Stays empty without -t, since the default depends on cores and the count is capped by -c,
  // which may come later on the line.
  std::optional<std::size_t> threads;
  bool csv = false;
  bool json = false;
  bool host_or_port = false;  // -h or -p given

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    // Takes effect when the pass reaches it: an error further left is reported instead, and --help
    // standing as the value of another flag is taken as that value.
    if (flag == "--help") return {ParseResult::Status::kHelp, {}, {}};
    if (flag == "--prefill") {
      options.prefill = true;
      continue;
    }
    if (flag == "--csv") {
      csv = true;
      continue;
    }
    if (flag == "--json") {
      json = true;
      continue;
    }
    if (flag == "--quiet") {
      options.quiet = true;
      continue;
    }
    if (flag == "--one-length") {
      options.one_length = true;
      continue;
    }
    // Handled before the general step that takes a value, because some TLS options have none and
    // would otherwise swallow the next argument. For those, file stays empty.
    if (client::IsTlsOption(flag)) {
      std::string_view file;
      if (client::TlsOptionTakesFile(flag)) {
        if (i + 1 == args.size()) return Invalid(std::string(flag) + " needs a value");
        file = args[++i];
      }
      std::string error;
      if (!client::SetTlsOption(flag, file, options.tls, error)) return Invalid(error);
      continue;
    }

    // Every other flag takes the next argument as its value.
    if (i + 1 == args.size()) return Invalid(std::string(flag) + " needs a value");
    // The value is taken as it stands, even if it looks like a flag: -h -p makes -p the host.
    const std::string_view value = args[++i];
    const auto number = [&](std::uint64_t low, std::uint64_t high) {
      return ParseNumber(value, low, high);
    };
    // The ranges are spelled out by hand in the messages, so changing a limit means changing its
    // message as well.
    const auto bad = [&](std::string_view range) {
      return Invalid(std::string(flag) + " " + std::string(value) + ": expected " +
                     std::string(range));
    };

    // This is the host; help has only the long form.
    if (flag == "-h") {
      options.host = value;
      host_or_port = true;
    } else if (flag == "-p") {
      const auto port = number(1, 65535);
      if (!port) return bad("a port, 1 to 65535");
      options.port = static_cast<std::uint16_t>(*port);
      host_or_port = true;
    } else if (flag == "--servers") {
      std::string error;
      std::optional<std::vector<client::Server>> servers = client::ParseServerList(value, error);
      if (!servers) return Invalid("--servers " + error);
      options.servers = std::move(*servers);
    } else if (flag == "-c") {
      const auto connections = number(1, kMaxConnections);
      if (!connections) return bad("1 to 10000 connections");
      options.connections = *connections;
    } else if (flag == "-n") {
      const auto requests = number(1, kMaxNumbersPerRun);
      if (!requests) return bad("1 to 10^12 requests");
      options.requests = *requests;
    } else if (flag == "-d") {
      const auto bytes = number(1, kMaxValueLength);
      if (!bytes) return bad("1 to 262144 value bytes");
      options.value_bytes = *bytes;
    } else if (flag == "-k") {
      // 0 is allowed here as a mode of its own, in which every put takes a new key; whether the
      // other options fit it is checked after the loop.
      const auto keys = number(0, kMaxNumbersPerRun);
      if (!keys) return bad("0 to 10^12 keys");
      options.key_space = *keys;
    } else if (flag == "-r") {
      const std::optional<Weights> weights = ParseWeights(value);
      if (!weights) return bad("put:get or put:get:del, e.g. 1:9 or 0:0:1, not all 0");
      options.put_weight = weights->put;
      options.get_weight = weights->get;
      options.del_weight = weights->del;
    } else if (flag == "-P") {
      const auto depth = number(1, kMaxPipeline);
      if (!depth) return bad("a pipeline depth, 1 to 4096");
      options.pipeline = *depth;
    } else if (flag == "-t") {
      const auto count = number(1, kMaxThreads);
      if (!count) return bad("1 to 1024 threads");
      threads = *count;
    } else if (flag == "--proto") {
      if (value == "kv") {
        options.protocol = Protocol::kKv;
      } else if (value == "resp") {
        options.protocol = Protocol::kResp;
      } else if (value == "echo") {
        options.protocol = Protocol::kEcho;
      } else {
        return bad("kv, resp or echo");
      }
    } else if (flag == "--seed") {
      // Any 64-bit value is a seed, 0 included; without the flag the seed stays empty and the
      // caller draws a fresh one.
      const auto seed = number(0, std::numeric_limits<std::uint64_t>::max());
      if (!seed) return bad("a non-negative integer");
      options.seed = *seed;
    } else {
      return Invalid("unknown option " + std::string(flag));
    }
  }

  // Options that are each valid but do not fit together.
  if (csv && json) return Invalid("--csv and --json exclude each other");
  // Gets and deletes need keys that may already be stored, which -k 0 does not provide. Both -r
  // 1:0 and -r 1:0:0 pass.
  if (options.key_space == 0 && (options.get_weight > 0 || options.del_weight > 0)) {
    return Invalid("-k 0 puts only keys never used before, so it needs -r N:0");
  }
  if (options.key_space == 0 && options.prefill) {
    return Invalid("--prefill needs a key space: -k N with N > 0");
  }
  if (!options.servers.empty()) {
    if (host_or_port) return Invalid("--servers names every server: leave out -h and -p");
    if (options.protocol != Protocol::kKv) return Invalid("--servers needs --proto kv");
    // Connection i goes to server i mod N, so with 3 servers and 2 connections the third server
    // would get no connection and its keys would never be asked for.
    if (options.connections < options.servers.size()) {
      return Invalid("--servers needs at least one connection per server: -c " +
                     std::to_string(options.servers.size()) + " or more");
    }
    // The caller splits the whole key space into a list of keys for each server before the run, so
    // its size is bounded here. -k 0 passes.
    if (options.key_space > kMaxSplitKeys) {
      return Invalid("--servers splits at most 10^7 keys: -k 10000000 or less, or -k 0");
    }
  }
  options.format = csv ? OutputFormat::kCsv : json ? OutputFormat::kJson : OutputFormat::kText;
  // Capping at the connections gives every thread at least one to drive: 8 cores with -c 3 make 3
  // threads, and -t 16 with -c 4 makes 4. An unknown core count of 0 becomes 1.
  options.threads =
      std::min<std::size_t>(threads.value_or(std::max(cores, 1u)), options.connections);
  return {ParseResult::Status::kRun, std::move(options), {}};
}

std::string Usage() {
  // Defaults and limits appear here as plain text, so they have to be updated together with the
  // values they describe.
  return "usage: kvbench [-h host] [-p port] [-c connections] [-n requests] [-d value-bytes]\n"
         "               [-k key-space] [-r put:get] [-P pipeline-depth] [-t threads]\n"
         "               [--prefill] [--proto kv|resp|echo] [--csv | --json] [--seed N]\n"
         "               [--one-length] [--servers HOST:PORT,...] [--tls] [--tls-ca FILE]\n"
         "               [--tls-cert FILE --tls-key FILE] [--quiet] [--help]\n"
         "  -h host        server address (IPv4), default 127.0.0.1\n"
         "  -p port        server port, default 8080\n"
         "  --servers L    several servers instead of -h and -p (kv only): each key is on\n"
         "                 the server that rendezvous placement over the names in L gives\n"
         "                 it, connection i goes to the (i mod N)-th server and asks only\n"
         "                 for that server's keys; at most 10^7 keys (-k)\n"
         "  -c N           connections, default 50\n"
         "  -n N           measured requests over all connections, default 100000\n"
         "  -d N           bytes of every value, default 16\n"
         "  -k N           keys to pick from uniformly, default 10000; 0: every put takes a\n"
         "                 key never used before (needs -r N:0)\n"
         "  -r P:G[:D]     ratio of puts to gets (to deletes), default 1:1; each delete is\n"
         "                 followed on its connection by a put of the same key, which counts\n"
         "                 as a request of its own\n"
         "  -P N           requests in flight on each connection, default 1\n"
         "  -t N           threads, default min(connections, cores)\n"
         "  --prefill      put every key of the key space before measuring; a miss is then "
         "an error\n"
         "  --proto P      kv (default), resp (SET/GET) or echo (each request answered with "
         "itself)\n"
         "  --csv, --json  print the summary as CSV (header and one line) or one JSON object\n"
         "  --seed N       seed of the key choice and of the names of new keys\n"
         "  --one-length   keys of one length (22 bytes), which the server keeps in one set\n"
         "  --tls          speak TLS, trusting the system's authorities; every connection\n"
         "                 finishes its handshake before anything is sent or timed, and the\n"
         "                 server's certificate must name the host as given\n"
         "  --tls-ca FILE  trust the servers this authority (PEM) signed; implies --tls\n"
         "  --tls-cert FILE, --tls-key FILE\n"
         "                 present this certificate and key (PEM) when the server asks;\n"
         "                 both or neither; implies --tls\n"
         "  --quiet        no progress line\n"
         "Exit status: 0 when every response was right, 1 when any was not or the run could "
         "not\nstart (a refused TLS handshake among them), 2 for an invalid command line (and "
         "TLS files\nthat cannot be loaded, or --tls-cert without --tls-key).\n";
}

}  // namespace kv::bench
