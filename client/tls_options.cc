// The client programs' TLS options and the context they make.
#include "client/tls_options.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/tls.h"

namespace kv::client {

// Recognises the TLS words, keeps their values, and turns the finished set into a client context.
// A caller checks a word first, then stores it, and makes the context after the last option, since
// certificate and key may come in either order and are paired only then.
bool IsTlsOption(std::string_view word) {
  return word == "--tls" || word == "--tls-ca" || word == "--tls-cert" || word == "--tls-key";
}

bool TlsOptionTakesFile(std::string_view option) { return option != "--tls"; }

bool SetTlsOption(std::string_view option, std::string_view file, TlsOptions& options,
                  std::string& error) {
  if (option == "--tls") {
    options.tls = true;
    return true;
  }
  // Checked before anything is written, so a file kept earlier survives the error.
  if (file.empty()) {
    error = std::string(option) + " needs a file";
    return false;
  }
  // Any word but the two tested here lands in the key, hence the need for IsTlsOption beforehand.
  std::string& kept = option == "--tls-ca"     ? options.ca
                      : option == "--tls-cert" ? options.certificate
                                               : options.key;
  kept = file;
  return true;
}

std::optional<std::shared_ptr<const TlsContext>> MakeTlsContext(const TlsOptions& options,
                                                                std::string& error) {
  // A null pointer inside a filled optional means no TLS; an empty optional means an error.
  if (!options.wanted()) return std::shared_ptr<const TlsContext>();
  if (options.certificate.empty() != options.key.empty()) {
    error = options.certificate.empty() ? "--tls-key needs --tls-cert: give both or neither"
                                        : "--tls-cert needs --tls-key: give both or neither";
    return std::nullopt;
  }
  std::unique_ptr<TlsContext> context =
      TlsContext::ForClient(options.ca, options.certificate, options.key, &error);
  if (!context) return std::nullopt;
  return std::shared_ptr<const TlsContext>(std::move(context));
}

}  // namespace kv::client
