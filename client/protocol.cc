// The client library's side of the message format: request texts, the judging of answers, and
// the outcomes that are certain without asking the server.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "client/kvclient.h"
#include "message/message.h"

namespace kv::client {
namespace {

// The server's answer texts, each with the status it stands for.
constexpr std::array<std::pair<std::string_view, Status>, 9> kAnswerTexts = {{
    {kv::kSuccess, Status::kSuccess},
    {kv::kDoesNotExist, Status::kDoesNotExist},
    {kv::kOversizedKey, Status::kOversizedKey},
    {kv::kOversizedValue, Status::kOversizedValue},
    {kv::kInvalidKey, Status::kInvalidKey},
    {kv::kInvalidValue, Status::kInvalidValue},
    {kv::kStorageError, Status::kWriteError},
    {kv::kReadError, Status::kReadError},
    {kv::kUnparseable, Status::kUnparseable},
}};

// What every answer begins with: the declaration and the root's opening with the type "resp".
const std::string& AnswerStart() {
  static const std::string start = std::string(kXmlDeclaration) + std::string(kRootOpen) +
                                   std::string(kResponse) + std::string(kTypeClose);
  return start;
}

bool Holds(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string_view RequestType(Op op) {
  switch (op) {
    case Op::kPut:
      return kPutRequest;
    case Op::kGet:
      return kGetRequest;
    case Op::kDel:
      return kDelRequest;
  }
  return "";
}

Result WithStatus(Status status) {
  Result result;
  result.status = status;
  return result;
}

Result Unexpected(std::string_view answer) {
  Result result = WithStatus(Status::kUnexpectedAnswer);
  result.detail = answer;
  return result;
}

// A key the request text cannot carry intact: the server would read another key, or (for a
// put, whose value follows) another value, or the stream would end the message early.
bool KeyUnsendable(Op op, std::string_view key) {
  if (Holds(key, std::string_view("\0", 1)) || Holds(key, kKeyClose) || Holds(key, kMessageEnd)) {
    return true;
  }
  return op == Op::kPut && (Holds(key, kValueOpen) || Holds(key, kValueClose));
}

bool ValueUnsendable(std::string_view value) {
  return Holds(value, std::string_view("\0", 1)) || Holds(value, kValueClose) ||
         Holds(value, kMessageEnd);
}

}  // namespace

std::string_view StatusText(Status status) {
  for (const auto& [text, known] : kAnswerTexts) {
    if (known == status) return text;
  }
  switch (status) {
    case Status::kUnsendable:
      return "not sent";
    case Status::kUnexpectedAnswer:
      return "unexpected answer";
    default:
      return "network error";
  }
}

void AppendRequest(Op op, std::string_view key, std::string_view value, std::string& out) {
  // Byte for byte what GenerateXML writes for this key and value with an empty message.
  key = UpToZero(key);
  value = UpToZero(value);
  const std::string_view type = RequestType(op);
  out.reserve(out.size() + kXmlDeclaration.size() + kRootOpen.size() + type.size() +
              kTypeClose.size() + 26 + key.size() + value.size() + kMessageEnd.size());
  out.append(kXmlDeclaration).append(kRootOpen).append(type).append(kTypeClose);
  if (key.empty()) {
    out.append(kMessageOpen).append(kMessageClose);
  } else {
    out.append(kKeyOpen).append(key).append(kKeyClose);
    if (op == Op::kPut && !value.empty()) {
      out.append(kValueOpen).append(value).append(kValueClose);
    }
  }
  out.append(kMessageEnd);
}

Result ReadAnswer(Op op, std::string_view answer) {
  // The server writes its answers in one fixed layout: a status text alone, or (for a get
  // that found the key) the key and the value, the key alone for an empty value.
  const std::string& start = AnswerStart();
  if (!answer.starts_with(start) || !answer.ends_with(kMessageEnd) ||
      answer.size() < start.size() + kMessageEnd.size()) {
    return Unexpected(answer);
  }
  std::string_view body =
      answer.substr(start.size(), answer.size() - start.size() - kMessageEnd.size());

  if (body.starts_with(kMessageOpen) && body.ends_with(kMessageClose) &&
      body.size() >= kMessageOpen.size() + kMessageClose.size()) {
    const std::string_view text =
        body.substr(kMessageOpen.size(), body.size() - kMessageOpen.size() - kMessageClose.size());
    for (const auto& [known, status] : kAnswerTexts) {
      if (text != known) continue;
      // A get that succeeds answers with the value, never with the text.
      if (op == Op::kGet && status == Status::kSuccess) break;
      return WithStatus(status);
    }
    return Unexpected(answer);
  }

  if (op != Op::kGet || !body.starts_with(kKeyOpen)) return Unexpected(answer);
  const std::size_t key_end = body.find(kKeyClose);
  if (key_end == std::string_view::npos || key_end == kKeyOpen.size()) return Unexpected(answer);
  body.remove_prefix(key_end + kKeyClose.size());
  Result result = WithStatus(Status::kSuccess);
  if (body.empty()) return result;
  if (!body.starts_with(kValueOpen) || !body.ends_with(kValueClose) ||
      body.size() <= kValueOpen.size() + kValueClose.size()) {
    return Unexpected(answer);
  }
  result.value =
      body.substr(kValueOpen.size(), body.size() - kValueOpen.size() - kValueClose.size());
  return result;
}

std::optional<Result> CheckLocally(Op op, std::string_view key, std::string_view value) {
  // An empty key makes the request carry no value (GenerateXML's rule), so then the value
  // neither travels nor counts.
  const bool value_sent = op == Op::kPut && !key.empty();
  if (KeyUnsendable(op, key) || (value_sent && ValueUnsendable(value))) {
    return WithStatus(Status::kUnsendable);
  }
  if (key.size() > kMaxKeyLength) return WithStatus(Status::kOversizedKey);
  if (op != Op::kPut) return std::nullopt;
  if (value_sent && value.size() > kMaxValueLength) return WithStatus(Status::kOversizedValue);
  if (key.empty() || Holds(key, ",") || Holds(key, "\n")) return WithStatus(Status::kInvalidKey);
  if (Holds(value, "\n")) return WithStatus(Status::kInvalidValue);
  return std::nullopt;
}

}  // namespace kv::client
