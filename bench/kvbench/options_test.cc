// Tests of kvbench's command line where several servers are named (what --servers accepts,
// and the combinations it refuses before any connection is made) and where TLS is asked for.
#include "bench/kvbench/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::bench {
namespace {

// Four cores are passed whatever the machine has, so the default thread count, min(connections,
// cores), is the same wherever the test runs: 4 for the default 50 connections.
ParseResult Parse(const std::vector<const char*>& args) { return ParseOptions(args, 4); }

// A command line that is refused, and a part of the message it is refused with.
struct RefusedCase {
  std::vector<const char*> args;
  std::string error;
};

void ExpectRefused(const std::vector<RefusedCase>& cases) {
  for (const RefusedCase& c : cases) {
    const ParseResult parsed = Parse(c.args);
    std::string line;
    for (const char* arg : c.args) line += std::string(arg) + " ";
    // A case that parses ends this helper at once, so the cases after it go unchecked; a wrong
    // message, below, fails only its own case and the loop goes on.
    ASSERT_EQ(parsed.status, ParseResult::Status::kInvalid) << line;
    // A substring is enough, so a case pins the telling part of a message and not its whole
    // wording.
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << line << ": " << parsed.error;
  }
}

TEST(ServersOptionTest, KeepsTheNamesAsGivenInOrder) {
  const ParseResult parsed =
      Parse({"--servers", "127.0.0.1:7002,localhost:7001,10.0.0.1:65535", "-c", "3"});
  ASSERT_EQ(parsed.status, ParseResult::Status::kRun) << parsed.error;
  std::vector<std::string> names;
  for (const client::Server& server : parsed.options.servers) names.push_back(server.name());
  // Order matters as well as spelling: connection i goes to servers[i % 3], so a reordered list
  // would send the connections elsewhere.
  EXPECT_EQ(names,
            (std::vector<std::string>{"127.0.0.1:7002", "localhost:7001", "10.0.0.1:65535"}));
  EXPECT_EQ(parsed.options.servers[1].host, "localhost");
  EXPECT_EQ(parsed.options.servers[1].port, 7001);
}

TEST(ServersOptionTest, WithoutItOneServerByHostAndPort) {
  const ParseResult parsed = Parse({"-h", "10.1.2.3", "-p", "9000", "--proto", "resp"});
  ASSERT_EQ(parsed.status, ParseResult::Status::kRun) << parsed.error;
  // An empty list is what tells that host and port name the only server; resp is accepted here,
  // though it is refused beside --servers.
  EXPECT_TRUE(parsed.options.servers.empty());
  EXPECT_EQ(parsed.options.host, "10.1.2.3");
  EXPECT_EQ(parsed.options.port, 9000);
}

TEST(ServersOptionTest, RefusesWhatCannotBePlacedOrReached) {
  // An empty piece between or after commas counts as a name, so "a:1," fails on ''. Giving -h or
  // -p is refused in either order, even where -p repeats the default 8080. With three servers and
  // -c 2, i % 3 would never reach servers[2], and 10000001 is one key above kMaxSplitKeys.
  const std::vector<RefusedCase> cases = {
      {{"--servers", "127.0.0.1"}, "'127.0.0.1': expected HOST:PORT"},
      {{"--servers", ":7001"}, "':7001': expected HOST:PORT"},
      {{"--servers", "a:0"}, "port of 1 to 65535"},
      {{"--servers", "a:65536"}, "port of 1 to 65535"},
      {{"--servers", "a:1,"}, "'': expected HOST:PORT"},
      {{"--servers", "a:1,,b:2"}, "'': expected HOST:PORT"},
      // Another client naming the server "a:7001" would place keys differently.
      {{"--servers", "a:07001"}, "without leading zeros, as a:7001"},
      {{"--servers", "a:1,b:2,a:1"}, "a:1 is named twice"},
      {{"--servers", "a:1,b:2", "-h", "c"}, "leave out -h and -p"},
      {{"-p", "8080", "--servers", "a:1,b:2"}, "leave out -h and -p"},
      {{"--servers", "a:1,b:2", "--proto", "resp"}, "needs --proto kv"},
      {{"--servers", "a:1,b:2", "--proto", "echo"}, "needs --proto kv"},
      {{"--servers", "a:1,b:2,c:3", "-c", "2"}, "-c 3 or more"},
      {{"--servers", "a:1,b:2", "-k", "10000001"}, "at most 10^7 keys"},
  };
  ExpectRefused(cases);
}

TEST(ServersOptionTest, TakesTheLargestKeySpaceItSplitsAndNewKeys) {
  // 10000000 is exactly kMaxSplitKeys. With 0 every put takes a new key and there is no key space
  // to draw a get's key from, so that case asks for puts only.
  for (const char* keys : {"10000000", "0"}) {
    const char* ratio = std::string(keys) == "0" ? "1:0" : "1:1";
    const ParseResult parsed = Parse({"--servers", "a:1,b:2", "-k", keys, "-r", ratio});
    EXPECT_EQ(parsed.status, ParseResult::Status::kRun) << keys << ": " << parsed.error;
  }
}

TEST(TlsOptionTest, EachTlsOptionTurnsTlsOnWithItsFiles) {
  struct Case {
    std::vector<const char*> args;
    client::TlsOptions tls;
  };
  // The expected fields are the --tls flag, then the CA, certificate and key files. The flag stays
  // false when only files are given, so it does not alone say whether TLS is spoken; that is for
  // tls.wanted().
  const std::vector<Case> cases = {
      {{"-p", "6379"}, {}},  // in the clear
      {{"--tls"}, {true, "", "", ""}},
      {{"--tls-ca", "ca.pem"}, {false, "ca.pem", "", ""}},
      {{"--tls-cert", "client.pem", "--tls-key", "client.key"},
       {false, "", "client.pem", "client.key"}},
      {{"--tls-key", "k", "--tls-ca", "a", "--tls", "--tls-cert", "c"}, {true, "a", "c", "k"}},
      // The last of a repeated file counts, as for every other option.
      {{"--tls-ca", "first.pem", "--tls-ca", "second.pem"}, {false, "second.pem", "", ""}},
      // Every protocol and several servers speak it alike.
      {{"--proto", "resp", "--tls-ca", "ca.pem", "-p", "6380"}, {false, "ca.pem", "", ""}},
      {{"--proto", "echo", "--tls"}, {true, "", "", ""}},
      {{"--servers", "localhost:7001,127.0.0.1:7002", "--tls-ca", "ca.pem"},
       {false, "ca.pem", "", ""}},
  };
  for (const Case& c : cases) {
    const ParseResult parsed = Parse(c.args);
    std::string line;
    for (const char* arg : c.args) line += std::string(arg) + " ";
    ASSERT_EQ(parsed.status, ParseResult::Status::kRun) << line << ": " << parsed.error;
    const client::TlsOptions& tls = parsed.options.tls;
    EXPECT_EQ(tls.tls, c.tls.tls) << line;
    EXPECT_EQ(tls.ca, c.tls.ca) << line;
    EXPECT_EQ(tls.certificate, c.tls.certificate) << line;
    EXPECT_EQ(tls.key, c.tls.key) << line;
  }
}

TEST(TlsOptionTest, RefusesAnOptionWithoutItsFile) {
  // An option that ends the line lacks a value, while an empty string is a value but names no
  // file, so the two get different messages.
  const std::vector<RefusedCase> cases = {
      {{"--tls-ca"}, "--tls-ca needs a value"},
      {{"--tls-cert", "c", "--tls-key"}, "--tls-key needs a value"},
      {{"--tls-ca", ""}, "--tls-ca needs a file"},
      {{"--tls-cert", "", "--tls-key", "k"}, "--tls-cert needs a file"},
  };
  ExpectRefused(cases);
}

}  // namespace
}  // namespace kv::bench
