// Entry point of the server: `server [port [sets [nway [threads]]]]`.
//
// Reads the command line (defaults 8080, 4, 8, 4), makes the cache and the worker pool, opens
// the listening socket and runs the connection loop until 30000 ms pass without a network
// event. Then it lets every job finish, closes every socket, writes the cache snapshot to
// "ServerData/CacheXML.xml" and exits with status 0. A start-up failure prints a line on
// standard error and exits with status 255, before anything listens.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cache/cache.h"
#include "pool/thread_pool.h"
#include "server/connection_loop.h"
#include "server/console.h"
#include "server/listener.h"

namespace {

constexpr int kStartupFailure = 255;
constexpr long long kMaxThreads = 1024;

// Prints a start-up failure that has no system error behind it.
int StartupFailure(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  return kStartupFailure;
}

}  // namespace

int main(int argc, char** argv) {
  // Each argument that is present replaces its default, read as atoi reads it.
  int port = 8080;
  int sets = 4;
  int nway = 8;
  long long threads = 4;
  if (argc > 1) port = std::atoi(argv[1]);
  if (argc > 2) sets = std::atoi(argv[2]);
  if (argc > 3) nway = std::atoi(argv[3]);
  if (argc > 4) threads = std::atoi(argv[4]);

  if (sets < 1 || nway < 1) {
    return StartupFailure("Invalid arguments: sets and nway must be at least 1");
  }
  if (threads < 0 || threads > kMaxThreads) {
    return StartupFailure("Invalid arguments: threads must be between 0 and 1024");
  }
  // A send to a peer that has gone must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::error_code error;
  if (!std::filesystem::is_directory("ServerData", error)) {
    std::fprintf(stderr, "Warning: ServerData/ does not exist: records cannot be stored\n");
  }
  std::unique_ptr<kv::Cache> cache = kv::Cache::cacheInit(sets, nway);
  if (!cache) return StartupFailure("Could not allocate the cache");
  std::unique_ptr<kv::ThreadPool> pool = kv::tpool_create(static_cast<std::size_t>(threads));
  if (!pool) return StartupFailure("Could not start the worker threads");

  kv::Console console(stdout, stderr);
  kv::UniqueFd listener = kv::OpenListener(port, console);
  if (!listener.valid()) return kStartupFailure;

  kv::ConnectionLoop loop(listener.get(), *pool, *cache, console);
  if (const int error = loop.setup_error(); error != 0) {
    console.Error("eventfd() failed", error);
    console.Flush();
    return kStartupFailure;
  }
  loop.Run();

  pool->tpool_wait();
  pool->tpool_destroy();
  loop.CloseAll();
  listener.reset();
  cache->toXML("ServerData/CacheXML.xml");
  return 0;
}
