// Request handler.
#include "server/request_handler.h"

namespace kv {
namespace {

// Answers one framed message in two halves that a caller can run apart. StartRequest applies the
// size rules, parses the text and picks the branch by its type: a get is answered from the cache,
// while a valid put or delete comes back as a PendingWrite that has not touched the cache.
// WriteResponse then turns the outcome of that write into the reply. serveRequest joins the halves
// by making the write itself. Nothing is kept here between calls; the cache is the only shared
// state.
std::string StatusResponse(std::string_view status) {
  return GenerateXML("", "", status, kResponse);
}

// Which limit a message longer than the text bound broke, judged by the bytes kept of it.
std::string_view OversizeStatus(std::string_view kept) {
  const std::size_t key_open = kept.find(kKeyOpen);
  // The kept text may be cut off anywhere, so a key without its end is taken as the part that
  // broke the bound: 1000 bytes of key and no closing tag give kOversizedKey.
  const bool key_unterminated = key_open != std::string_view::npos && key_open > 0 &&
                                kept.find(kKeyClose) == std::string_view::npos;
  if (key_unterminated || ParseXML(kept).key.size() > kMaxKeyLength) return kOversizedKey;
  return kOversizedValue;
}

// A put's checks, after the size rules: the response of an invalid one, if it is invalid.
std::optional<std::string> InvalidPut(const ParsedMessage& request) {
  const std::string& key = request.key;
  if (key.empty() || key.find_first_of(",\n") != std::string::npos) {
    return StatusResponse(kInvalidKey);
  }
  if (request.value.find('\n') != std::string::npos) return StatusResponse(kInvalidValue);
  return std::nullopt;
}

std::string Get(const ParsedMessage& request, Cache& cache) {
  const GetResult found = cache.getData(request.key);
  switch (found.status) {
    case GetResult::Status::kFound:
      return GenerateXML(request.key, found.value, "", kResponse);
    case GetResult::Status::kTooLong:
      return StatusResponse(kOversizedValue);
    case GetResult::Status::kStorageError:
      return StatusResponse(kReadError);
    case GetResult::Status::kNotFound:
      break;
  }
  return StatusResponse(kDoesNotExist);
}

}  // namespace

StartedRequest StartRequest(const Frame& request, Cache& cache, bool may_read) {
  if (request.oversized) return {StatusResponse(OversizeStatus(request.text)), std::nullopt};

  ParsedMessage parsed = ParseXML(request.text);
  // The size tests come before the type is looked at, so a 257-byte key in a message of unknown
  // type still gives kOversizedKey.
  if (parsed.key.size() > kMaxKeyLength) return {StatusResponse(kOversizedKey), std::nullopt};
  if (parsed.value.size() > kMaxValueLength) {
    return {StatusResponse(kOversizedValue), std::nullopt};
  }
  if (parsed.type == kPutRequest) {
    if (std::optional<std::string> invalid = InvalidPut(parsed)) return {std::move(*invalid), {}};
    return {{},
            PendingWrite{RecordWrite::Kind::kPut, std::move(parsed.key), std::move(parsed.value)}};
  }
  if (parsed.type == kGetRequest) {
    // The cache is not touched, and the empty response is no reply to send.
    if (!may_read) return {{}, std::nullopt, /*reads=*/true};
    return {Get(parsed, cache), std::nullopt};
  }
  if (parsed.type == kDelRequest) {
    return {{}, PendingWrite{RecordWrite::Kind::kDelete, std::move(parsed.key), {}}};
  }
  return {StatusResponse(kUnparseable), std::nullopt};
}

std::string WriteResponse(RecordWrite::Kind kind, WriteResult result) {
  switch (result) {
    case WriteResult::kOk:
      return StatusResponse(kSuccess);
    // Only for a delete does this result have a reply of its own; for a put it ends in the storage
    // error below.
    case WriteResult::kNotFound:
      if (kind == RecordWrite::Kind::kDelete) return StatusResponse(kDoesNotExist);
      break;
    case WriteResult::kStorageError:
      break;
  }
  return StatusResponse(kStorageError);
}

std::string serveRequest(const Frame& request, Cache& cache) {
  StartedRequest started = StartRequest(request, cache);
  // may_read is left at its default of true, so when there is no write the response is complete.
  if (!started.write) return std::move(started.response);
  const PendingWrite& write = *started.write;
  return WriteResponse(write.kind, write.kind == RecordWrite::Kind::kPut
                                       ? cache.putData(write.key, write.value)
                                       : cache.delData(write.key));
}

}  // namespace kv
