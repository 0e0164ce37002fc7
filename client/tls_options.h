// The TLS options of the client programs, the same in each: read from a command line and
// made into the TLS context that the client library is given (Options::tls).
//
//   --tls              speak TLS, trusting the system's authorities
//   --tls-ca FILE      trust the servers whose certificates this authority (PEM) signed;
//                      implies --tls
//   --tls-cert FILE    present this certificate (PEM) when the server asks for one; needs
//   --tls-key FILE     the key of it, and the other way round; implies --tls
//
// No option turns off the check that the server's certificate names the host connected to.
// kvcli and client read their options here, and a program with a loop of its own over its
// arguments (kvbench) can do as they do: IsTlsOption and TlsOptionTakesFile to know the words,
// SetTlsOption to keep them, MakeTlsContext once they are all read.
#ifndef KV_CLIENT_TLS_OPTIONS_H_
#define KV_CLIENT_TLS_OPTIONS_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/tls.h"

namespace kv::client {

// The TLS options as a command line gave them.
struct TlsOptions {
  bool tls = false;         // --tls
  std::string ca;           // --tls-ca; empty: the system's authorities
  std::string certificate;  // --tls-cert
  std::string key;          // --tls-key

  // True when any of the options was given, and so TLS is to be spoken.
  bool wanted() const { return tls || !ca.empty() || !certificate.empty() || !key.empty(); }
};

// True when `word` is one of the four options.
bool IsTlsOption(std::string_view word);
// True for the options that take a file (all but --tls). REQUIRES: IsTlsOption(option).
bool TlsOptionTakesFile(std::string_view option);

// Keeps `option` (IsTlsOption), with `file` for one that takes a file (ignored for --tls), in
// `options`; a later option of the same name replaces an earlier one. Returns false, with
// `error` saying so ("--tls-ca needs a file"), for an empty file name.
bool SetTlsOption(std::string_view option, std::string_view file, TlsOptions& options,
                  std::string& error);

// The context the options ask for: null when none was given (in the clear); nothing, with
// `error` a line that names the option or the file and what is wrong with it, when
// --tls-cert and --tls-key do not come together or a file cannot be loaded (missing, not
// PEM, a key that is not the certificate's). Reads the files and nothing else: no connection
// is made.
std::optional<std::shared_ptr<const TlsContext>> MakeTlsContext(const TlsOptions& options,
                                                                std::string& error);

}  // namespace kv::client

#endif  // KV_CLIENT_TLS_OPTIONS_H_
