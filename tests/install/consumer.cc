// A user's program on the installed client library: puts a key on the server at HOST PORT,
// reads it back, deletes it and looks for it again, checking every answer; and makes a TLS
// context from a file that is not there, which must fail naming it (the installed base/tls.h
// and OpenSSL link). On success it prints "put, get, del: as expected" and exits 0; otherwise
// it says on standard error what differed and exits 1 (2 for a wrong command line).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/tls.h"
#include "client/kvclient.h"

namespace {

using kv::client::Result;
using kv::client::Status;

// True when `result` has `status` (and, for a found get, `value`); says what differed if not.
bool Expect(std::string_view call, const Result& result, Status status,
            std::string_view value = {}) {
  if (result.status == status && result.value == value) return true;
  std::fprintf(stderr, "%.*s: got \"%.*s\" (value \"%s\", %s), expected \"%.*s\"\n",
               static_cast<int>(call.size()), call.data(),
               static_cast<int>(kv::client::StatusText(result.status).size()),
               kv::client::StatusText(result.status).data(), result.value.c_str(),
               result.detail.c_str(), static_cast<int>(kv::client::StatusText(status).size()),
               kv::client::StatusText(status).data());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[2]);
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "bad port: %s\n", argv[2]);
    return 2;
  }

  kv::client::Client store;
  if (!Expect("connect", store.Connect(argv[1], static_cast<std::uint16_t>(port)),
              Status::kSuccess)) {
    return 1;
  }
  const bool ok = Expect("put", store.Put("installed", "yes"), Status::kSuccess) &&
                  Expect("get", store.Get("installed"), Status::kSuccess, "yes") &&
                  Expect("del", store.Del("installed"), Status::kSuccess) &&
                  Expect("get after del", store.Get("installed"), Status::kDoesNotExist);
  if (!ok) return 1;

  std::string error;
  const std::string missing = "/nonexistent/kvclient-consumer-ca.pem";
  if (kv::TlsContext::ForClient(missing, "", "", &error) != nullptr ||
      error.find(missing) == std::string::npos) {
    std::fprintf(stderr, "a TLS context from %s: got \"%s\", expected a failure naming it\n",
                 missing.c_str(), error.c_str());
    return 1;
  }
  kv::client::Options options;
  options.tls = kv::TlsContext::ForClient("", "", "", &error);
  if (options.tls == nullptr) {
    std::fprintf(stderr, "a TLS context with the system's authorities: %s\n", error.c_str());
    return 1;
  }
  std::printf("put, get, del: as expected\n");
  return 0;
}
