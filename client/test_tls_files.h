// Test support: the TLS test files of tests/tls_files.py (its module docstring lists them),
// made once per test program in a temporary directory, and beside them elsewhere.pem and
// elsewhere.key, a server's certificate signed by the same authority that names neither
// localhost nor 127.0.0.1. The tests that use them are built with KV_TLS_FILES, the path of
// tls_files.py.
#ifndef KV_CLIENT_TEST_TLS_FILES_H_
#define KV_CLIENT_TEST_TLS_FILES_H_

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/temp_dir.h"
#include "base/tls.h"

namespace kv::testing_support {

class TlsFiles {
 public:
  // The files, made at the first call; null when they could not be made (no python3 or no
  // openssl command), for the caller to skip.
  static const TlsFiles* Get() {
    static const std::unique_ptr<TlsFiles> made = [] {
      auto files = std::make_unique<TlsFiles>();
      return files->Make() ? std::move(files) : nullptr;
    }();
    return made.get();
  }

  std::string path(std::string_view name) const { return (dir_.root() / name).string(); }

  // A server's context with the certificate `name`.pem and its key, asking for a client
  // certificate signed by `client_ca` (a file name here; empty: asking for none).
  std::shared_ptr<const TlsContext> Server(std::string_view name,
                                           std::string_view client_ca = {}) const {
    std::string error;
    std::shared_ptr<const TlsContext> context =
        TlsContext::ForServer(path(std::string(name) + ".pem"), path(std::string(name) + ".key"),
                              client_ca.empty() ? std::string() : path(client_ca), &error);
    return context;
  }

  // A client's context trusting the authority `ca` (a file name here), presenting the
  // certificate `name`.pem and its key (empty: none).
  std::shared_ptr<const TlsContext> Client(std::string_view ca = "ca.pem",
                                           std::string_view name = {}) const {
    std::string error;
    const std::string certificate = name.empty() ? "" : path(std::string(name) + ".pem");
    const std::string key = name.empty() ? "" : path(std::string(name) + ".key");
    std::shared_ptr<const TlsContext> context =
        TlsContext::ForClient(path(ca), certificate, key, &error);
    return context;
  }

 private:
  bool Make() const {
    const std::string script = std::filesystem::path(KV_TLS_FILES).parent_path().string();
    const std::string command =
        "python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import tls_files; "
        "d = tls_files.make(sys.argv[2]); tls_files._signed(d, \"elsewhere\", \"ca\", "
        "extensions=\"subjectAltName=DNS:elsewhere.invalid\\nextendedKeyUsage=serverAuth\\n\")' "
        "'" +
        script + "' '" + dir_.root().string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  TempDir dir_{"kv_tls_files"};
};

}  // namespace kv::testing_support

#endif  // KV_CLIENT_TEST_TLS_FILES_H_
