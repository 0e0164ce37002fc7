// Fuzz target of the request handler (serveRequest in server/request_handler.h), run in
// process against a cache over a record store in a temporary directory.
//
// The directory (mkdtemp under $TMPDIR or /tmp) is made once per process and removed at exit;
// every input starts from an empty data directory and a new cache, so an input always gives
// the same run.
//
// Input layout:
//   byte 0   bits 0-1: sets - 1; bits 2-3: ways - 1 (1 to 4 each, so pairs leave the cache
//            often). High four bits: 4 ('@'..'O') the requests are the pieces of the rest
//            between "\n|\n" separators, as they stand (a piece over 264000 bytes is cut and
//            marked oversized, as the framer does); 5 ('P'..'_') the framer, amplified; 6
//            ('`'..'o') the pieces, amplified; anything else ('0'..'?' for instance) the rest
//            is the byte stream of one connection, cut into requests by MessageFramer.
//   amplify  three more bytes hi, lo, filler: the first '*' of the rest becomes
//            255000 + (hi * 256 + lo) % 20000 filler bytes (crossing the value limit of 262144
//            bytes and the bound of 264000 bytes kept of a message).
//   the rest the requests, answered in order, so puts, gets and deletes meet.
//
// Checks, for every response:
//  - it is a well-formed response message: the declaration, <KVMessage type="resp">, then
//    <Message>STATUS</Message> with one of the eight status texts, or <Key>..</Key> with an
//    optional <Value>..</Value>, then </KVMessage>;
//  - it is the response that rules 1-7 of request_handler.h give against a model of the store
//    (a map from key to value): exactly, except that a pair stored with an empty value may
//    also be answered "Does not exist" once it has left the cache (the record store reads a
//    line "k," as no value; see cache_test.cc, EmptyValueIsCachedButNotReadBackFromTheFile),
//    and that an oversized message gets "Oversized key" or "Oversized value" ("Oversized key"
//    whenever its kept bytes hold a key over 256 bytes); a storage error is a failure;
//  - with the framer, the response cut by a framer of its own is that one message again.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/temp_dir.h"
#include "cache/cache.h"
#include "message/message.h"
#include "server/request_handler.h"

namespace {

constexpr std::string_view kSeparator = "\n|\n";
constexpr std::string_view kResponseHead = R"(<KVMessage type="resp">)";

void Check(bool condition) {
  if (!condition) std::abort();
}

// The temporary directory of this process, removed when the process exits.
class Scratch {
 public:
  Scratch() : dir_("kv_request_handler_fuzz"), data_((dir_.root() / "ServerData").string()) {}

  // An empty data directory, made afresh.
  const std::string& FreshData() {
    std::error_code error;
    std::filesystem::remove_all(data_, error);
    Check(!error);
    Check(std::filesystem::create_directory(data_, error) && !error);
    return data_;
  }

 private:
  kv::testing_support::TempDir dir_;
  std::string data_;
};

Scratch& TheScratch() {
  static Scratch scratch;
  return scratch;
}

std::string Status(std::string_view status) { return kv::GenerateXML("", "", status, "resp"); }

bool IsStatus(std::string_view text) {
  for (const std::string_view status :
       {kv::kSuccess, kv::kDoesNotExist, kv::kOversizedKey, kv::kOversizedValue, kv::kInvalidKey,
        kv::kInvalidValue, kv::kStorageError, kv::kUnparseable}) {
    if (text == status) return true;
  }
  return false;
}

// Takes `part` off the front of `text`.
bool Eat(std::string_view& text, std::string_view part) {
  if (!text.starts_with(part)) return false;
  text.remove_prefix(part.size());
  return true;
}

// The content of <tag>..</tag> at the front of `text`, up to the first end tag.
std::optional<std::string_view> EatElement(std::string_view& text, std::string_view open,
                                           std::string_view close) {
  if (!Eat(text, open)) return std::nullopt;
  const std::size_t end = text.find(close);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view content = text.substr(0, end);
  text.remove_prefix(end + close.size());
  return content;
}

void CheckWellFormed(std::string_view response) {
  std::string_view rest = response;
  Check(Eat(rest, kv::kXmlDeclaration) && Eat(rest, kResponseHead));
  Check(rest.ends_with(kv::kMessageEnd));
  rest.remove_suffix(kv::kMessageEnd.size());
  if (rest.starts_with("<Message>")) {
    const std::optional<std::string_view> status = EatElement(rest, "<Message>", "</Message>");
    Check(status && IsStatus(*status) && rest.empty());
    return;
  }
  const std::optional<std::string_view> key = EatElement(rest, "<Key>", "</Key>");
  Check(key && !key->empty() && key->size() <= kv::kMaxKeyLength);
  if (rest.empty()) return;
  const std::optional<std::string_view> value = EatElement(rest, "<Value>", "</Value>");
  Check(value && !value->empty() && value->size() <= kv::kMaxValueLength && rest.empty());
}

using Model = std::map<std::string, std::string, std::less<>>;

// Checks the response to `request` against the model, and brings the model up to date.
void CheckResponse(const kv::Frame& request, std::string_view response, Model& model) {
  CheckWellFormed(response);
  Check(response != Status(kv::kStorageError));

  if (request.oversized) {
    const bool key_over = kv::ParseXML(request.text).key.size() > kv::kMaxKeyLength;
    Check(response == Status(kv::kOversizedKey) ||
          (!key_over && response == Status(kv::kOversizedValue)));
    return;
  }
  const kv::ParsedMessage parsed = kv::ParseXML(request.text);
  const std::string& key = parsed.key;
  if (key.size() > kv::kMaxKeyLength) {
    Check(response == Status(kv::kOversizedKey));
  } else if (parsed.value.size() > kv::kMaxValueLength) {
    Check(response == Status(kv::kOversizedValue));
  } else if (parsed.type == "putreq") {
    if (key.empty() || key.find_first_of(",\n") != std::string::npos) {
      Check(response == Status(kv::kInvalidKey));
    } else if (parsed.value.find('\n') != std::string::npos) {
      Check(response == Status(kv::kInvalidValue));
    } else {
      Check(response == Status(kv::kSuccess));
      model[key] = parsed.value;
    }
  } else if (parsed.type == "getreq") {
    const auto it = model.find(key);
    if (it == model.end()) {
      Check(response == Status(kv::kDoesNotExist));
    } else if (it->second.empty()) {
      Check(response == kv::GenerateXML(key, "", "", "resp") ||
            response == Status(kv::kDoesNotExist));
    } else {
      Check(response == kv::GenerateXML(key, it->second, "", "resp"));
    }
  } else if (parsed.type == "delreq") {
    const auto it = model.find(key);
    if (it == model.end()) {
      Check(response == Status(kv::kDoesNotExist));
    } else {
      Check(response == Status(kv::kSuccess));
      model.erase(it);
    }
  } else {
    Check(response == Status(kv::kUnparseable));
  }
}

std::vector<kv::Frame> Pieces(std::string_view rest) {
  std::vector<kv::Frame> requests;
  while (true) {
    const std::size_t end = rest.find(kSeparator);
    const std::string_view piece = rest.substr(0, end);
    requests.push_back(kv::Frame{std::string(piece.substr(0, kv::kMessageTextBound)),
                                 piece.size() > kv::kMessageTextBound});
    if (end == std::string_view::npos) return requests;
    rest.remove_prefix(end + kSeparator.size());
  }
}

std::vector<kv::Frame> Framed(std::string_view rest) {
  kv::MessageFramer framer;
  framer.Feed(rest);
  std::vector<kv::Frame> requests;
  while (std::optional<kv::Frame> frame = framer.Next()) requests.push_back(std::move(*frame));
  return requests;
}

}  // namespace

// Makes the directory before the first input, so that no input counts its allocations.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  TheScratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const auto control = static_cast<std::uint8_t>(input.front());
  input.remove_prefix(1);
  const int sets = 1 + (control & 3);
  const int nway = 1 + ((control >> 2) & 3);
  const int high = control >> 4;
  const bool pieces = high == 4 || high == 6;
  const bool amplify = high == 5 || high == 6;

  std::string rest;
  if (amplify) {
    if (input.size() < 3) return 0;
    const std::size_t hi = static_cast<std::uint8_t>(input[0]);
    const std::size_t lo = static_cast<std::uint8_t>(input[1]);
    const char filler = input[2];
    input.remove_prefix(3);
    const std::size_t length = 255000 + (hi * 256 + lo) % 20000;
    const std::size_t star = std::min(input.find('*'), input.size());
    rest.reserve(input.size() + length);
    rest.append(input.substr(0, star)).append(length, filler);
    if (star < input.size()) rest.append(input.substr(star + 1));
  } else {
    rest.assign(input);
  }

  const std::vector<kv::Frame> requests = pieces ? Pieces(rest) : Framed(rest);
  const std::unique_ptr<kv::Cache> cache =
      kv::Cache::cacheInit(sets, nway, TheScratch().FreshData());
  Check(cache != nullptr);
  Model model;
  for (const kv::Frame& request : requests) {
    const std::string response = kv::serveRequest(request, *cache);
    CheckResponse(request, response, model);
    if (!pieces) {
      const std::vector<kv::Frame> again = Framed(response);
      Check(again.size() == 1 && !again[0].oversized && again[0].text == response);
    }
  }
  return 0;
}
