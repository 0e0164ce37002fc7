// Entry point of the client: `client [address port [requestFile responseFile]]`.
//
// Creates its socket, reads the command line, connects to the server over IPv4 TCP and then
// sends one request at a time over that one connection, each after the previous response has
// been read whole and shown:
//   - no arguments, or one, three, five or more: batch mode against 127.0.0.1:8080 with the
//     request file "ClientData/batchRequest.txt" and the response file
//     "ClientData/batchResponse.txt";
//   - `address port`: interactive mode, commands typed on standard input;
//   - `address port requestFile responseFile`: batch mode with those files;
//   - `--help` alone: the usage on standard output, and nothing else.
// Everything the client shows, its short error texts included, is printed on standard output
// and flushed line by line. Each error also gets one line on standard error, "client: " and
// what failed, naming the server's address and port or the file, and the system's reason.
// Exit status 0 at the normal end, 1 when the socket, the connection or a batch file cannot
// be opened, when the connection fails while in use, or when an input cannot be read or a
// response cannot be written to the response file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/command.h"
#include "client/descriptor.h"
#include "client/line_reader.h"
#include "message/message.h"

namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;

constexpr std::string_view kUsage =
    "usage: client [address port [requestFile responseFile]]\n"
    "       client --help\n"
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
    "Any other number of arguments runs the batch of no arguments. Errors are printed on\n"
    "standard output, each with its reason on standard error. Exit status 0 at the normal\n"
    "end, 1 after an error.\n";

constexpr std::string_view kSeparator = "--------------------------------------\n";
constexpr std::string_view kFileError = "Error! opening file";
constexpr std::string_view kConnectionClosed = "Network Error: Connection closed\n";

// What the command line chose.
struct Settings {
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

// A file name as the reasons on standard error show it.
std::string Quoted(std::string_view path) { return "\"" + std::string(path) + "\""; }

// The port that `text` names, read as atoi reads a number (leading white space and sign, then
// digits; 0 when there are none), reduced to its low 16 bits.
std::uint16_t PortFromText(const std::string& text) {
  return static_cast<std::uint16_t>(std::strtol(text.c_str(), nullptr, 10));
}

// Two arguments choose interactive mode and four a batch with the given files; any other
// number keeps every default and runs a batch.
Settings ReadCommandLine(const std::vector<std::string>& args) {
  Settings settings;
  if (args.size() != 2 && args.size() != 4) return settings;
  settings.address = args[0];
  settings.port = PortFromText(args[1]);
  settings.interactive = args.size() == 2;
  if (args.size() == 4) {
    settings.request_file = args[2];
    settings.response_file = args[3];
  }
  return settings;
}

struct AddressListDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// The IPv4 addresses that an address argument stands for, in the order to try them, or why
// there are none.
struct Resolution {
  std::vector<in_addr> addresses;
  std::string failure;  // when `addresses` is empty: the resolver's reason
};

// Resolves `address`: the address itself when it is in a notation that inet_addr reads
// (dotted, with every form that accepts), otherwise the IPv4 addresses of the host of that
// name.
Resolution ResolveIPv4(const std::string& address) {
  in_addr literal{};
  if (inet_aton(address.c_str(), &literal) != 0) return {{literal}, {}};

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(address.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    return {{}, status == EAI_SYSTEM ? ErrorText(errno) : std::string(gai_strerror(status))};
  }
  const std::unique_ptr<addrinfo, AddressListDeleter> list(found);

  Resolution resolution;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in socket_address{};
    std::memcpy(&socket_address, entry->ai_addr, sizeof(socket_address));
    resolution.addresses.push_back(socket_address.sin_addr);
  }
  if (resolution.addresses.empty()) resolution.failure = "no IPv4 address";
  return resolution;
}

// The one TCP connection to the server. Owns its socket, which it closes when destroyed, and
// cuts responses out of the received byte stream, so a response that arrives in many reads is
// taken whole and the next one starts where it ends. After a Connect() or Exchange() that
// failed, failure() says why, naming the server's address and port. Not thread-safe.
class ServerConnection {
 public:
  // Creates an IPv4 TCP socket; valid() tells whether that succeeded, and failure() why not.
  ServerConnection() : socket_(socket(AF_INET, SOCK_STREAM, 0)) {
    const int error = errno;
    if (!valid()) failure_ = "could not create a socket: " + ErrorText(error);
  }

  bool valid() const { return socket_.valid(); }
  const std::string& failure() const { return failure_; }

  // Connects to the first of the addresses of `address` that accepts on `port`.
  // REQUIRES: valid(). Returns false when the address cannot be resolved or none accepts.
  bool Connect(const std::string& address, std::uint16_t port) {
    const Resolution resolution = ResolveIPv4(address);
    if (resolution.addresses.empty()) {
      failure_ = "could not connect to " + Quoted(address) + " port " + std::to_string(port) +
                 ": bad address: " + resolution.failure;
      return false;
    }
    for (const in_addr& candidate : resolution.addresses) {
      sockaddr_in server{};
      server.sin_family = AF_INET;
      server.sin_port = htons(port);
      server.sin_addr = candidate;
      if (connect(socket_.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) {
        endpoint_ = Endpoint(address, candidate, port);
        // Each request is one small write followed by a wait: send it at once.
        const int on = 1;
        setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return true;
      }
      const int error = errno;
      failure_ =
          "could not connect to " + Endpoint(address, candidate, port) + ": " + ErrorText(error);
    }
    return false;
  }

  // Sends `request` whole and waits for the complete response. Returns its text, or nothing
  // when the server has closed the connection or a write or read failed.
  // REQUIRES: Connect() succeeded.
  std::optional<std::string> Exchange(std::string_view request) {
    if (!SendAll(request)) {
      const int error = errno;
      failure_ = "could not send to " + endpoint_ + ": " + ErrorText(error);
      return std::nullopt;
    }
    while (framer_.ready() == 0) {
      const ssize_t received = read(socket_.get(), read_buffer_.data(), read_buffer_.size());
      if (received < 0 && errno == EINTR) continue;
      if (received < 0) {
        const int error = errno;
        failure_ = "could not receive from " + endpoint_ + ": " + ErrorText(error);
        return std::nullopt;
      }
      if (received == 0) {
        failure_ = "the server at " + endpoint_ + " closed the connection";
        if (framer_.holds_partial()) failure_ += " in the middle of a response";
        return std::nullopt;
      }
      framer_.Feed(std::string_view(read_buffer_.data(), static_cast<std::size_t>(received)));
    }
    return std::move(framer_.Next()->text);
  }

 private:
  static constexpr std::size_t kReadSize = 64 * 1024;

  // "address:port" in dotted notation, followed by the argument in quotes when that was
  // written otherwise (a host name, or a form such as "127.1").
  static std::string Endpoint(const std::string& argument, in_addr address, std::uint16_t port) {
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    std::string endpoint = std::string(dotted) + ":" + std::to_string(port);
    if (argument != dotted) endpoint += " (" + Quoted(argument) + ")";
    return endpoint;
  }

  // Writes every byte of `bytes`; a peer that has gone makes it fail, never raise SIGPIPE.
  // On failure errno tells why.
  bool SendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) {
        if (sent == 0) errno = EPIPE;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  const kv::Descriptor socket_;
  std::string endpoint_;  // the address and port connected to
  std::string failure_;
  kv::MessageFramer framer_;
  std::string read_buffer_ = std::string(kReadSize, '\0');
};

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
  kv::Descriptor fd_;
  const int open_error_;
};

// The command text of an input line: the bytes before its first zero byte, if it holds one.
std::string_view CommandText(std::string_view line) { return line.substr(0, line.find('\0')); }

// The interactive rendering of a response: its message, or else its key and value.
std::string RenderInteractive(std::string_view response) {
  const kv::ParsedMessage parsed = kv::ParseXML(response);
  if (!parsed.message.empty()) return "OUT:\t" + parsed.message + "\n";
  return "OUT:\tkey: " + parsed.key + "\tvalue: " + parsed.value + "\n";
}

int ConnectionClosed(const ServerConnection& connection) {
  ReportError(connection.failure());
  Print(kConnectionClosed);
  return kFailure;
}

// Reads commands from standard input until "exit" or its end, sending each non-blank one and
// printing its response. Returns the exit status.
int RunInteractive(ServerConnection& connection) {
  Print(
      "Interactive mode: case sensitive command PUT, GET, DEL. Please enter \"exit\" to "
      "terminate\n");
  kv::LineReader input(STDIN_FILENO);
  std::string line;
  while (true) {
    Print("IN:\t");
    const kv::LineReader::Result read = input.Next(line);
    if (read == kv::LineReader::Result::kEnd) return kSuccess;
    if (read == kv::LineReader::Result::kError) {
      ReportError("could not read standard input: " + ErrorText(input.error()));
      return kFailure;
    }
    const std::string_view command = CommandText(line);
    if (command == "exit") return kSuccess;
    if (kv::isBlankCommand(command)) continue;
    const std::optional<std::string> response = connection.Exchange(kv::toXML(command));
    if (!response) return ConnectionClosed(connection);
    Print(RenderInteractive(*response));
  }
}

// Sends every non-blank line of the request file, printing each exchange and appending each
// rendered response to the response file. A response that cannot be written to the file is
// reported once and the batch goes on, as what it prints is unchanged; the status then tells
// that the file misses lines. Returns the exit status.
int RunBatch(ServerConnection& connection, const Settings& settings) {
  const kv::Descriptor requests(open(settings.request_file.c_str(), O_RDONLY | O_CLOEXEC));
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
  std::string line;
  kv::LineReader::Result read;
  while ((read = reader.Next(line)) == kv::LineReader::Result::kLine) {
    const std::string_view command = CommandText(line);
    if (kv::isBlankCommand(command)) continue;
    Print("SENDING:\t" + std::string(command) + " \n");
    const std::optional<std::string> response = connection.Exchange(kv::toXML(command));
    if (!response) return ConnectionClosed(connection);
    const std::string rendered = kv::bufferDump(*response);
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
    Print(kUsage);
    return kSuccess;
  }
  ServerConnection connection;
  if (!connection.valid()) {
    ReportError(connection.failure());
    Print("Network Error: Could not create socket\n");
    return kFailure;
  }
  const Settings settings = ReadCommandLine(args);
  if (!connection.Connect(settings.address, settings.port)) {
    ReportError(connection.failure());
    Print("Network Error: Could not connect\n");
    return kFailure;
  }
  Print("child {" + std::to_string(getpid()) + "} connected \n");
  return settings.interactive ? RunInteractive(connection) : RunBatch(connection, settings);
}
