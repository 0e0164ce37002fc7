// The HTTP GET of a metrics endpoint, on libcurl's easy interface.
#include "client/kvcli_metrics.h"

#include <curl/curl.h>

#include <array>
#include <memory>

namespace kv::cli {
namespace {

constexpr long kConnectTimeoutMs = 2000;
constexpr long kTimeoutMs = 5000;

// libcurl's process-wide state, set up for one fetch and torn down after it.
class CurlGlobal {
 public:
  CurlGlobal() : code_(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
  ~CurlGlobal() {
    if (code_ == CURLE_OK) curl_global_cleanup();
  }
  CURLcode code() const { return code_; }

 private:
  const CURLcode code_;
};

struct EasyCloser {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct Body {
  std::string text;
  bool too_long = false;
};

// libcurl's write callback: appends what came to the Body at `user`, up to kMaxMetricsBytes.
// Returning less than was given makes libcurl stop with CURLE_WRITE_ERROR.
std::size_t Append(char* data, std::size_t size, std::size_t count, void* user) {
  Body& body = *static_cast<Body*>(user);
  const std::size_t bytes = size * count;
  if (body.text.size() + bytes > kMaxMetricsBytes) {
    body.too_long = true;
    return 0;
  }
  body.text.append(data, bytes);
  return bytes;
}

MetricsText Failed(std::string_view url, std::string_view why) {
  return {false, {}, "could not read " + std::string(url) + ": " + std::string(why)};
}

}  // namespace

MetricsText FetchMetrics(std::string_view url) {
  const CurlGlobal global;
  if (global.code() != CURLE_OK) return Failed(url, curl_easy_strerror(global.code()));
  const std::unique_ptr<CURL, EasyCloser> easy(curl_easy_init());
  if (!easy) return Failed(url, "libcurl could not start");

  const std::string target(url);
  Body body;
  std::array<char, CURL_ERROR_SIZE> error{};
  CURL* const e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, target.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error.data());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);

  const CURLcode code = curl_easy_perform(e);
  if (body.too_long) {
    return Failed(url, "the answer is longer than " + std::to_string(kMaxMetricsBytes) + " bytes");
  }
  if (code != CURLE_OK)
    return Failed(url, error[0] != '\0' ? error.data() : curl_easy_strerror(code));
  return {true, std::move(body.text), {}};
}

}  // namespace kv::cli
