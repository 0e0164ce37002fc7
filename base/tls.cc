// TLS contexts and streams over OpenSSL.
#include "base/tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "base/file.h"

namespace kv {
namespace {

// OpenSSL's reason for the oldest error in its queue, the cause that the later ones report
// on ("no start line" before "PEM lib"), with the queue emptied; or `otherwise`.
std::string OpenSslReason(std::string_view otherwise = "unknown error") {
  std::string reason;
  for (unsigned long code; (code = ERR_get_error()) != 0;) {
    if (!reason.empty()) continue;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    const char* why = ERR_reason_error_string(code);
    reason = why != nullptr ? why : text;
  }
  return reason.empty() ? std::string(otherwise) : reason;
}

// The socket BIO, but writing with MSG_NOSIGNAL: a write to a peer that has gone fails with
// EPIPE instead of raising SIGPIPE, whatever the process does with that signal.
int SendNoSignal(BIO* bio, const char* data, int size) {
  errno = 0;
  const ssize_t sent = ::send(static_cast<int>(BIO_get_fd(bio, nullptr)), data,
                              static_cast<std::size_t>(size), MSG_NOSIGNAL);
  BIO_clear_retry_flags(bio);
  if (sent <= 0 && BIO_sock_should_retry(static_cast<int>(sent))) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

struct FreeMethod {
  void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};

const BIO_METHOD* SocketMethod() {
  static const std::unique_ptr<BIO_METHOD, FreeMethod> method = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    std::unique_ptr<BIO_METHOD, FreeMethod> made(
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                     "socket without SIGPIPE"));
    if (made) {
      BIO_meth_set_write(made.get(), SendNoSignal);
      BIO_meth_set_read(made.get(), BIO_meth_get_read(socket));
      BIO_meth_set_puts(made.get(), BIO_meth_get_puts(socket));
      BIO_meth_set_ctrl(made.get(), BIO_meth_get_ctrl(socket));
      BIO_meth_set_create(made.get(), BIO_meth_get_create(socket));
      BIO_meth_set_destroy(made.get(), BIO_meth_get_destroy(socket));
    }
    return made;
  }();
  return method.get();
}

// Puts `fd` (not owned) under `ssl` through the socket BIO above.
bool SetSocket(SSL* ssl, int fd) {
  const BIO_METHOD* method = SocketMethod();
  if (method == nullptr) return false;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return false;
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl, bio, bio);  // ssl owns it from here
  return true;
}

bool Fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

// A context of `method` that speaks TLS 1.2 and later only.
SSL_CTX* NewContext(const SSL_METHOD* method, std::string* error) {
  SSL_CTX* context = SSL_CTX_new(method);
  if (context == nullptr) {
    Fail(error, "Could not make a TLS context: " + OpenSslReason());
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // A write may be retried with the rest of its buffer moved: the stream's callers keep an
  // offset into a string that grows.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that closes its socket without a close_notify has closed the stream: the requests
  // and answers are framed by the protocol itself, so no truncation can go unnoticed. And no
  // renegotiation: once a stream is open, a write never has to wait for a read.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  return context;
}

// Why OpenSSL could not load the file at `path`: the system's reason when the file cannot be
// opened (OpenSSL says only "system lib" then), else OpenSSL's.
std::string LoadFailure(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    const int cause = errno;
    ERR_clear_error();
    return std::strerror(cause);
  }
  return OpenSslReason();
}

bool LoadOwn(SSL_CTX* context, const std::string& certificate, const std::string& key,
             std::string* error) {
  if (SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1) {
    return Fail(error, "Could not load the TLS certificate " + certificate + ": " +
                           LoadFailure(certificate));
  }
  const bool loaded = SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) == 1;
  if (!loaded && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
    return Fail(error, "Could not load the TLS key " + key + ": " + LoadFailure(key));
  }
  if (!loaded || SSL_CTX_check_private_key(context) != 1) {
    return Fail(error, "The TLS key " + key + " does not match the certificate " + certificate +
                           ": " + OpenSslReason());
  }
  return true;
}

bool LoadAuthority(SSL_CTX* context, const std::string& ca, std::string* error) {
  if (SSL_CTX_load_verify_locations(context, ca.c_str(), nullptr) != 1) {
    return Fail(error, "Could not load the TLS authority " + ca + ": " + LoadFailure(ca));
  }
  return true;
}

}  // namespace

class TlsContext::Made {};
class TlsStream::Made {};

void TlsContext::Free::operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
void TlsStream::Free::operator()(SSL* ssl) const { SSL_free(ssl); }

std::unique_ptr<TlsContext> TlsContext::ForServer(const std::string& certificate,
                                                  const std::string& key,
                                                  const std::string& client_ca,
                                                  std::string* error) {
  SSL_CTX* made = NewContext(TLS_server_method(), error);
  if (made == nullptr) return nullptr;
  auto context = std::make_unique<TlsContext>(Made(), made);
  if (!LoadOwn(made, certificate, key, error)) return nullptr;
  // A read takes all the socket holds, up to a buffer's worth, instead of one record's header
  // and then its body: the records beyond the first wait in the stream (has_pending).
  SSL_CTX_set_read_ahead(made, 1);
  // Every handshake is a full one: no session tickets to write, no cache of sessions to keep.
  SSL_CTX_set_num_tickets(made, 0);
  SSL_CTX_set_session_cache_mode(made, SSL_SESS_CACHE_OFF);
  if (!client_ca.empty()) {
    if (!LoadAuthority(made, client_ca, error)) return nullptr;
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(client_ca.c_str());
    if (names != nullptr) SSL_CTX_set_client_CA_list(made, names);
    SSL_CTX_set_verify(made, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return context;
}

std::unique_ptr<TlsContext> TlsContext::ForClient(const std::string& ca,
                                                  const std::string& certificate,
                                                  const std::string& key, std::string* error) {
  SSL_CTX* made = NewContext(TLS_client_method(), error);
  if (made == nullptr) return nullptr;
  auto context = std::make_unique<TlsContext>(Made(), made);
  if (ca.empty()) {
    if (SSL_CTX_set_default_verify_paths(made) != 1) {
      Fail(error, "Could not load the system's TLS authorities: " + OpenSslReason());
      return nullptr;
    }
  } else if (!LoadAuthority(made, ca, error)) {
    return nullptr;
  }
  if (!certificate.empty() && !LoadOwn(made, certificate, key, error)) return nullptr;
  SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
  return context;
}

std::unique_ptr<TlsStream> TlsStream::Accept(const TlsContext& context, int fd) {
  SSL* ssl = SSL_new(context.get());
  if (ssl == nullptr) return nullptr;
  auto stream = std::make_unique<TlsStream>(Made(), ssl);
  if (!SetSocket(ssl, fd)) return nullptr;
  SSL_set_accept_state(ssl);
  return stream;
}

std::unique_ptr<TlsStream> TlsStream::Connect(const TlsContext& context, int fd,
                                              std::string_view verify_name) {
  SSL* ssl = SSL_new(context.get());
  if (ssl == nullptr) return nullptr;
  auto stream = std::make_unique<TlsStream>(Made(), ssl);
  if (!SetSocket(ssl, fd)) return nullptr;
  if (!verify_name.empty()) {
    const std::string name(verify_name);
    SSL_set_tlsext_host_name(ssl, name.c_str());
    if (SSL_set1_host(ssl, name.c_str()) != 1) return nullptr;
  }
  SSL_set_connect_state(ssl);
  return stream;
}

TlsStatus TlsStream::Status(int result) {
  const int saved = errno;
  switch (SSL_get_error(ssl_.get(), result)) {
    case SSL_ERROR_NONE:
      return TlsStatus::kDone;
    case SSL_ERROR_WANT_READ:
      return TlsStatus::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return TlsStatus::kWantWrite;
    case SSL_ERROR_SYSCALL:
      error_number_ = saved != 0 ? saved : ECONNRESET;
      error_ = saved != 0 ? std::strerror(saved) : OpenSslReason("the peer closed the connection");
      ERR_clear_error();
      return TlsStatus::kFailed;
    case SSL_ERROR_ZERO_RETURN:  // a close where the call needed more (a handshake)
      error_number_ = ECONNRESET;
      error_ = "the peer closed the connection";
      ERR_clear_error();
      return TlsStatus::kFailed;
    case SSL_ERROR_SSL: {
      error_number_ = EPROTO;
      const long verified = SSL_get_verify_result(ssl_.get());
      error_ = OpenSslReason();
      if (verified != X509_V_OK) {
        error_ += std::string(" (") + X509_verify_cert_error_string(verified) + ")";
      }
      return TlsStatus::kFailed;
    }
    default:
      error_number_ = EPROTO;
      error_ = OpenSslReason();
      return TlsStatus::kFailed;
  }
}

TlsStatus TlsStream::Handshake() {
  if (handshake_done_) return TlsStatus::kDone;
  ERR_clear_error();
  errno = 0;
  const int result = SSL_do_handshake(ssl_.get());
  if (result == 1) {
    handshake_done_ = true;
    return TlsStatus::kDone;
  }
  const TlsStatus status = Status(result);
  return status == TlsStatus::kDone ? TlsStatus::kFailed : status;
}

TlsStatus TlsStream::Read(char* buffer, std::size_t size, std::size_t* got) {
  *got = 0;
  ERR_clear_error();
  errno = 0;
  std::size_t read = 0;
  const int result = SSL_read_ex(ssl_.get(), buffer, size, &read);
  if (result == 1) {
    *got = read;
    return TlsStatus::kDone;
  }
  if (SSL_get_error(ssl_.get(), result) == SSL_ERROR_ZERO_RETURN) return TlsStatus::kDone;
  return Status(result);
}

TlsStatus TlsStream::Write(std::string_view bytes, std::size_t* sent) {
  while (*sent < bytes.size()) {
    ERR_clear_error();
    errno = 0;
    std::size_t written = 0;
    const int result =
        SSL_write_ex(ssl_.get(), bytes.data() + *sent, bytes.size() - *sent, &written);
    if (result != 1) return Status(result);
    *sent += written;
  }
  return TlsStatus::kDone;
}

bool TlsStream::has_pending() const { return SSL_has_pending(ssl_.get()) == 1; }

void TlsStream::Close() {
  if (!handshake_done_) return;
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

}  // namespace kv
