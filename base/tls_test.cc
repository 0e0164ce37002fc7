// Tests of TLS over a socket pair: handshakes that must succeed and those that must fail
// (no client certificate, one from another authority), the bytes passed through unchanged, and
// the files a context refuses to load. Certificates are made with the openssl command.
#include "base/tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/file.h"
#include "base/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// An authority and certificates it signed, made once for the suite.
class Authorities {
 public:
  Authorities() {
    // The chain stops at the first command that fails and leaves ok_ false. Each authority is made
    // before the Sign calls that use it, since signing reads its .pem and .key. With -nodes the
    // keys are unencrypted, so no command asks for a passphrase.
    ok_ = Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
              "-subj /CN=test-ca") &&
          Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem "
              "-days 2 -subj /CN=other-ca") &&
          Sign("server", "ca") && Sign("client", "ca") && Sign("stranger", "other");
  }
  bool ok() const { return ok_; }
  std::string path(const std::string& name) const { return (dir_.root() / name).string(); }

 private:
  bool Run(const std::string& command) const {
    // std::system starts a new shell each time, so every command needs its own cd; if the cd
    // fails, the result is nonzero too.
    const std::string line = "cd " + dir_.root().string() + " && " + command + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
  }
  bool Sign(const std::string& name, const std::string& ca) const {
    // Makes a new key and a signing request, then has the authority sign it. The name becomes the
    // CN: Sign("server", "ca") leaves server.key and a server.pem for the host name "server".
    return Run("openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
               ".csr -subj /CN=" + name) &&
           Run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
               ".key -CAcreateserial -out " + name + ".pem -days 2");
  }

  // Initialized before the constructor's body runs, whose commands already work in this directory.
  TempDir dir_;
  bool ok_ = false;
};

// Built at the first call and kept until the process exits, so the five RSA key pairs are
// generated once, not per test.
const Authorities& Certificates() {
  static const Authorities made;
  return made;
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here, like a failed ASSERT below, keeps the test's body from running.
    if (!Certificates().ok()) GTEST_SKIP() << "the openssl command could not make certificates";
    int fds[2];
    // The ends must be non-blocking: one thread drives both sides, so a read that waited for the
    // peer would hang the test.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    server_fd_.reset(fds[0]);
    client_fd_.reset(fds[1]);
  }

  static std::string Path(const std::string& name) { return Certificates().path(name); }

  std::unique_ptr<TlsContext> Server(const std::string& client_ca) {
    std::string error;
    auto context = TlsContext::ForServer(Path("server.pem"), Path("server.key"), client_ca, &error);
    EXPECT_TRUE(context) << error;
    return context;
  }
  std::unique_ptr<TlsContext> Client(const std::string& name) {
    std::string error;
    auto context = name.empty() ? TlsContext::ForClient(Path("ca.pem"), "", "", &error)
                                : TlsContext::ForClient(Path("ca.pem"), Path(name + ".pem"),
                                                        Path(name + ".key"), &error);
    EXPECT_TRUE(context) << error;
    return context;
  }

  // Steps both handshakes until both are done or one fails; true if both are done.
  static bool Shake(TlsStream& server, TlsStream& client) {
    // With TLS 1.3 and a client certificate, in step 0 the server wants to read and the client
    // sends its hello; in step 1 the server answers and the client finishes; in step 2 the server
    // judges the certificate. A client that is done therefore proves nothing yet: a refusal shows
    // as the server's kFailed one step later. The bound ends a handshake that makes no progress.
    for (int step = 0; step < 100; ++step) {
      const TlsStatus s = server.Handshake();
      const TlsStatus c = client.Handshake();
      if (s == TlsStatus::kFailed || c == TlsStatus::kFailed) return false;
      if (s == TlsStatus::kDone && c == TlsStatus::kDone) return true;
    }
    return false;
  }

  // Both ends of the socket pair as streams of the test authority's server and client, their
  // handshake done.
  struct Shaken {
    // Members are destroyed in reverse order, so the streams go before the contexts, which must
    // outlive them.
    std::unique_ptr<TlsContext> server_context, client_context;
    std::unique_ptr<TlsStream> server, client;
  };
  Shaken Open() {
    Shaken ends{.server_context = Server(""), .client_context = Client(""), .server = nullptr,
                .client = nullptr};
    ends.server = TlsStream::Accept(*ends.server_context, server_fd_.get());
    // The name must match the CN that Sign put into server.pem, or the client fails the handshake.
    ends.client = TlsStream::Connect(*ends.client_context, client_fd_.get(), "server");
    // Fatal assertions need a void function, so failures here are non-fatal and the callers check
    // HasFailure() before they use the streams.
    EXPECT_TRUE(ends.server && ends.client);
    if (ends.server && ends.client) {
      EXPECT_TRUE(Shake(*ends.server, *ends.client))
          << ends.server->error() << " / " << ends.client->error();
    }
    return ends;
  }

  UniqueFd server_fd_, client_fd_;
};

TEST_F(TlsTest, BytesPassUnchangedOnceTheHandshakeIsDone) {
  const Shaken ends = Open();
  ASSERT_FALSE(HasFailure());
  TlsStream* const server = ends.server.get();
  TlsStream* const client = ends.client.get();

  const std::string request = "<?xml version=\"1.0\"?>\0<KVMessage type=\"getreq\">" +
                              std::string(100000, 'k') + "</KVMessage>";
  std::size_t sent = 0;
  std::string received;
  char buffer[16384];
  // The two sides take turns because a full socket buffer stops Write with kWantWrite until the
  // server drains it. `sent` keeps the position between steps, and once it reaches the end Write
  // returns kDone at once. A Read gives one record at most, 16384 bytes, so 100000 bytes take at
  // least seven steps.
  for (int step = 0; step < 1000 && received.size() < request.size(); ++step) {
    const TlsStatus wrote = client->Write(request, &sent);
    ASSERT_NE(wrote, TlsStatus::kFailed) << client->error();
    std::size_t got = 0;
    const TlsStatus read = server->Read(buffer, sizeof buffer, &got);
    ASSERT_NE(read, TlsStatus::kFailed) << server->error();
    received.append(buffer, got);
  }
  EXPECT_EQ(received, request);
}

// The process keeps SIGPIPE's default here, which would end it at a plain write to the gone peer.
TEST_F(TlsTest, AWriteToAPeerThatHasGoneFailsWithoutASignal) {
  const Shaken ends = Open();
  ASSERT_FALSE(HasFailure());
  TlsStream* const server = ends.server.get();
  client_fd_.reset();

  const std::string answer(100000, 'a');
  std::size_t sent = 0;
  EXPECT_EQ(server->Write(answer, &sent), TlsStatus::kFailed);
  // The errno of the failed send() reaches error_number_ through Status, which reports it in place
  // of ECONNRESET because it is nonzero.
  EXPECT_EQ(server->error_number(), EPIPE) << server->error();
}

TEST_F(TlsTest, ClientCertificatesAreCheckedAgainstTheServersAuthority) {
  struct Case {
    std::string client;  // its certificate; empty: none
    bool admitted;
  };
  for (const Case& c : {Case{"client", true}, Case{"", false}, Case{"stranger", false}}) {
    // The fixture has already run SetUp once; running it again gives each case a new socket pair,
    // free of the bytes and the state of the handshake before. The previous case's streams are
    // gone by then, being local to the loop body.
    SetUp();
    const auto server_context = Server(Path("ca.pem"));
    std::string error;
    const auto client_context = c.client.empty()
                                    ? TlsContext::ForClient(Path("ca.pem"), "", "", &error)
                                    : TlsContext::ForClient(Path("ca.pem"), Path(c.client + ".pem"),
                                                            Path(c.client + ".key"), &error);
    ASSERT_TRUE(client_context) << error;
    const auto server = TlsStream::Accept(*server_context, server_fd_.get());
    const auto client = TlsStream::Connect(*client_context, client_fd_.get());
    const bool shaken = Shake(*server, *client);
    EXPECT_EQ(shaken, c.admitted) << "client certificate '" << c.client << "': " << server->error();
    if (!c.admitted) {
      EXPECT_FALSE(server->error().empty());
    }
  }
}

TEST_F(TlsTest, ClientRefusesAServerItsAuthorityDidNotSign) {
  std::string error;
  const auto server_context =
      TlsContext::ForServer(Path("stranger.pem"), Path("stranger.key"), "", &error);
  ASSERT_TRUE(server_context) << error;
  const auto client_context = Client("");
  const auto server = TlsStream::Accept(*server_context, server_fd_.get());
  // No name is passed, so the refusal must come from the unknown authority and not from a host
  // name mismatch.
  const auto client = TlsStream::Connect(*client_context, client_fd_.get());
  EXPECT_FALSE(Shake(*server, *client));
  EXPECT_NE(client->error().find("certificate"), std::string::npos) << client->error();
}

TEST_F(TlsTest, FilesThatCannotServeAreRefusedWithTheirNames) {
  struct Case {
    std::string certificate, key, ca, says;
  };
  // ForServer loads the certificate, then the key, then the authority, and stops at the first
  // failure. Each case spoils one file and keeps those loaded before it good, so the message must
  // name that file.
  const Case cases[] = {
      {Path("missing.pem"), Path("server.key"), "",
       "Could not load the TLS certificate " + Path("missing.pem")},
      {Path("server.pem"), Path("missing.key"), "",
       "Could not load the TLS key " + Path("missing.key")},
      {Path("server.pem"), Path("client.key"), "",
       "The TLS key " + Path("client.key") + " does not match the certificate " +
           Path("server.pem")},
      {Path("server.pem"), Path("server.key"), Path("missing-ca.pem"),
       "Could not load the TLS authority " + Path("missing-ca.pem")},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(TlsContext::ForServer(c.certificate, c.key, c.ca, &error));
    // rfind from position 0 can match only at the start, so this tests a prefix; the reason that
    // follows it is left open.
    EXPECT_EQ(error.rfind(c.says, 0), 0u) << error;
  }
}

}  // namespace
}  // namespace kv
