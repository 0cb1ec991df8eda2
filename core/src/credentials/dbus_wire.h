#pragma once
// The D-Bus wire format, as far as a client of the Secret Service needs it:
// values with their type signatures, and whole messages (header and body).
// Writing is little-endian; reading takes either byte order. Everything read
// comes from another process, so the reader checks every length, alignment
// and signature and refuses what the wire format forbids.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexmoril::dbus {

// One value of one complete D-Bus type. `signature` is that type ("s",
// "a{sv}", "(oayays)"). Integers and booleans are held widened: the unsigned
// kinds (y, b, q, u, t) as unsigned, the signed ones (n, i, x) as signed. Text
// kinds (s, o, g) and byte arrays (ay) hold their bytes as a string; every
// other array, a struct, a dict entry and a variant hold their members.
struct Value {
  std::string signature;
  std::variant<std::uint64_t, std::int64_t, double, std::string, std::vector<Value>> data;

  static Value byte(std::uint8_t value) { return {"y", std::uint64_t{value}}; }
  static Value boolean(bool value) { return {"b", std::uint64_t{value}}; }
  static Value uint32(std::uint32_t value) { return {"u", std::uint64_t{value}}; }
  static Value int32(std::int32_t value) { return {"i", std::int64_t{value}}; }
  static Value string(std::string text) { return {"s", std::move(text)}; }
  static Value object_path(std::string path) { return {"o", std::move(path)}; }
  static Value bytes(std::string bytes) { return {"ay", std::move(bytes)}; }
  static Value variant(Value inner);
  // An array of elements of `element_signature` (given so that it may be empty).
  static Value array(std::string element_signature, std::vector<Value> elements);
  static Value structure(std::vector<Value> members);
  static Value dict_entry(Value key, Value value);

  // The text of s, o and g, the bytes of ay; empty for other kinds.
  std::string_view text() const;
  // The widened integer or boolean; 0 for other kinds.
  std::uint64_t unsigned_value() const;
  // The members of an array (other than ay), struct, dict entry or variant.
  const std::vector<Value>& members() const;

  bool operator==(const Value&) const = default;
};

// Where a signature or value is not what the wire format allows.
using Error = std::string;
template <class T>
using Expected = std::expected<T, Error>;

// Splits a signature into its complete types; fails on a malformed one
// (unknown code, unbalanced brackets, a dict entry outside an array, nesting
// beyond the format's limits, more than 255 bytes).
Expected<std::vector<std::string>> split_signature(std::string_view signature);

enum class MessageType : std::uint8_t { MethodCall = 1, MethodReturn = 2, Error = 3, Signal = 4 };

inline constexpr std::uint8_t kNoReplyExpected = 0x1;
inline constexpr std::uint8_t kNoAutoStart = 0x2;

// The largest message read or written. The bus allows 128 MiB; the replies a
// credential store reads are a few KB.
inline constexpr std::size_t kMaxMessageSize = 64u * 1024 * 1024;

struct Message {
  MessageType type = MessageType::MethodCall;
  std::uint8_t flags = 0;
  std::uint32_t serial = 0;
  std::string path;
  std::string interface;
  std::string member;
  std::string error_name;
  std::string destination;
  std::string sender;
  std::optional<std::uint32_t> reply_serial;
  std::vector<Value> body;

  // The body's signature: the concatenated signatures of its values.
  std::string signature() const;
  // The first body value when it is a text (the message of an error reply).
  std::string first_text() const;
};

// The message in wire form. Fails when a value does not agree with its own
// signature or the message grows beyond kMaxMessageSize.
Expected<std::string> encode(const Message& message);

// The size of the whole message whose first 16 bytes are `start`: the fixed
// header tells the lengths of the header fields and the body.
Expected<std::size_t> message_size(std::string_view start);

// Reads one whole message (exactly message_size bytes).
Expected<Message> decode(std::string_view bytes);

}  // namespace vexmoril::dbus
