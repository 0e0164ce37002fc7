// The server's command line: `server [options] [port [sets [nway [threads]]]]`.
//
// An argument that begins with "--" is an option and may stand anywhere; "-h" is --help; the
// others are the positional arguments, in order. The port is a decimal number from 0 to 65535
// (digits only); sets, nway and threads are decimal numbers that fit an int, with an optional
// leading '-' (so that the entry point can say why a negative one is refused). Anything else
// there makes the command line bad; a fifth positional argument is ignored unread. The
// argument "--" alone ends the options: every argument after it is positional. Options:
//
//   --help, -h               the usage text on standard output, status 0
//   --version                one line on standard output, status 0
//   --idle-timeout SECONDS   stop after this long without anything to do; default 30, 0: never;
//                            a non-negative decimal ("0.5") of at most 2147483, rounded up to
//                            whole milliseconds
//   --bind ADDRESS           listen on this IPv4 address (dotted, "127.0.0.1"); default every
//                            address
//   --data-dir DIR           the directory of the record files and the snapshot; default
//                            "ServerData"; one given here must exist (the entry point checks)
//   --quiet                  no progress lines on standard output
//   --sync MODE              when the journal is flushed: no, everysec (default) or always
//                            (store/sync_mode.h says what each promises)
//   --write-through          a write is answered only once its record file holds it
//   --max-connections N      connections served at once, 1 to kMostConnections; default 199
//   --max-memory BYTES       the most the cache's fixed memory may need, a whole number of
//                            bytes or of K, M, G or T (KiB, MiB, GiB, TiB); default the
//                            machine's physical memory (the entry point checks)
//   --rehash                 before serving, every record line moves to the file of its set
//                            under the sets given
//   --metrics ADDRESS:PORT   serve /metrics and /health over HTTP there (server/metrics.h);
//                            an IPv4 address and a port from 0 (the system picks) to 65535;
//                            default off
//   --allow CIDR[,CIDR...]   let in only peers of these IPv4 ranges (server/allow_list.h),
//                            and this machine's 127.0.0.0/8; default every address
//   --tls-cert FILE, --tls-key FILE
//                            speak TLS with this certificate chain and private key (PEM);
//                            the two go together (the entry point loads them)
//   --tls-ca FILE            every client must present a certificate this authority signed;
//                            needs the two above
//
// An option that takes a value has it in the next argument ("--bind 127.0.0.1", which must not
// itself begin with "--") or after "=" ("--bind=127.0.0.1"). When an option is given twice the
// last one counts. The ranges of sets, nway and threads are the entry point's to check.
#ifndef KV_SERVER_OPTIONS_H_
#define KV_SERVER_OPTIONS_H_

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/allow_list.h"
#include "store/file_names.h"
#include "store/sync_mode.h"

namespace kv {

// One line, for a bad command line; see kHelp for the whole text.
inline constexpr std::string_view kUsage =
    "usage: server [--help] [--version] [--quiet] [--idle-timeout SECONDS] [--bind ADDRESS] "
    "[--data-dir DIR] [--sync no|everysec|always] [--write-through] [--max-connections N] "
    "[--max-memory BYTES] [--rehash] [--metrics ADDRESS:PORT] [--allow CIDR[,CIDR...]] "
    "[--tls-cert FILE --tls-key FILE [--tls-ca FILE]] [port [sets [nway [threads]]]]";

inline constexpr std::string_view kHelp =
    "usage: server [options] [port [sets [nway [threads]]]]\n"
    "\n"
    "Serves the key-value store over TCP. Defaults: port 8080, 4 sets, 8 entries per set,\n"
    "4 worker threads (0: the pool's default). Each is a decimal number; the port is one\n"
    "from 0 to 65535, and 0 lets the system pick one, which the listening line names.\n"
    "\n"
    "Options (anywhere on the line; a value follows as the next argument or after '='):\n"
    "  -h, --help              print this text and exit\n"
    "  --version               print the version and exit\n"
    "  --idle-timeout SECONDS  stop after this long without network events or requests\n"
    "                          (default 30; 0: never; decimals such as 0.5 allowed)\n"
    "  --bind ADDRESS          listen on this IPv4 address only (default: every address)\n"
    "  --data-dir DIR          record files and the cache snapshot go here (default\n"
    "                          ServerData); one server at a time may use a directory,\n"
    "                          and a directory named here must exist\n"
    "  --quiet                 no progress lines on standard output\n"
    "  --sync MODE             when the journal of writes is flushed to the disk: no (a\n"
    "                          crash of the server loses no answered write, a power cut\n"
    "                          may), everysec (default; a power cut loses at most about\n"
    "                          the last second) or always (a power cut loses none)\n"
    "  --write-through         answer a write only once its record file holds it\n"
    "  --max-connections N     serve at most N connections at once (default 199, 1 to\n"
    "                          100000; fewer when the open files limit is lower); further\n"
    "                          clients wait until one leaves\n"
    "  --max-memory BYTES      refuse a geometry whose cache needs more than this (with K,\n"
    "                          M, G or T for KiB, MiB, GiB or TiB; default: the machine's\n"
    "                          physical memory)\n"
    "  --rehash                move every record line to the file of its set under the\n"
    "                          sets given, then serve\n"
    "  --metrics ADDRESS:PORT  serve metrics (GET /metrics) and health (GET /health) over\n"
    "                          HTTP on this IPv4 address and port (default: off)\n"
    "  --allow CIDR[,CIDR...]  let in only clients from these IPv4 ranges (10.0.0.0/8,\n"
    "                          192.168.1.5) and from this machine (127.0.0.0/8); others are\n"
    "                          closed at once (default: every address)\n"
    "  --tls-cert FILE         speak TLS (1.2 or later) with this certificate chain (PEM)\n"
    "  --tls-key FILE          and this private key (PEM); the two go together\n"
    "  --tls-ca FILE           also require every client to present a certificate that\n"
    "                          this authority (PEM) signed\n"
    "\n"
    "SIGINT, SIGTERM or SIGHUP stops the server as the idle stop does: requests already\n"
    "received are answered and the snapshot CacheXML.xml is written. A second signal ends\n"
    "it at once. SIGHUP is left alone when the server was started with it ignored (nohup).\n"
    "Exit status: 0 after a stop, 255 when it cannot start or the command line is bad.\n";

inline constexpr std::string_view kVersion = "server (kvstore) 1.0";

// Connections served at once: the default, and the most --max-connections may ask for (each
// needs a descriptor, and the soft RLIMIT_NOFILE is raised to match as far as it may be).
inline constexpr int kDefaultConnections = 199;
inline constexpr int kMostConnections = 100000;

// Where the metrics endpoint listens.
struct MetricsAddress {
  in_addr address{};
  int port = 0;
};

struct ServerOptions {
  // Positional.
  int port = 8080;
  int sets = 4;
  int nway = 8;
  long long threads = 4;
  // Options.
  int idle_timeout_ms = 30000;  // negative: never
  in_addr bind_address{htonl(INADDR_ANY)};
  std::string data_dir = std::string(kDefaultDataDir);
  bool data_dir_given = false;  // --data-dir was on the command line
  bool quiet = false;
  SyncMode sync = SyncMode::kEverySecond;
  bool write_through = false;
  int max_connections = kDefaultConnections;
  std::optional<std::uint64_t> max_memory;  // none: the machine's physical memory
  bool rehash = false;                    // bring the record files to the sets given before serving
  std::optional<MetricsAddress> metrics;  // none: no metrics endpoint
  AllowList allow;                        // every address unless --allow
  // TLS: the files of the server's certificate chain and key (both empty: in the clear), and
  // of the authority that must have signed every client's certificate (empty: none asked).
  std::string tls_certificate;
  std::string tls_key;
  std::string tls_client_ca;
};

struct CommandLine {
  enum class Action { kServe, kHelp, kVersion, kBad };
  Action action = Action::kServe;
  ServerOptions options;  // for kServe
  std::string error;      // for kBad: what was wrong, naming the argument, without a line feed
};

// Reads the arguments after the program's name. The first bad argument makes the result
// kBad (an unknown option, a missing or bad value, a value given to an option that takes
// none, a positional argument that is not a number of its kind); otherwise --help or -h, if
// present anywhere, makes it kHelp, then --version kVersion.
CommandLine ParseCommandLine(std::span<const std::string_view> args);

}  // namespace kv

#endif  // KV_SERVER_OPTIONS_H_
