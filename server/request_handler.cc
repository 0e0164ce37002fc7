// Request handler.
#include "server/request_handler.h"

namespace kv {
namespace {

constexpr std::string_view kResponseType = "resp";

std::string StatusResponse(std::string_view status) {
  return GenerateXML("", "", status, kResponseType);
}

// Which limit a message longer than the text bound broke, judged by the bytes kept of it.
std::string_view OversizeStatus(std::string_view kept) {
  const std::size_t key_open = kept.find("<Key>");
  const bool key_unterminated = key_open != std::string_view::npos && key_open > 0 &&
                                kept.find("</Key>") == std::string_view::npos;
  if (key_unterminated || ParseXML(kept).key.size() > kMaxKeyLength) return kOversizedKey;
  return kOversizedValue;
}

std::string Put(const ParsedMessage& request, Cache& cache) {
  const std::string& key = request.key;
  if (key.empty() || key.find_first_of(",\n") != std::string::npos) {
    return StatusResponse(kInvalidKey);
  }
  if (request.value.find('\n') != std::string::npos) return StatusResponse(kInvalidValue);
  switch (cache.putData(key, request.value)) {
    case PutResult::kOk:
      return StatusResponse(kSuccess);
    case PutResult::kStorageError:
      return StatusResponse(kStorageError);
  }
  return StatusResponse(kStorageError);
}

std::string Get(const ParsedMessage& request, Cache& cache) {
  const GetResult found = cache.getData(request.key);
  switch (found.status) {
    case GetResult::Status::kFound:
      return GenerateXML(request.key, found.value, "", kResponseType);
    case GetResult::Status::kTooLong:
      return StatusResponse(kOversizedValue);
    case GetResult::Status::kStorageError:
      return StatusResponse(kReadError);
    case GetResult::Status::kNotFound:
      break;
  }
  return StatusResponse(kDoesNotExist);
}

std::string Delete(const ParsedMessage& request, Cache& cache) {
  switch (cache.delData(request.key)) {
    case DelResult::kDeleted:
      return StatusResponse(kSuccess);
    case DelResult::kNotFound:
      return StatusResponse(kDoesNotExist);
    case DelResult::kStorageError:
      return StatusResponse(kStorageError);
  }
  return StatusResponse(kStorageError);
}

}  // namespace

std::string serveRequest(const Frame& request, Cache& cache) {
  if (request.oversized) return StatusResponse(OversizeStatus(request.text));

  const ParsedMessage parsed = ParseXML(request.text);
  if (parsed.key.size() > kMaxKeyLength) return StatusResponse(kOversizedKey);
  if (parsed.value.size() > kMaxValueLength) return StatusResponse(kOversizedValue);
  if (parsed.type == "putreq") return Put(parsed, cache);
  if (parsed.type == "getreq") return Get(parsed, cache);
  if (parsed.type == "delreq") return Delete(parsed, cache);
  return StatusResponse(kUnparseable);
}

}  // namespace kv
