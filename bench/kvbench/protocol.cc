// Requests, response cutting and response checks of the three protocols.
#include "bench/kvbench/protocol.h"

#include <charconv>

namespace kv::bench {
namespace {

// Writes benchmark requests, cuts the received byte stream into whole responses, and judges a
// response against the request it answers. ResponseReader gathers bytes by Feed and hands out
// responses by Next: kv and echo go through the message framer, RESP through the recursive Scan.
// CheckResponse compares a response with the exact text expected and falls back on the client
// library for other kv answers. Nothing here pairs responses with requests; the caller has to pass
// the matching operation, key and value.
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kRespOk = "+OK\r\n";
constexpr std::string_view kRespNull = "$-1\r\n";
constexpr std::string_view kRespDeleted = ":1\r\n";
constexpr std::string_view kRespNotDeleted = ":0\r\n";
constexpr std::size_t kMaxRespLine = 64 * 1024;  // a longer header line is malformed
constexpr int kMaxRespDepth = 8;                 // arrays nested deeper are malformed

// Built on the first call and kept, so judging an answer costs a comparison and no formatting.
const std::string& KvSuccess() {
  static const std::string text = GenerateXML("", "", kSuccess, kResponse);
  return text;
}

const std::string& KvMiss() {
  static const std::string text = GenerateXML("", "", kDoesNotExist, kResponse);
  return text;
}

// The length counts bytes, so the payload may itself hold "\r\n". "AbCd" becomes "$4\r\nAbCd\r\n".
void AppendBulk(std::string_view bytes, std::string& out) {
  out += '$';
  out += std::to_string(bytes.size());
  out += kCrLf;
  out += bytes;
  out += kCrLf;
}

// A kv response whose bytes are not the server's usual text.
Verdict CheckKvAnswer(Op op, std::string_view key, std::string_view value,
                      std::string_view response) {
  const client::Result result = client::ReadAnswer(op, response);
  switch (result.status) {
    case client::Status::kSuccess:
      if (op != Op::kGet) return Verdict::kOk;
      // The key is read from the message by a separate parse; a right value under another key is
      // an error.
      return result.value == value && ParseXML(response).key == key ? Verdict::kOk
                                                                    : Verdict::kError;
    case client::Status::kDoesNotExist:
      return op == Op::kPut ? Verdict::kError : Verdict::kMiss;
    default:
      return Verdict::kError;
  }
}

// A RESP reply to a get does not carry the key, so it is judged by its value alone.
Verdict CheckResp(Op op, std::string_view value, std::string_view response) {
  if (op == Op::kPut) return response == kRespOk ? Verdict::kOk : Verdict::kError;
  if (op == Op::kDel) {
    if (response == kRespDeleted) return Verdict::kOk;
    return response == kRespNotDeleted ? Verdict::kMiss : Verdict::kError;
  }
  if (response == kRespNull) return Verdict::kMiss;
  std::string expected;
  AppendBulk(value, expected);
  return response == expected ? Verdict::kOk : Verdict::kError;
}

RespScan Scan(std::string_view bytes, int depth) {
  constexpr RespScan kIncomplete{RespScan::Status::kIncomplete};
  constexpr RespScan kMalformed{RespScan::Status::kMalformed};
  if (bytes.empty()) return kIncomplete;
  const std::size_t line_end = bytes.find(kCrLf);
  if (line_end == std::string_view::npos) {
    // Without this limit a stream that never ends its line would be buffered without bound.
    return bytes.size() > kMaxRespLine ? kMalformed : kIncomplete;
  }
  const std::size_t header = line_end + kCrLf.size();
  const char kind = bytes.front();
  if (kind == '+' || kind == '-' || kind == ':') return {RespScan::Status::kComplete, header};
  if (kind != '$' && kind != '*') return kMalformed;

  // Bulk strings and arrays: a length, where -1 stands for null.
  long long count = 0;
  // For "$4\r\n" line_end is 2 and digits is "4". line_end cannot be 0 here: the text would begin
  // with '\r', which the kind check has refused.
  const std::string_view digits = bytes.substr(1, line_end - 1);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      count < -1) {
    return kMalformed;
  }
  if (count == -1) return {RespScan::Status::kComplete, header};
  const auto size = static_cast<std::size_t>(count);
  if (kind == '$') {
    // The size test comes first so that the substr below stays within bytes. For "$4\r\nAb" header
    // is 4, so 10 bytes are needed and 6 are there.
    if (bytes.size() < header + size + kCrLf.size()) return kIncomplete;
    if (bytes.substr(header + size, kCrLf.size()) != kCrLf) return kMalformed;
    return {RespScan::Status::kComplete, header + size + kCrLf.size()};
  }
  // The outermost array has depth 0, so eight levels pass and a ninth is refused, which bounds the
  // recursion.
  if (depth >= kMaxRespDepth) return kMalformed;
  std::size_t length = header;
  // For "*2\r\n$1\r\na\r\n:7\r\n" length goes from 4 to 11 to 15. The first unfinished or
  // malformed element decides the whole array.
  for (std::size_t i = 0; i < size; ++i) {
    const RespScan element = Scan(bytes.substr(length), depth + 1);
    if (element.status != RespScan::Status::kComplete) return element;
    length += element.length;
  }
  return {RespScan::Status::kComplete, length};
}

}  // namespace

void AppendRequest(Protocol protocol, Op op, std::string_view key, std::string_view value,
                   std::string& out) {
  if (protocol == Protocol::kResp) {
    out += op == Op::kPut   ? "*3\r\n$3\r\nSET\r\n"
           : op == Op::kGet ? "*2\r\n$3\r\nGET\r\n"
                            : "*2\r\n$3\r\nDEL\r\n";
    AppendBulk(key, out);
    if (op == Op::kPut) AppendBulk(value, out);
    return;
  }
  client::AppendRequest(op, key, value, out);
}

Verdict CheckResponse(Protocol protocol, Op op, std::string_view key, std::string_view value,
                      std::string_view response) {
  switch (protocol) {
    case Protocol::kEcho: {
      std::string request;
      AppendRequest(protocol, op, key, value, request);
      return response == request ? Verdict::kOk : Verdict::kError;
    }
    case Protocol::kResp:
      return CheckResp(op, value, response);
    case Protocol::kKv:
      break;
  }
  // The texts the server sends, compared whole: nearly every answer is one of them.
  if (op != Op::kGet && response == KvSuccess()) return Verdict::kOk;
  if (op == Op::kDel && response == KvMiss()) return Verdict::kMiss;
  if (op == Op::kGet) {
    if (response == KvMiss()) return Verdict::kMiss;
    if (response == GenerateXML(key, value, "", kResponse)) return Verdict::kOk;
  }
  return CheckKvAnswer(op, key, value, response);
}

RespScan ScanRespReply(std::string_view bytes) { return Scan(bytes, 0); }

void ResponseReader::Feed(std::string_view bytes) {
  if (protocol_ != Protocol::kResp) {
    framer_.Feed(bytes);
    return;
  }
  // Bytes already taken are dropped here and not in Next, so the view that Next returned stays
  // valid until now. offset_ must go back to 0 along with them.
  buffer_.erase(0, offset_);
  offset_ = 0;
  buffer_ += bytes;
}

std::optional<std::string_view> ResponseReader::Next() {
  if (protocol_ != Protocol::kResp) {
    std::optional<Frame> frame = framer_.Next();
    if (!frame) return std::nullopt;
    // The view must point into the member, since frame ends with this call.
    current_ = std::move(frame->text);
    return current_;
  }
  if (broken_) return std::nullopt;
  // An unfinished reply is scanned again from its start on the next call, as no partial state is
  // kept.
  const RespScan scan = ScanRespReply(std::string_view(buffer_).substr(offset_));
  switch (scan.status) {
    case RespScan::Status::kComplete: {
      const std::string_view reply = std::string_view(buffer_).substr(offset_, scan.length);
      offset_ += scan.length;
      return reply;
    }
    case RespScan::Status::kIncomplete:
      return std::nullopt;
    case RespScan::Status::kMalformed:
      broken_ = true;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kv::bench
