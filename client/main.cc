// Entry point of the client: `client [address port [requestFile responseFile]]`.
//
// Creates its socket, reads the command line, connects to the server over IPv4 TCP and then
// sends one request at a time over that one connection, each after the previous response has
// been read whole and shown:
//   - no arguments, or one, three, five or more: batch mode against 127.0.0.1:8080 with the
//     request file "ClientData/batchRequest.txt" and the response file
//     "ClientData/batchResponse.txt";
//   - `address port`: interactive mode, commands typed on standard input;
//   - `address port requestFile responseFile`: batch mode with those files.
// Everything, errors included, is printed on standard output and flushed line by line. Exit
// status 0 at the normal end, 1 when the socket, the connection or a batch file cannot be
// opened, or when the connection fails while in use.
#include <arpa/inet.h>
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
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/command.h"
#include "message/message.h"

namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;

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

// The IPv4 addresses that `address` stands for, in the order to try them: the address itself
// when it is in a notation that inet_addr reads (dotted, with every form that accepts), otherwise
// the IPv4 addresses of the host of that name. Empty when the name cannot be resolved.
std::vector<in_addr> ResolveIPv4(const std::string& address) {
  in_addr literal{};
  if (inet_aton(address.c_str(), &literal) != 0) return {literal};

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0) return {};
  const std::unique_ptr<addrinfo, AddressListDeleter> list(found);

  std::vector<in_addr> addresses;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in socket_address{};
    std::memcpy(&socket_address, entry->ai_addr, sizeof(socket_address));
    addresses.push_back(socket_address.sin_addr);
  }
  return addresses;
}

// The one TCP connection to the server. Owns its socket, which it closes when destroyed, and
// cuts responses out of the received byte stream, so a response that arrives in many reads is
// taken whole and the next one starts where it ends. Not thread-safe.
class ServerConnection {
 public:
  // Creates an IPv4 TCP socket; valid() tells whether that succeeded.
  ServerConnection() : socket_(socket(AF_INET, SOCK_STREAM, 0)) {}
  ~ServerConnection() {
    if (valid()) close(socket_);
  }
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  bool valid() const { return socket_ >= 0; }

  // Connects to the first of the addresses of `address` that accepts on `port`.
  // REQUIRES: valid(). Returns false when the address cannot be resolved or none accepts.
  bool Connect(const std::string& address, std::uint16_t port) {
    for (const in_addr& candidate : ResolveIPv4(address)) {
      sockaddr_in server{};
      server.sin_family = AF_INET;
      server.sin_port = htons(port);
      server.sin_addr = candidate;
      if (connect(socket_, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) == 0) {
        // Each request is one small write followed by a wait: send it at once.
        const int on = 1;
        setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return true;
      }
    }
    return false;
  }

  // Sends `request` whole and waits for the complete response. Returns its text, or nothing
  // when the server has closed the connection or a write or read failed.
  // REQUIRES: Connect() succeeded.
  std::optional<std::string> Exchange(std::string_view request) {
    if (!SendAll(request)) return std::nullopt;
    while (framer_.ready() == 0) {
      const ssize_t received = read(socket_, read_buffer_.data(), read_buffer_.size());
      if (received < 0 && errno == EINTR) continue;
      if (received <= 0) return std::nullopt;
      framer_.Feed(std::string_view(read_buffer_.data(), static_cast<std::size_t>(received)));
    }
    return std::move(framer_.Next()->text);
  }

 private:
  static constexpr std::size_t kReadSize = 64 * 1024;

  // Writes every byte of `bytes`; a peer that has gone makes it fail, never raise SIGPIPE.
  bool SendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  const int socket_;
  kv::MessageFramer framer_;
  std::string read_buffer_ = std::string(kReadSize, '\0');
};

// The command text of an input line: the bytes before its first zero byte, if it holds one.
std::string_view CommandText(std::string_view line) { return line.substr(0, line.find('\0')); }

// The interactive rendering of a response: its message, or else its key and value.
std::string RenderInteractive(std::string_view response) {
  const kv::ParsedMessage parsed = kv::ParseXML(response);
  if (!parsed.message.empty()) return "OUT:\t" + parsed.message + "\n";
  return "OUT:\tkey: " + parsed.key + "\tvalue: " + parsed.value + "\n";
}

int ConnectionClosed() {
  Print(kConnectionClosed);
  return kFailure;
}

// Reads commands from standard input until "exit" or its end, sending each non-blank one and
// printing its response. Returns the exit status.
int RunInteractive(ServerConnection& connection) {
  Print(
      "Interactive mode: case sensitive command PUT, GET, DEL. Please enter \"exit\" to "
      "terminate\n");
  std::string line;
  while (true) {
    Print("IN:\t");
    if (!std::getline(std::cin, line)) return kSuccess;
    const std::string_view command = CommandText(line);
    if (command == "exit") return kSuccess;
    if (kv::isBlankCommand(command)) continue;
    const std::optional<std::string> response = connection.Exchange(kv::toXML(command));
    if (!response) return ConnectionClosed();
    Print(RenderInteractive(*response));
  }
}

// Sends every non-blank line of the request file, printing each exchange and appending each
// rendered response to the response file. Returns the exit status.
int RunBatch(ServerConnection& connection, const Settings& settings) {
  std::ifstream requests(settings.request_file, std::ios::binary);
  if (!requests) {
    Print(kFileError);
    return kFailure;
  }
  std::ofstream responses(settings.response_file, std::ios::binary | std::ios::app);
  if (!responses) {
    Print(kFileError);
    return kFailure;
  }
  std::string line;
  while (std::getline(requests, line)) {
    const std::string_view command = CommandText(line);
    if (kv::isBlankCommand(command)) continue;
    Print("SENDING:\t" + std::string(command) + " \n");
    const std::optional<std::string> response = connection.Exchange(kv::toXML(command));
    if (!response) return ConnectionClosed();
    const std::string rendered = kv::bufferDump(*response);
    Print("RESPONSE:\t" + rendered + "\n");
    responses << rendered << '\n' << std::flush;
    Print(kSeparator);
  }
  return kSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  ServerConnection connection;
  if (!connection.valid()) {
    Print("Network Error: Could not create socket\n");
    return kFailure;
  }
  const Settings settings = ReadCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!connection.Connect(settings.address, settings.port)) {
    Print("Network Error: Could not connect\n");
    return kFailure;
  }
  Print("child {" + std::to_string(getpid()) + "} connected \n");
  return settings.interactive ? RunInteractive(connection) : RunBatch(connection, settings);
}
