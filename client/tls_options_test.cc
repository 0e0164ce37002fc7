// Tests of the client programs' TLS options: which words they are, what they keep, and the
// context or the error that the values make.
#include "client/tls_options.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/tls.h"
#include "client/test_tls_files.h"

namespace kv::client {
namespace {

using testing_support::TlsFiles;

// Exercises the option functions on plain strings first, then makes contexts from real certificate
// files. The first two tests need no files; the last takes them from the shared TlsFiles and is
// skipped when they could not be made. It runs a table of cases in which an empty expected error
// stands for success.
TEST(TlsOptionsTest, KeepsEachOptionAndRefusesAnEmptyFile) {
  EXPECT_TRUE(IsTlsOption("--tls"));
  EXPECT_TRUE(IsTlsOption("--tls-key"));
  // Words are matched whole, so neither a value joined with '=' nor a shortened word counts.
  EXPECT_FALSE(IsTlsOption("--tls-ca=x"));
  EXPECT_FALSE(IsTlsOption("--tl"));
  EXPECT_FALSE(TlsOptionTakesFile("--tls"));
  EXPECT_TRUE(TlsOptionTakesFile("--tls-cert"));

  TlsOptions options;
  std::string error;
  EXPECT_FALSE(options.wanted());
  ASSERT_TRUE(SetTlsOption("--tls-ca", "a.pem", options, error));
  ASSERT_TRUE(SetTlsOption("--tls-cert", "c.pem", options, error));
  ASSERT_TRUE(SetTlsOption("--tls-key", "c.key", options, error));
  // The second --tls-ca must replace "a.pem" without touching the certificate or the key.
  ASSERT_TRUE(SetTlsOption("--tls-ca", "b.pem", options, error));
  // The file options leave the tls flag alone; wanted() is true because it also looks at the three
  // strings.
  EXPECT_FALSE(options.tls);
  EXPECT_TRUE(options.wanted());
  EXPECT_EQ(options.ca, "b.pem");
  EXPECT_EQ(options.certificate, "c.pem");
  EXPECT_EQ(options.key, "c.key");

  EXPECT_FALSE(SetTlsOption("--tls-cert", "", options, error));
  EXPECT_EQ(error, "--tls-cert needs a file");
  // The refused call must not have cleared the certificate kept before it.
  EXPECT_EQ(options.certificate, "c.pem");

  TlsOptions plain;
  // An empty file is accepted here because --tls returns before the file is looked at.
  ASSERT_TRUE(SetTlsOption("--tls", "", plain, error));
  EXPECT_TRUE(plain.tls && plain.wanted());
}

TEST(TlsOptionsTest, NoOptionMeansTheClear) {
  std::string error;
  const std::optional<std::shared_ptr<const TlsContext>> context =
      MakeTlsContext(TlsOptions{}, error);
  // Asserted before the dereference below, which an empty optional would not allow. The filled
  // optional says there was no error, and the null inside it says no TLS.
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(*context, nullptr);
}

TEST(TlsOptionsTest, MakesTheContextOrSaysWhatIsWrong) {
  const TlsFiles* files = TlsFiles::Get();
  // GTEST_SKIP returns from the test, so files is not null from here on.
  if (files == nullptr) GTEST_SKIP() << "python3 or openssl could not make certificates";
  const std::string missing = files->path("missing.pem");
  // The options: {--tls, --tls-ca, --tls-cert, --tls-key}.
  struct Case {
    std::string name;
    TlsOptions options;
    std::string error;  // what the error begins with; empty: a context is made
  };
  // The braces fill TlsOptions by position, and its last three members are all strings, so
  // reordering them would still compile but change what these cases mean. Only the first and last
  // rows set tls; in the others the file names alone ask for TLS.
  const Case cases[] = {
      {"--tls alone", {true, "", "", ""}, ""},
      {"an authority", {false, files->path("ca.pem"), "", ""}, ""},
      {"an authority and a certificate",
       {false, files->path("ca.pem"), files->path("client.pem"), files->path("client.key")},
       ""},
      {"a certificate alone",
       {false, "", files->path("client.pem"), files->path("client.key")},
       ""},
      {"a missing authority",
       {false, missing, "", ""},
       "Could not load the TLS authority " + missing},
      {"a key for an authority",
       {false, files->path("ca.key"), "", ""},
       "Could not load the TLS authority " + files->path("ca.key")},
      {"a missing certificate",
       {false, "", missing, files->path("client.key")},
       "Could not load the TLS certificate " + missing},
      {"a missing key",
       {false, "", files->path("client.pem"), missing},
       "Could not load the TLS key " + missing},
      {"the key of another certificate",
       {false, "", files->path("client.pem"), files->path("stranger.key")},
       "The TLS key " + files->path("stranger.key") + " does not match the certificate " +
           files->path("client.pem")},
      {"a certificate without its key",
       {false, "", files->path("client.pem"), ""},
       "--tls-cert needs --tls-key: give both or neither"},
      {"a key without its certificate",
       {true, "", "", files->path("client.key")},
       "--tls-key needs --tls-cert: give both or neither"},
  };
  for (const Case& c : cases) {
    // All cases share the assertions below, so the name is what tells which one failed.
    SCOPED_TRACE(c.name);
    std::string error;
    const std::optional<std::shared_ptr<const TlsContext>> context =
        MakeTlsContext(c.options, error);
    if (c.error.empty()) {
      ASSERT_TRUE(context.has_value()) << error;
      // A null here would mean that the options were taken as asking for no TLS.
      EXPECT_NE(*context, nullptr);
    } else {
      EXPECT_FALSE(context.has_value());
      // Only the beginning is compared, leaving whatever follows the file name free to vary. An
      // error shorter than expected is no problem for substr, which stops at its end, and the
      // comparison then fails.
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    }
  }
}

}  // namespace
}  // namespace kv::client
