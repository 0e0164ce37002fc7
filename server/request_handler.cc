// Request handler.
#include "server/request_handler.h"

namespace kv {
namespace {

// Key and value are left empty; only the status is filled in, the reverse of the answer Get makes
// for a key it found.
std::string StatusResponse(std::string_view status) {
  return GenerateXML("", "", status, kResponse);
}

// An answer made without a write.
StartedRequest Answered(RequestType type, AnswerStatus status, std::string response) {
  // No write and `reads` false together mark the response as final, which is what serveRequest
  // relies on when it sends it back.
  return {.response = std::move(response), .write = std::nullopt, .reads = false, .type = type,
          .status = status};
}

// Which limit a message longer than the text bound broke, judged by the bytes kept of it.
AnswerStatus OversizeStatus(std::string_view kept) {
  // The kept bytes may stop in the middle of the key. An opening tag without a closing one then
  // means that the key itself ran past the bound. A tag at position 0 has nothing before it and is
  // not counted here.
  const std::size_t key_open = kept.find(kKeyOpen);
  const bool key_unterminated = key_open != std::string_view::npos && key_open > 0 &&
                                kept.find(kKeyClose) == std::string_view::npos;
  // With a closed key its length decides: 300 bytes blame the key, 5 bytes leave the value as the
  // cause.
  if (key_unterminated || ParseXML(kept).key.size() > kMaxKeyLength) {
    return AnswerStatus::kOversizedKey;
  }
  return AnswerStatus::kOversizedValue;
}

// kUnparseable leaves the switch for the return at the end, so that the function gives a text on
// every path.
std::string_view StatusText(AnswerStatus status) {
  switch (status) {
    case AnswerStatus::kOk:
      return kSuccess;
    case AnswerStatus::kNotFound:
      return kDoesNotExist;
    case AnswerStatus::kInvalidKey:
      return kInvalidKey;
    case AnswerStatus::kInvalidValue:
      return kInvalidValue;
    case AnswerStatus::kOversizedKey:
      return kOversizedKey;
    case AnswerStatus::kOversizedValue:
      return kOversizedValue;
    case AnswerStatus::kWriteError:
      return kStorageError;
    case AnswerStatus::kReadError:
      return kReadError;
    case AnswerStatus::kUnparseable:
      break;
  }
  return kUnparseable;
}

// A status answer.
StartedRequest Refused(RequestType type, AnswerStatus status) {
  return Answered(type, status, StatusResponse(StatusText(status)));
}

// A put's checks, after the size rules: the status of an invalid one, if it is invalid.
std::optional<AnswerStatus> InvalidPut(const ParsedMessage& request) {
  const std::string& key = request.key;
  // The key is judged before the value, so a put with both invalid is answered as an invalid key.
  // A comma is refused in the key only.
  if (key.empty() || key.find_first_of(",\n") != std::string::npos) {
    return AnswerStatus::kInvalidKey;
  }
  if (request.value.find('\n') != std::string::npos) return AnswerStatus::kInvalidValue;
  return std::nullopt;
}

// Each outcome of the lookup becomes a final answer; a value too long to send shares its status
// with a put whose value is too long.
StartedRequest Get(const ParsedMessage& request, Cache& cache) {
  const GetResult found = cache.getData(request.key);
  switch (found.status) {
    case GetResult::Status::kFound:
      return Answered(RequestType::kGet, AnswerStatus::kOk,
                      GenerateXML(request.key, found.value, "", kResponse));
    case GetResult::Status::kTooLong:
      return Refused(RequestType::kGet, AnswerStatus::kOversizedValue);
    case GetResult::Status::kStorageError:
      return Refused(RequestType::kGet, AnswerStatus::kReadError);
    case GetResult::Status::kNotFound:
      break;
  }
  return Refused(RequestType::kGet, AnswerStatus::kNotFound);
}

// An exact match, so different case or extra spaces give kOther.
RequestType TypeOf(std::string_view type) {
  if (type == kPutRequest) return RequestType::kPut;
  if (type == kGetRequest) return RequestType::kGet;
  if (type == kDelRequest) return RequestType::kDelete;
  return RequestType::kOther;
}

}  // namespace

StartedRequest StartRequest(const Frame& request, Cache& cache, bool may_read) {
  // This comes before parsing because the text is incomplete; the type is therefore kOther.
  if (request.oversized) return Refused(RequestType::kOther, OversizeStatus(request.text));

  ParsedMessage parsed = ParseXML(request.text);
  const RequestType type = TypeOf(parsed.type);
  // The size rules come before the type matters: they hold for gets, deletes and unknown types
  // too.
  if (parsed.key.size() > kMaxKeyLength) return Refused(type, AnswerStatus::kOversizedKey);
  if (parsed.value.size() > kMaxValueLength) return Refused(type, AnswerStatus::kOversizedValue);
  switch (type) {
    case RequestType::kPut:
      if (const std::optional<AnswerStatus> invalid = InvalidPut(parsed)) {
        return Refused(type, *invalid);
      }
      // The strings are moved into the write, so `parsed` must not be read after this.
      return {.response = {},
              .write = PendingWrite{RecordWrite::Kind::kPut, std::move(parsed.key),
                                    std::move(parsed.value)},
              .reads = false,
              .type = type};
    case RequestType::kGet:
      // The cache is not touched, and `status` keeps its default, which means nothing without a
      // response.
      if (!may_read) return {.response = {}, .write = std::nullopt, .reads = true, .type = type};
      return Get(parsed, cache);
    case RequestType::kDelete:
      return {.response = {},
              .write = PendingWrite{RecordWrite::Kind::kDelete, std::move(parsed.key), {}},
              .reads = false,
              .type = type};
    case RequestType::kOther:
      break;
  }
  return Refused(RequestType::kOther, AnswerStatus::kUnparseable);
}

AnswerStatus WriteStatus(RecordWrite::Kind kind, WriteResult result) {
  switch (result) {
    case WriteResult::kOk:
      return AnswerStatus::kOk;
    case WriteResult::kNotFound:
      // Only a delete can report a missing key; the same result for a put falls through to the
      // write error.
      if (kind == RecordWrite::Kind::kDelete) return AnswerStatus::kNotFound;
      break;
    case WriteResult::kStorageError:
      break;
  }
  return AnswerStatus::kWriteError;
}

RequestType WriteType(RecordWrite::Kind kind) {
  return kind == RecordWrite::Kind::kPut ? RequestType::kPut : RequestType::kDelete;
}

std::string WriteResponse(RecordWrite::Kind kind, WriteResult result) {
  return StatusResponse(StatusText(WriteStatus(kind, result)));
}

std::string serveRequest(const Frame& request, Cache& cache) {
  // `may_read` defaults to true, so `reads` is never set here: without a write there is a finished
  // response.
  StartedRequest started = StartRequest(request, cache);
  if (!started.write) return std::move(started.response);
  const PendingWrite& write = *started.write;
  // The cache call is evaluated first, as an argument, so the response reports the write's real
  // outcome.
  return WriteResponse(write.kind, write.kind == RecordWrite::Kind::kPut
                                       ? cache.putData(write.key, write.value)
                                       : cache.delData(write.key));
}

}  // namespace kv
