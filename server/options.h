// The server's command line: `server [options] [port [sets [nway [threads]]]]`.
//
// An argument that begins with "--" is an option and may stand anywhere; the others are the
// positional arguments, read in order with atoi (so "x" reads as 0 and a fifth one is
// ignored), as they always were. The argument "--" alone ends the options: every argument
// after it is positional. Options:
//
//   --help                   the usage text on standard output, status 0
//   --version                one line on standard output, status 0
//   --idle-timeout SECONDS   stop after this long without anything to do; default 30, 0: never;
//                            a non-negative decimal ("0.5") of at most 2147483, rounded up to
//                            whole milliseconds
//   --bind ADDRESS           listen on this IPv4 address (dotted, "127.0.0.1"); default every
//                            address
//   --data-dir DIR           the directory of the record files and the snapshot; default
//                            "ServerData"
//   --quiet                  no progress lines on standard output
//   --sync MODE              when the journal is flushed: no, everysec (default) or always
//                            (store/sync_mode.h says what each promises)
//   --write-through          a write is answered only once its record file holds it
//
// An option that takes a value has it in the next argument ("--bind 127.0.0.1", which must not
// itself begin with "--") or after "=" ("--bind=127.0.0.1"). When an option is given twice the
// last one counts. Nothing here checks the positional values; the entry point does.
#ifndef KV_SERVER_OPTIONS_H_
#define KV_SERVER_OPTIONS_H_

#include <netinet/in.h>

#include <span>
#include <string>
#include <string_view>

#include "store/file_names.h"
#include "store/sync_mode.h"

namespace kv {

// One line, for a bad command line; see kHelp for the whole text.
inline constexpr std::string_view kUsage =
    "usage: server [--help] [--version] [--quiet] [--idle-timeout SECONDS] [--bind ADDRESS] "
    "[--data-dir DIR] [--sync no|everysec|always] [--write-through] [port [sets [nway [threads]]]]";

inline constexpr std::string_view kHelp =
    "usage: server [options] [port [sets [nway [threads]]]]\n"
    "\n"
    "Serves the key-value store over TCP. Defaults: port 8080, 4 sets, 8 entries per set,\n"
    "4 worker threads (0: the pool's default). The port's low 16 bits are used; 0 lets the\n"
    "system pick one, which the listening line names.\n"
    "\n"
    "Options (anywhere on the line; a value follows as the next argument or after '='):\n"
    "  --help                  print this text and exit\n"
    "  --version               print the version and exit\n"
    "  --idle-timeout SECONDS  stop after this long without network events or requests\n"
    "                          (default 30; 0: never; decimals such as 0.5 allowed)\n"
    "  --bind ADDRESS          listen on this IPv4 address only (default: every address)\n"
    "  --data-dir DIR          record files and the cache snapshot go here (default\n"
    "                          ServerData); one server at a time may use a directory\n"
    "  --quiet                 no progress lines on standard output\n"
    "  --sync MODE             when the journal of writes is flushed to the disk: no (a\n"
    "                          crash of the server loses no answered write, a power cut\n"
    "                          may), everysec (default; a power cut loses at most about\n"
    "                          the last second) or always (a power cut loses none)\n"
    "  --write-through         answer a write only once its record file holds it\n"
    "\n"
    "SIGINT or SIGTERM stops the server as the idle stop does: requests already received\n"
    "are answered and the snapshot CacheXML.xml is written. A second signal ends it at once.\n"
    "Exit status: 0 after a stop, 255 when it cannot start or the command line is bad.\n";

inline constexpr std::string_view kVersion = "server (kvstore) 1.0";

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
  bool quiet = false;
  SyncMode sync = SyncMode::kEverySecond;
  bool write_through = false;
};

struct CommandLine {
  enum class Action { kServe, kHelp, kVersion, kBad };
  Action action = Action::kServe;
  ServerOptions options;  // for kServe
  std::string error;      // for kBad: what was wrong, naming the argument, without a line feed
};

// Reads the arguments after the program's name. The first bad argument makes the result
// kBad (an unknown option, a missing or bad value, a value given to an option that takes
// none); otherwise --help, if present anywhere, makes it kHelp, then --version kVersion.
CommandLine ParseCommandLine(std::span<const std::string_view> args);

}  // namespace kv

#endif  // KV_SERVER_OPTIONS_H_
