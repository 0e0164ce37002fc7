// kvexport [sets [output]]: writes the export document of the record files under ServerData/
// of the working directory, for `sets` sets (default 4), to `output` or to standard output.
// Reads the record files only, so it may run beside a live server. Exit status 1 when the
// document cannot be written.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "store/record_store.h"

int main(int argc, char** argv) {
  const int sets = argc > 1 ? std::atoi(argv[1]) : 4;
  if (sets < 1) {
    std::fprintf(stderr, "kvexport: sets must be at least 1\n");
    return 1;
  }
  const kv::RecordStore store(sets);
  const std::string output = argc > 2 ? argv[2] : "standard output";
  const bool written = argc > 2 ? store.dumpToFile(output) : store.WriteExport(STDOUT_FILENO);
  if (!written) {
    std::fprintf(stderr, "kvexport: could not write the export to %s: %s\n", output.c_str(),
                 std::strerror(errno));
    return 1;
  }
  return 0;
}
