// Entry point of the client:
// `client [--tls] [--tls-ca FILE] [--tls-cert FILE --tls-key FILE] [address port [requestFile
// responseFile]]`.
//
// Reads the command line, connects to the server over IPv4 TCP with the client library and
// then passes on one command at a time over that one connection, each after the previous
// response has been read whole and shown:
//   - no arguments, or one, three, five or more: batch mode against 127.0.0.1:8080 with the
//     request file "ClientData/batchRequest.txt" and the response file
//     "ClientData/batchResponse.txt";
//   - `address port`: interactive mode, commands typed on standard input;
//   - `address port requestFile responseFile`: batch mode with those files;
//   - `--help` alone: the usage on standard output, and nothing else; `--version` alone: one
//     line, the version.
// The TLS options (client/tls_options.h) come first, before the arguments above, which are
// counted without them; with any of them the connection speaks TLS, and the server's
// certificate must name the address given. An option without its file is an error on
// standard error with the usage lines; --tls-cert without --tls-key (or the other way round),
// or a file that cannot be loaded, is one line on standard error; each with status 1, before
// anything connects.
// The port, where it is used, is a decimal number from 0 to 65535 (digits only); any other port
// argument is an error on standard error with the usage lines, status 1, before anything
// connects.
// Everything the client shows, its short error texts included, is printed on standard output
// and flushed line by line. Each error also gets one line on standard error, "client: " and
// what failed, naming the server's address and port or the file, and the system's reason.
// Exit status 0 at the normal end, 1 when the socket, the connection or a batch file cannot
// be opened, when the connection fails while in use, or when an input cannot be read or a
// response cannot be written to the response file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "client/command.h"
#include "client/kvclient.h"
#include "client/line_reader.h"
#include "client/tls_options.h"
#include "message/message.h"

namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;

// The usage lines, shown on standard error after a bad command line and first in the help.
constexpr std::string_view kUsageLines =
    "usage: client [--tls] [--tls-ca FILE] [--tls-cert FILE --tls-key FILE]\n"
    "              [address port [requestFile responseFile]]\n"
    "       client --help | --version\n";

// The rest of the help.
constexpr std::string_view kHelp =
    "Sends PUT key value, GET key and DEL key commands to the server over one TCP connection.\n"
    "  (no arguments)          batch: the commands of ClientData/batchRequest.txt to\n"
    "                          127.0.0.1:8080, each response appended to\n"
    "                          ClientData/batchResponse.txt\n"
    "  address port            interactive: commands typed on standard input, one a line,\n"
    "                          until \"exit\" or the end of the input\n"
    "  address port requestFile responseFile\n"
    "                          batch: the commands of requestFile, each response appended\n"
    "                          to responseFile\n"
    "  --help                  this text\n"
    "  --version               the version\n"
    "Before those arguments, to speak TLS (the server's certificate must name the address):\n"
    "  --tls                   trusting the system's authorities\n"
    "  --tls-ca FILE           trusting the servers this authority (PEM) signed\n"
    "  --tls-cert FILE --tls-key FILE\n"
    "                          presenting this certificate and its key (PEM) when the server\n"
    "                          asks for one; both or neither\n"
    "A TLS file that cannot be loaded is an error on standard error before anything connects.\n"
    "The port is a decimal number from 0 to 65535; any other is an error on standard error.\n"
    "Any other number of arguments runs the batch of no arguments. Errors are printed on\n"
    "standard output, each with its reason on standard error. Exit status 0 at the normal\n"
    "end, 1 after an error.\n";

constexpr std::string_view kVersion = "client (kvstore) 1.0\n";

constexpr std::string_view kSeparator = "--------------------------------------\n";
constexpr std::string_view kFileError = "Error! opening file";
constexpr std::string_view kConnectionClosed = "Network Error: Connection closed\n";
// How the library's failure to connect begins when it could not even make a socket.
constexpr std::string_view kNoSocket = "could not create a socket:";

// What the command line chose; `error` names a bad argument, and nothing else is then set.
struct Settings {
  std::string error;
  kv::client::TlsOptions tls;
  std::string address = "127.0.0.1";
  std::uint16_t port = 8080;
  bool interactive = false;
  std::string request_file = "ClientData/batchRequest.txt";
  std::string response_file = "ClientData/batchResponse.txt";
};

// Writes `text` to standard output and flushes it, so that a pipe sees every line in order.
void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Writes "client: ", `reason` and a line feed to standard error in one write, so that the
// line stays whole beside standard output on the same terminal or file.
void ReportError(std::string_view reason) {
  const std::string line = "client: " + std::string(reason) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The system's text for the error number `error`.
std::string ErrorText(int error) { return std::strerror(error); }

// A file name or an argument as the reasons on standard error show it.
std::string Quoted(std::string_view path) { return "\"" + std::string(path) + "\""; }

// Takes the TLS options at the front of `args` into `settings`, removing them; false, with
// settings.error set, for one without its file.
bool TakeTlsOptions(std::vector<std::string>& args, Settings& settings) {
  std::size_t taken = 0;
  while (taken < args.size() && kv::client::IsTlsOption(args[taken])) {
    const std::string& option = args[taken++];
    std::string file;
    if (kv::client::TlsOptionTakesFile(option)) {
      if (taken == args.size()) {
        settings.error = option + " needs a file";
        return false;
      }
      file = args[taken++];
    }
    if (!kv::client::SetTlsOption(option, file, settings.tls, settings.error)) return false;
  }
  args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(taken));
  return true;
}

// The arguments after the TLS options: two choose interactive mode and four a batch with the
// given files; any other number keeps every default and runs a batch.
Settings ReadCommandLine(std::vector<std::string> args) {
  Settings settings;
  if (!TakeTlsOptions(args, settings)) return settings;
  if (args.size() != 2 && args.size() != 4) return settings;
  const std::optional<std::uint16_t> port = kv::ParseDecimal<std::uint16_t>(args[1]);
  if (!port) {
    settings.error = "port must be a decimal number from 0 to 65535, not " + Quoted(args[1]);
    return settings;
  }
  settings.address = args[0];
  settings.port = *port;
  settings.interactive = args.size() == 2;
  if (args.size() == 4) {
    settings.request_file = args[2];
    settings.response_file = args[3];
  }
  return settings;
}

// The response file, opened for appending (created when missing; earlier lines stay). Each
// response line goes out in one write at the end of the file. Not thread-safe.
class ResponseFile {
 public:
  explicit ResponseFile(std::string path)
      : path_(std::move(path)),
        fd_(open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)),
        open_error_(fd_.valid() ? 0 : errno) {}

  // False when the file could not be opened; open_error() then tells why.
  bool valid() const { return fd_.valid(); }
  int open_error() const { return open_error_; }
  const std::string& path() const { return path_; }

  // Appends `line` and a line feed. Returns false, with errno set, when that fails.
  // REQUIRES: valid().
  bool Append(std::string_view line) {
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line).push_back('\n');
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t written = write(fd_.get(), rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        if (written == 0) errno = EIO;
        return false;
      }
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }

  // Closes the file. Returns false, with errno set, when the system reports that data written
  // before may be lost.
  bool Close() { return fd_.Close(); }

 private:
  const std::string path_;
  kv::UniqueFd fd_;
  const int open_error_;
};

// The interactive rendering of a response: its message, or else its key and value.
std::string RenderInteractive(std::string_view response) {
  const kv::ParsedMessage parsed = kv::ParseXML(response);
  if (!parsed.message.empty()) return "OUT:\t" + parsed.message + "\n";
  return "OUT:\tkey: " + parsed.key + "\tvalue: " + parsed.value + "\n";
}

int ConnectionClosed(const kv::client::Result& failure) {
  ReportError(failure.detail);
  Print(kConnectionClosed);
  return kFailure;
}

// Reads commands from standard input until "exit" or its end, sending each non-blank one and
// printing its response. Returns the exit status.
int RunInteractive(kv::client::Client& connection) {
  Print(
      "Interactive mode: case sensitive command PUT, GET, DEL. Please enter \"exit\" to "
      "terminate\n");
  kv::LineReader input(STDIN_FILENO);
  std::string line, response;
  while (true) {
    Print("IN:\t");
    const kv::LineReader::Result read = input.Next(line);
    if (read == kv::LineReader::Result::kEnd) return kSuccess;
    if (read == kv::LineReader::Result::kError) {
      ReportError("could not read standard input: " + ErrorText(input.error()));
      return kFailure;
    }
    const std::string_view command = kv::UpToZero(line);
    if (command == "exit") return kSuccess;
    if (kv::isBlankCommand(command)) continue;
    const kv::client::Result exchanged = connection.Exchange(kv::toXML(command), response);
    if (!exchanged.ok()) return ConnectionClosed(exchanged);
    Print(RenderInteractive(response));
  }
}

// Sends every non-blank line of the request file, printing each exchange and appending each
// rendered response to the response file. A response that cannot be written to the file is
// reported once and the batch goes on, as what it prints is unchanged; the status then tells
// that the file misses lines. Returns the exit status.
int RunBatch(kv::client::Client& connection, const Settings& settings) {
  const kv::UniqueFd requests(open(settings.request_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!requests.valid()) {
    const int error = errno;
    ReportError("could not open request file " + Quoted(settings.request_file) + ": " +
                ErrorText(error));
    Print(kFileError);
    return kFailure;
  }
  ResponseFile responses(settings.response_file);
  if (!responses.valid()) {
    ReportError("could not open response file " + Quoted(responses.path()) + ": " +
                ErrorText(responses.open_error()));
    Print(kFileError);
    return kFailure;
  }
  const auto write_failed = [&responses](int error) {
    ReportError("could not write response file " + Quoted(responses.path()) + ": " +
                ErrorText(error));
  };

  kv::LineReader reader(requests.get());
  bool all_written = true;
  std::string line, response;
  kv::LineReader::Result read;
  while ((read = reader.Next(line)) == kv::LineReader::Result::kLine) {
    const std::string_view command = kv::UpToZero(line);
    if (kv::isBlankCommand(command)) continue;
    Print("SENDING:\t" + std::string(command) + " \n");
    const kv::client::Result exchanged = connection.Exchange(kv::toXML(command), response);
    if (!exchanged.ok()) return ConnectionClosed(exchanged);
    const std::string rendered = kv::bufferDump(response);
    Print("RESPONSE:\t" + rendered + "\n");
    if (!responses.Append(rendered)) {
      if (all_written) write_failed(errno);
      all_written = false;
    }
    Print(kSeparator);
  }

  int status = all_written ? kSuccess : kFailure;
  if (read == kv::LineReader::Result::kError) {
    ReportError("could not read request file " + Quoted(settings.request_file) + ": " +
                ErrorText(reader.error()));
    status = kFailure;
  }
  if (!responses.Close() && all_written) {
    write_failed(errno);
    status = kFailure;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--help") {
    Print(std::string(kUsageLines) + std::string(kHelp));
    return kSuccess;
  }
  if (args.size() == 1 && args[0] == "--version") {
    Print(kVersion);
    return kSuccess;
  }
  const Settings settings = ReadCommandLine(args);
  if (!settings.error.empty()) {
    ReportError(settings.error);
    std::fwrite(kUsageLines.data(), 1, kUsageLines.size(), stderr);
    return kFailure;
  }
  std::string tls_error;
  std::optional<std::shared_ptr<const kv::TlsContext>> tls =
      kv::client::MakeTlsContext(settings.tls, tls_error);
  if (!tls) {
    ReportError(tls_error);
    return kFailure;
  }
  // A person or a batch may wait on a slow server as long as the system lets them.
  kv::client::Client connection({.connect_timeout = std::chrono::milliseconds(0),
                                 .operation_timeout = std::chrono::milliseconds(0),
                                 .tls = std::move(*tls)});
  const kv::client::Result connected = connection.Connect(settings.address, settings.port);
  if (!connected.ok()) {
    ReportError(connected.detail);
    Print(connected.detail.starts_with(kNoSocket) ? "Network Error: Could not create socket\n"
                                                  : "Network Error: Could not connect\n");
    return kFailure;
  }
  Print("child {" + std::to_string(getpid()) + "} connected \n");
  return settings.interactive ? RunInteractive(connection) : RunBatch(connection, settings);
}
