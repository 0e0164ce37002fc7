// The KVMessage protocol shared by server and client: the codec that writes and reads one
// message text, and the framer that cuts a connection's byte stream into message texts.
//
// A message text is, with nothing between the pieces and no escaping of any field:
//   <?xml version="1.0" encoding="UTF-8"?>      the 38-byte declaration
//   <KVMessage type="TYPE">                     TYPE raw, possibly empty
//   BODY                                        see GenerateXML
//   </KVMessage>
// On the wire a message is its text bytes alone, with no terminator and no length prefix.
//
// Texts end at a zero byte: every text given to the codec is taken up to its first zero byte,
// if it holds one. All lengths count bytes; no character set is checked or converted.
#ifndef KV_MESSAGE_MESSAGE_H_
#define KV_MESSAGE_MESSAGE_H_

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/limits.h"

namespace kv {

// Limits, in bytes.
inline constexpr std::size_t kMessageTextBound = 264000;  // one message text at most
// Capacities of the parsed fields, a terminator included: a field holds one byte less.
inline constexpr std::size_t kTypeCapacity = 10, kMessageCapacity = 50, kKeyCapacity = 260,
                             kValueCapacity = 262150;
// The longest key and value the server accepts are kMaxKeyLength and kMaxValueLength.

// The declaration that begins every message text, its root element's opening up to the type
// and after it, and the root's end tag.
inline constexpr std::string_view kXmlDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";
inline constexpr std::string_view kRootOpen = R"(<KVMessage type=")";
inline constexpr std::string_view kTypeClose = R"(">)";
inline constexpr std::string_view kMessageEnd = "</KVMessage>";

// The markers of the body's elements.
inline constexpr std::string_view kKeyOpen = "<Key>", kKeyClose = "</Key>";
inline constexpr std::string_view kValueOpen = "<Value>", kValueClose = "</Value>";
inline constexpr std::string_view kMessageOpen = "<Message>", kMessageClose = "</Message>";

// The message types: the three requests, and every answer.
inline constexpr std::string_view kPutRequest = "putreq", kGetRequest = "getreq",
                                  kDelRequest = "delreq", kResponse = "resp";

// The status texts that answers carry in their Message element.
inline constexpr std::string_view kSuccess = "Success";
inline constexpr std::string_view kDoesNotExist = "Does not exist";
inline constexpr std::string_view kOversizedKey = "Oversized key";
inline constexpr std::string_view kOversizedValue = "Oversized value";
inline constexpr std::string_view kInvalidKey = "Invalid key";
inline constexpr std::string_view kInvalidValue = "Invalid value";
inline constexpr std::string_view kStorageError = "Storage Error: Could not write record";
inline constexpr std::string_view kReadError = "Storage Error: Could not read record";
inline constexpr std::string_view kUnparseable = "XML Error: Received unparseable message";

// The four fields of a message. A field that a text does not yield is empty.
struct ParsedMessage {
  std::string type, message, key, value;
};

// Returns the message text of the given fields, exactly as long as the text. The body is
//   "<Key>" key "</Key><Value>" value "</Value>"  when key and value are both non-empty,
//   "<Key>" key "</Key>"                          when only the key is non-empty,
//   "<Message>" message "</Message>"              when the key is empty (message may be empty).
// So a value without a key is never written, nor a message beside a key.
// Pure function; thread-safe.
std::string GenerateXML(std::string_view key, std::string_view value, std::string_view message,
                        std::string_view type);

// Reads the four fields of `text`: type between the first `<KVMessage type="` and the first
// `">`, key, value and message from the elements Key, Value and Message, each found as
// GetXmlTagValueSpecific finds it. Each field is cut to its capacity minus one byte. Reports no
// error: what cannot be extracted comes out empty, without affecting the other fields.
// Nesting, order and the root's end tag are not checked. Pure function; thread-safe.
ParsedMessage ParseXML(std::string_view text);

// GetXmlTagValueSpecific with the markers "<" tag_name ">" and "</" tag_name ">".
bool GetXmlTagValue(std::string_view text, std::string_view tag_name, std::string& destination);

// Extracts the bytes between the first `opening_marker` and the first `closing_marker` of
// `text`, both searched from the start of the text, independently of each other. A marker
// found at offset 0 counts as absent. Fails, returning false and leaving `destination`
// untouched, when the text is empty, a marker is absent, or the first closing marker does not
// begin after the end of the first opening marker (it stands ahead of it or overlaps it, or the
// element is empty). On success assigns the content to `destination` and returns true.
// Pure function; thread-safe.
bool GetXmlTagValueSpecific(std::string_view text, std::string& destination,
                            std::string_view opening_marker, std::string_view closing_marker);

// One complete message cut from a byte stream.
struct Frame {
  std::string text;        // the message bytes, at most kMessageTextBound of them
  bool oversized = false;  // the message was longer; text holds its first kMessageTextBound
};

// Cuts the byte stream of one connection into messages.
//
// White space (space, tab, carriage return, line feed) before and between messages is dropped.
// While the collected bytes begin with the declaration (or a proper prefix of it), a message runs
// up to and including the first "</KVMessage>" that ends the bytes collected so far or is
// directly followed by "<?xml" or white space; a "</KVMessage>" followed only by a proper prefix
// of "<?xml" waits for more bytes. Collected bytes that begin otherwise are foreign input: they
// form one message at once, as they stand, and nothing is held afterwards.
//
// At most kMessageTextBound bytes of one message are held: the rest of a longer message is
// dropped while its end is awaited, and the message comes out oversized. Work per fed byte is
// amortised constant. Not thread-safe.
class MessageFramer {
 public:
  // Takes the bytes of one receive and cuts out every message they complete.
  void Feed(std::string_view bytes);

  // Removes and returns the oldest complete message, if any.
  std::optional<Frame> Next();

  // The number of complete messages waiting in Next().
  std::size_t ready() const { return frames_.size(); }

  // True when bytes of an incomplete message are held.
  bool holds_partial() const { return state_ != State::kBetweenMessages; }

  // Texts of at most this capacity are taken back by Recycle.
  static constexpr std::size_t kRecycledCapacity = 512;
  // Texts kept for reuse at most.
  static constexpr std::size_t kMaxSpareTexts = 64;

  // Takes back the text of a message that has been dealt with, to hold a later message instead
  // of a newly allocated one. Texts of more than kRecycledCapacity bytes, and those beyond
  // kMaxSpareTexts kept, are freed instead.
  void Recycle(std::string text);

 private:
  enum class State {
    kBetweenMessages,  // nothing held; white space is dropped
    kDeclaration,      // the held bytes are a proper prefix of the declaration
    kBody,             // the declaration is complete; the end marker is awaited
    kAfterEndMarker,   // an end marker has arrived; what follows decides whether it ends
  };

  // Counts `bytes` into the current message and keeps them within kMessageTextBound.
  void Append(std::string_view bytes);
  // Takes one byte of the body, tracking how much of the end marker it completes.
  void AppendBodyByte(char byte);
  // Queues the current message; nothing is held afterwards.
  void Finish();
  // Gives the (empty) current text room for a typical message, reusing a spare text if any.
  void StartText();

  std::deque<Frame> frames_;
  std::vector<std::string> spare_texts_;  // emptied texts, each of at most kRecycledCapacity
  State state_ = State::kBetweenMessages;
  std::string text_;             // the first kMessageTextBound bytes of the current message
  std::size_t length_ = 0;       // the bytes of the current message so far, dropped ones too
  std::size_t marker_seen_ = 0;  // in kBody: end-marker bytes that end the message so far
  std::size_t follow_seen_ = 0;  // in kAfterEndMarker: bytes of "<?xml" after the marker
};

}  // namespace kv

#endif  // KV_MESSAGE_MESSAGE_H_
