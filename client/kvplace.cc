// kvplace: prints where keys are placed, for tests that compare placement across languages.
//
//   kvplace NAME...   reads keys from standard input, one a line (the line feed is not part of
//                     the key), and prints for each, one a line, the index among the NAMEs of
//                     the server that holds it.
// Exit status 0, or 1 without NAMEs or when standard input cannot be read.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "client/kvclient.h"
#include "client/line_reader.h"

int main(int argc, char** argv) {
  const std::vector<std::string> names(argv + 1, argv + argc);
  if (names.empty()) {
    std::fputs("usage: kvplace NAME... < keys\n", stderr);
    return 1;
  }
  kv::LineReader input(STDIN_FILENO);
  std::string key, out;
  kv::LineReader::Result read;
  while ((read = input.Next(key)) == kv::LineReader::Result::kLine) {
    out += std::to_string(kv::client::PlaceKey(key, names));
    out += '\n';
    if (out.size() >= 64 * 1024) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (read == kv::LineReader::Result::kError) {
    std::fprintf(stderr, "kvplace: could not read standard input: %s\n",
                 std::strerror(input.error()));
    return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
