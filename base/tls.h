// TLS over a socket, with OpenSSL: the context of a server (its certificate and key, and the
// authority whose certificates its clients must present, if any) or of a client (the authority
// it trusts, and its own certificate if the server asks for one), and one connection's stream.
//
// The stream works on a non-blocking socket and never waits: each call does what the socket
// allows now and says whether it must wait until the socket is readable or writable. The bytes
// of the KV protocol pass through it unchanged. Versions below TLS 1.2 are refused.
//
// Built as the library kvtls (base/CMakeLists.txt), apart from base itself, so that only the
// programs that speak TLS link OpenSSL.
#ifndef KV_BASE_TLS_H_
#define KV_BASE_TLS_H_

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

using SSL_CTX = struct ssl_ctx_st;
using SSL = struct ssl_st;

namespace kv {

class TlsContext {
 public:
  // A server's context: its certificate chain (PEM) and private key, which must match; with
  // `client_ca`, every client must present a certificate that authority signed, or its
  // handshake fails. nullptr, with `error` set to a line that names the file and the reason,
  // if a file cannot be read or the key does not match the certificate.
  static std::unique_ptr<TlsContext> ForServer(const std::string& certificate,
                                               const std::string& key, const std::string& client_ca,
                                               std::string* error);
  // A client's context: it trusts the servers whose certificates `ca` signed (empty: the
  // system's authorities) and, with `certificate` and `key`, presents its own when asked.
  // Server names are not checked against the certificate unless `verify_name` is given to
  // the stream.
  static std::unique_ptr<TlsContext> ForClient(const std::string& ca,
                                               const std::string& certificate,
                                               const std::string& key, std::string* error);

  class Made;  // lets the two above alone construct a context
  TlsContext(const Made&, SSL_CTX* context) : context_(context) {}
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* get() const { return context_.get(); }

 private:
  struct Free {
    void operator()(SSL_CTX* context) const;
  };
  std::unique_ptr<SSL_CTX, Free> context_;
};

// What a stream's call came to.
enum class TlsStatus {
  kDone,       // it did what was asked (for Read: some bytes, or the peer's clean close)
  kWantRead,   // wait until the socket is readable, then call again
  kWantWrite,  // wait until the socket is writable, then call again
  kFailed,     // the connection is unusable; error() says why
};

class TlsStream {
 public:
  // A stream over the connected socket `fd` (not owned; it must outlive the stream), as the
  // server or the client side of `context`, which must outlive it too. `verify_name`: the
  // client checks that the server's certificate names this host.
  static std::unique_ptr<TlsStream> Accept(const TlsContext& context, int fd);
  static std::unique_ptr<TlsStream> Connect(const TlsContext& context, int fd,
                                            std::string_view verify_name = {});
  class Made;  // lets Accept and Connect alone construct a stream
  TlsStream(const Made&, SSL* ssl) : ssl_(ssl) {}
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Goes on with the handshake.
  TlsStatus Handshake();
  bool handshake_done() const { return handshake_done_; }

  // Reads up to `size` plaintext bytes into `buffer`: what is left of one record at most, so
  // a reader that wants everything available calls again until kWantRead, or while
  // has_pending(). kDone with `*got` bytes;
  // `*got` == 0 on kDone means the peer closed the stream (with or without a close_notify).
  TlsStatus Read(char* buffer, std::size_t size, std::size_t* got);
  // Writes `bytes` from `*sent` on, advancing `*sent` by what was taken. kDone once all are.
  TlsStatus Write(std::string_view bytes, std::size_t* sent);

  // True while bytes taken from the socket wait in the stream, to be had by Read without the
  // socket becoming readable. A server's streams read ahead: a read takes all the socket
  // holds, so that one system call brings many records.
  bool has_pending() const;

  // Sends a close_notify if the socket takes it now; never waits, and what comes of it does
  // not matter: the socket is closed next.
  void Close();

  // Why the last call failed, for a person: OpenSSL's reason or the system's error.
  const std::string& error() const { return error_; }
  // And as an errno: the system's error, ECONNRESET for a peer that went away in the middle
  // of a record, EPROTO for a failure of TLS itself.
  int error_number() const { return error_number_; }

  // The largest plaintext of one record.
  static constexpr std::size_t kMaxRecord = 16384;

 private:
  struct Free {
    void operator()(SSL* ssl) const;
  };
  // The status of an OpenSSL call that returned `result`, with error_ set when it failed.
  TlsStatus Status(int result);

  std::unique_ptr<SSL, Free> ssl_;
  bool handshake_done_ = false;
  std::string error_;
  int error_number_ = 0;
};

}  // namespace kv

#endif  // KV_BASE_TLS_H_
