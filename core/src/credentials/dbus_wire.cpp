/*
 * Encodes and decodes D-Bus messages in the binary wire format. A Value is a tree: its signature
 * plus data that holds an unsigned or signed number, a double, a string (for text and byte
 * arrays), or a vector of members for containers. Writer appends little-endian values with padding
 * measured from the message start, and Reader walks a message in either byte order.
 * split_signature validates a signature and splits it into complete types; encode, decode and both
 * classes rely on it. message_size gives a message's total length from its first 16 bytes, so a
 * caller can wait for the rest before calling decode, which checks the whole message against that
 * header.
 */
#include "credentials/dbus_wire.h"

#include <bit>
#include <utility>

#include <fmt/core.h>

#include "base/utf8.h"

namespace vexmoril::dbus {

namespace {

// Nesting limits of the wire format: 32 arrays and 32 structs within one
// signature, 64 containers (variants included) within one message.
constexpr int kMaxArrayDepth = 32;
constexpr int kMaxStructDepth = 32;
constexpr int kMaxValueDepth = 64;
constexpr std::size_t kMaxSignatureLength = 255;
// The payload limit of one array, 64 MiB (67108864 bytes).
constexpr std::size_t kMaxArrayLength = 64u * 1024 * 1024;

// Gives members() a reference to return for a value that is not a container.
const std::vector<Value>& no_members() {
  static const std::vector<Value> empty;
  return empty;
}

// 'h' (a file-descriptor index) counts as basic, so it may be a dict key.
bool is_basic(char code) {
  switch (code) {
    case 'y': case 'b': case 'n': case 'q': case 'i': case 'u':
    case 'x': case 't': case 'd': case 'h': case 's': case 'o': case 'g':
      return true;
    default:
      return false;
  }
}

// 'v' aligns to 1 because it starts with its one-byte signature length. Structs and dict entries
// align to 8.
std::size_t alignment_of(char code) {
  switch (code) {
    case 'y': case 'g': case 'v':
      return 1;
    case 'n': case 'q':
      return 2;
    case 'b': case 'i': case 'u': case 'h': case 's': case 'o': case 'a':
      return 4;
    default:  // x t d ( {
      return 8;
  }
}

// The end of the complete type that starts at `pos`.
Expected<std::size_t> complete_type_end(std::string_view signature, std::size_t pos,
                                        int array_depth, int struct_depth) {
  // For "a{sv}" from 0: 'a' is followed by '{', the key at 2 is 's', the value at 3 ends at 4, and
  // signature[4] is '}', so the result is 5.
  if (pos >= signature.size()) return std::unexpected("signature ends inside a type");
  const char code = signature[pos];
  if (is_basic(code) || code == 'v') return pos + 1;
  if (code == 'a') {
    if (array_depth >= kMaxArrayDepth) return std::unexpected("signature nests arrays too deeply");
    if (pos + 1 < signature.size() && signature[pos + 1] == '{') {
      // A dict entry: a basic key and one complete value, only as an array element.
      if (struct_depth >= kMaxStructDepth) {
        return std::unexpected("signature nests structs too deeply");
      }
      const std::size_t key = pos + 2;
      // Refuses "a{}" and "a{vs}", since 'v' is not basic.
      if (key >= signature.size() || !is_basic(signature[key])) {
        return std::unexpected("dict entry key is not a basic type");
      }
      auto value_end = complete_type_end(signature, key + 1, array_depth + 1, struct_depth + 1);
      if (!value_end) return value_end;
      // "a{sis}" is refused: the value 'i' ends at 4, where 's' stands instead of '}'.
      if (*value_end >= signature.size() || signature[*value_end] != '}') {
        return std::unexpected("dict entry does not hold exactly a key and a value");
      }
      return *value_end + 1;
    }
    return complete_type_end(signature, pos + 1, array_depth + 1, struct_depth);
  }
  if (code == '(') {
    if (struct_depth >= kMaxStructDepth) return std::unexpected("signature nests structs too deeply");
    std::size_t at = pos + 1;
    // "()" is refused; "(i" runs out and gives "struct is not closed".
    if (at < signature.size() && signature[at] == ')') return std::unexpected("empty struct");
    while (at < signature.size() && signature[at] != ')') {
      auto end = complete_type_end(signature, at, array_depth, struct_depth + 1);
      if (!end) return end;
      at = *end;
    }
    if (at >= signature.size()) return std::unexpected("struct is not closed");
    return at + 1;
  }
  if (code == '{') return std::unexpected("dict entry outside an array");
  return std::unexpected(fmt::format("unknown type code '{}'", code));
}

// Accepts "/" and "/a/b_1". Refuses "", "/a/", "//a" and "/a-b".
bool is_valid_object_path(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  char previous = '/';
  for (std::size_t i = 1; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '/') {
      if (previous == '/') return false;
    } else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '_')) {
      return false;
    }
    previous = c;
  }
  return true;
}

// ---- writing --------------------------------------------------------------

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Pads with NULs relative to the start of out_, which is the message start, because wire
  // alignment is counted from there.
  void pad(std::size_t alignment) {
    while (out_.size() % alignment != 0) out_.push_back('\0');
  }
  // Little-endian, least significant byte first: put(0x01020304, 4) appends 04 03 02 01 after any
  // padding.
  void put(std::uint64_t value, std::size_t size) {
    pad(size);
    for (std::size_t i = 0; i < size; ++i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
  // Overwrites a length placeholder in place; no padding is added.
  void put_uint32_at(std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) out_[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }

  // Dispatches on the first code of the value's own signature. The data alternative must match
  // that code, or the value is refused as a mismatch.
  Expected<void> value(const Value& v, int depth) {
    if (depth > kMaxValueDepth) return std::unexpected("value nests too deeply");
    // Size is checked before each value; encode checks the final size again.
    if (out_.size() > kMaxMessageSize) return std::unexpected("message too large");
    if (v.signature.empty()) return std::unexpected("value without a signature");
    const char code = v.signature[0];
    const auto* number = std::get_if<std::uint64_t>(&v.data);
    const auto* signed_number = std::get_if<std::int64_t>(&v.data);
    const auto* text = std::get_if<std::string>(&v.data);
    const auto* members = std::get_if<std::vector<Value>>(&v.data);
    const auto mismatch = [&] {
      return std::unexpected(fmt::format("value does not match its signature \"{}\"", v.signature));
    };
    switch (code) {
      case 'y': case 'q': case 'u': case 't': case 'h':
        if (!number) return mismatch();
        put(*number, code == 'y' ? 1 : code == 'q' ? 2 : code == 't' ? 8 : 4);
        return {};
      case 'b':
        if (!number || *number > 1) return mismatch();
        put(*number, 4);
        return {};
      case 'n': case 'i': case 'x':
        if (!signed_number) return mismatch();
        // A negative number goes out as its two's complement, cut to the wire width by put.
        put(static_cast<std::uint64_t>(*signed_number), code == 'n' ? 2 : code == 'i' ? 4 : 8);
        return {};
      case 'd': {
        const auto* real = std::get_if<double>(&v.data);
        if (!real) return mismatch();
        put(std::bit_cast<std::uint64_t>(*real), 8);
        return {};
      }
      case 's': case 'o':
        // Strings and paths are a 4-byte length, the bytes, then a NUL. Text that already contains
        // a NUL cannot be encoded.
        if (!text || text->find('\0') != std::string::npos) return mismatch();
        if (code == 'o' && !is_valid_object_path(*text)) return mismatch();
        put(text->size(), 4);
        out_ += *text;
        out_.push_back('\0');
        return {};
      case 'g':
        // Signatures use a 1-byte length: "sv" becomes 02 's' 'v' 00.
        if (!text || text->size() > kMaxSignatureLength || !split_signature(*text)) return mismatch();
        put(text->size(), 1);
        out_ += *text;
        out_.push_back('\0');
        return {};
      case 'v': {
        // A variant holds exactly one member whose signature is one complete type. That signature
        // is written first, then the member's value.
        if (!members || members->size() != 1) return mismatch();
        const Value& inner = members->front();
        auto types = split_signature(inner.signature);
        if (!types || types->size() != 1) return mismatch();
        put(inner.signature.size(), 1);
        out_ += inner.signature;
        out_.push_back('\0');
        return value(inner, depth + 1);
      }
      case 'a': {
        const std::string_view element = std::string_view(v.signature).substr(1);
        // Byte arrays are kept as a string and copied in one piece; bytes need no element padding.
        if (element == "y") {
          if (!text) return mismatch();
          if (text->size() > kMaxArrayLength) return std::unexpected("array too long");
          put(text->size(), 4);
          out_ += *text;
          return {};
        }
        if (!members || element.empty()) return mismatch();
        // The length is a placeholder, then padding to the element alignment. The recorded length
        // counts only the elements, not that padding. For "at" with the length at 12–15, elements
        // start at 16.
        put(0, 4);
        const std::size_t length_at = out_.size() - 4;
        pad(alignment_of(element[0]));
        const std::size_t start = out_.size();
        for (const Value& member : *members) {
          // Every element's signature must equal the array's element type exactly.
          if (member.signature != element) return mismatch();
          if (auto written = value(member, depth + 1); !written) return written;
        }
        const std::size_t length = out_.size() - start;
        if (length > kMaxArrayLength) return std::unexpected("array too long");
        put_uint32_at(length_at, static_cast<std::uint32_t>(length));
        return {};
      }
      case '(': case '{': {
        // Structs and dict entries are checked alike: the signature must be one character longer
        // on each side than the members' signatures joined, with those in between. Members "s" and
        // "v" fit "(sv)" or "{sv}".
        if (!members || members->empty()) return mismatch();
        std::string joined;
        for (const Value& member : *members) joined += member.signature;
        if (v.signature.size() != joined.size() + 2 ||
            std::string_view(v.signature).substr(1, joined.size()) != joined) {
          return mismatch();
        }
        pad(8);
        for (const Value& member : *members) {
          if (auto written = value(member, depth + 1); !written) return written;
        }
        return {};
      }
      default:
        return mismatch();
    }
  }

 private:
  std::string& out_;
};

// ---- reading --------------------------------------------------------------

class Reader {
 public:
  // Positions are absolute within `data_`, so alignment is counted from the start of the view
  // given.
  Reader(std::string_view data, bool big_endian) : data_(data), big_endian_(big_endian) {}

  std::size_t position() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos; }

  Expected<void> align(std::size_t alignment) {
    // Rounds up to the next multiple: position 13 with alignment 8 becomes 16. Padding that would
    // run past the end fails.
    const std::size_t aligned = (pos_ + alignment - 1) / alignment * alignment;
    if (aligned > data_.size()) return std::unexpected("message ends inside padding");
    pos_ = aligned;
    return {};
  }

  // Reads after aligning to the width. Big-endian bytes 00 00 01 02 give 258; little-endian they
  // give 0x02010000.
  Expected<std::uint64_t> number(std::size_t size) {
    if (auto aligned = align(size); !aligned) return std::unexpected(aligned.error());
    if (data_.size() - pos_ < size) return std::unexpected("message ends inside a number");
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
      const auto byte = static_cast<std::uint8_t>(data_[pos_ + i]);
      const std::size_t shift = big_endian_ ? 8 * (size - 1 - i) : 8 * i;
      value |= std::uint64_t{byte} << shift;
    }
    pos_ += size;
    return value;
  }

  Expected<std::string> counted_text(std::size_t length_size) {
    auto length = number(length_size);
    if (!length) return std::unexpected(length.error());
    // Written as subtractions so it cannot overflow. It requires `length` bytes plus a NUL after
    // them; with 10 bytes left, a length of 10 fails.
    if (*length > data_.size() - pos_ || data_.size() - pos_ - *length < 1) {
      return std::unexpected("message ends inside a text");
    }
    std::string text(data_.substr(pos_, *length));
    if (data_[pos_ + *length] != '\0') return std::unexpected("text is not terminated by NUL");
    if (text.find('\0') != std::string::npos) return std::unexpected("text holds NUL");
    pos_ += *length + 1;
    return text;
  }

  // One value of the complete type `type` (already checked by split_signature).
  Expected<Value> value(std::string_view type, int depth) {
    if (depth > kMaxValueDepth) return std::unexpected("value nests too deeply");
    const char code = type[0];
    // The placeholder data is replaced in every case that returns successfully.
    Value out{std::string(type), std::uint64_t{0}};
    switch (code) {
      case 'y': case 'q': case 'u': case 't': case 'h': case 'b': {
        const std::size_t size = code == 'y' ? 1 : code == 'q' ? 2 : code == 't' ? 8 : 4;
        auto n = number(size);
        if (!n) return std::unexpected(n.error());
        if (code == 'b' && *n > 1) return std::unexpected("boolean is neither 0 nor 1");
        out.data = *n;
        return out;
      }
      case 'n': case 'i': case 'x': {
        const std::size_t size = code == 'n' ? 2 : code == 'i' ? 4 : 8;
        auto n = number(size);
        if (!n) return std::unexpected(n.error());
        // Sign-extend from the wire width.
        const unsigned unused = 64 - 8 * static_cast<unsigned>(size);
        out.data = static_cast<std::int64_t>(*n << unused) >> unused;
        return out;
      }
      case 'd': {
        auto n = number(8);
        if (!n) return std::unexpected(n.error());
        out.data = std::bit_cast<double>(*n);
        return out;
      }
      case 's': case 'o': case 'g': {
        auto text = counted_text(code == 'g' ? 1 : 4);
        if (!text) return std::unexpected(text.error());
        // Only 's' is checked for UTF-8; paths and signatures have their own stricter checks.
        if (code == 's' && !is_valid_utf8(*text)) return std::unexpected("text is not UTF-8");
        if (code == 'o' && !is_valid_object_path(*text)) {
          return std::unexpected("malformed object path");
        }
        if (code == 'g' && !split_signature(*text)) return std::unexpected("malformed signature");
        out.data = std::move(*text);
        return out;
      }
      case 'v': {
        auto signature = counted_text(1);
        if (!signature) return std::unexpected(signature.error());
        auto types = split_signature(*signature);
        // The inner signature must be one complete type; "" or "ss" is refused.
        if (!types || types->size() != 1) {
          return std::unexpected("variant does not hold exactly one complete type");
        }
        auto inner = value(types->front(), depth + 1);
        if (!inner) return inner;
        out.data = std::vector<Value>{std::move(*inner)};
        return out;
      }
      case 'a': {
        auto length = number(4);
        if (!length) return std::unexpected(length.error());
        // Element padding is read even for an empty array, and the length counts from after that
        // padding.
        if (*length > kMaxArrayLength) return std::unexpected("array too long");
        const std::string_view element = type.substr(1);
        if (auto aligned = align(alignment_of(element[0])); !aligned) {
          return std::unexpected(aligned.error());
        }
        if (*length > data_.size() - pos_) return std::unexpected("message ends inside an array");
        const std::size_t end = pos_ + *length;
        if (element == "y") {
          out.data = std::string(data_.substr(pos_, *length));
          pos_ = end;
          return out;
        }
        std::vector<Value> members;
        while (pos_ < end) {
          // Dict entries appear only as array elements, so they are read here rather than through
          // value.
          auto member = element[0] == '{' ? dict_entry(element, depth + 1) : value(element, depth + 1);
          if (!member) return member;
          members.push_back(std::move(*member));
        }
        // Catches a last element that crosses the array's declared end.
        if (pos_ != end) return std::unexpected("array elements overrun the array's length");
        out.data = std::move(members);
        return out;
      }
      case '(':
        return structure(type, depth);
      default:
        return std::unexpected(fmt::format("unknown type code '{}'", code));
    }
  }

 private:
  Expected<Value> structure(std::string_view type, int depth) {
    if (auto aligned = align(8); !aligned) return std::unexpected(aligned.error());
    // Splits the inside of "(...)" again into its member types.
    auto types = split_signature(type.substr(1, type.size() - 2));
    if (!types) return std::unexpected(types.error());
    std::vector<Value> members;
    for (const std::string& member_type : *types) {
      auto member = value(member_type, depth + 1);
      if (!member) return member;
      members.push_back(std::move(*member));
    }
    return Value{std::string(type), std::move(members)};
  }

  Expected<Value> dict_entry(std::string_view type, int depth) {
    // Checks depth itself because the array case calls it directly, not through value.
    if (depth > kMaxValueDepth) return std::unexpected("value nests too deeply");
    if (auto aligned = align(8); !aligned) return std::unexpected(aligned.error());
    const std::string_view key_type = type.substr(1, 1);
    // The key is one character, since it is basic. The value is the rest inside the braces:
    // "{sa{sv}}" gives key "s" and value "a{sv}".
    const std::string_view value_type = type.substr(2, type.size() - 3);
    auto key = value(key_type, depth + 1);
    if (!key) return key;
    auto item = value(value_type, depth + 1);
    if (!item) return item;
    return Value{std::string(type), std::vector<Value>{std::move(*key), std::move(*item)}};
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  bool big_endian_;
};

// Header field codes and the types they must have.
enum FieldCode : std::uint8_t {
  // Codes of the D-Bus header fields.
  kPath = 1,
  kInterface = 2,
  kMember = 3,
  kErrorName = 4,
  kReplySerial = 5,
  kDestination = 6,
  kSender = 7,
  kSignature = 8,
  kUnixFds = 9,
};

// Unknown codes map to an empty type, which decode skips.
std::string_view field_type(std::uint8_t code) {
  switch (code) {
    case kPath: return "o";
    case kReplySerial: case kUnixFds: return "u";
    case kSignature: return "g";
    case kInterface: case kMember: case kErrorName: case kDestination: case kSender: return "s";
    default: return {};
  }
}

struct FixedHeader {
  bool big_endian = false;
  std::size_t fields_length = 0;
  std::size_t body_length = 0;
  std::size_t total = 0;
};

// Layout: byte 0 is 'l' or 'B', then type, flags and version; bytes 4–7 are the body length, 8–11
// the serial, and 12–15 the byte length of the header field array. The dereferenced reads cannot
// fail, since 16 bytes are present and both offsets are 4-aligned.
Expected<FixedHeader> read_fixed_header(std::string_view start) {
  if (start.size() < 16) return std::unexpected("message shorter than its fixed header");
  FixedHeader header;
  if (start[0] == 'B') {
    header.big_endian = true;
  } else if (start[0] != 'l') {
    return std::unexpected("unknown byte order mark");
  }
  Reader reader(start.substr(0, 16), header.big_endian);
  reader.seek(4);
  header.body_length = *reader.number(4);
  reader.seek(12);
  header.fields_length = *reader.number(4);
  // Each length is bounded before they are added, so the sum cannot overflow.
  if (header.body_length > kMaxMessageSize || header.fields_length > kMaxMessageSize) {
    return std::unexpected("message too large");
  }
  // The body starts at the next multiple of 8 after the fields. With fields_length 109, 16 + 109 =
  // 125 rounds to 128; a 20-byte body gives a total of 148.
  const std::size_t fields_end = (16 + header.fields_length + 7) / 8 * 8;
  header.total = fields_end + header.body_length;
  if (header.total > kMaxMessageSize) return std::unexpected("message too large");
  return header;
}

}  // namespace

Value Value::variant(Value inner) { return {"v", std::vector<Value>{std::move(inner)}}; }

// The element signature is given, not derived, because an empty array has no element to take it
// from.
Value Value::array(std::string element_signature, std::vector<Value> elements) {
  return {"a" + element_signature, std::move(elements)};
}

Value Value::structure(std::vector<Value> members) {
  std::string signature = "(";
  for (const Value& member : members) signature += member.signature;
  signature += ')';
  return {std::move(signature), std::move(members)};
}

Value Value::dict_entry(Value key, Value value) {
  std::string signature = "{" + key.signature + value.signature + "}";
  return {std::move(signature), std::vector<Value>{std::move(key), std::move(value)}};
}

// Returns empty text for any non-string value.
std::string_view Value::text() const {
  if (const auto* t = std::get_if<std::string>(&data)) return *t;
  return {};
}

// Converts signed data bit for bit; returns 0 for non-numeric data.
std::uint64_t Value::unsigned_value() const {
  if (const auto* n = std::get_if<std::uint64_t>(&data)) return *n;
  if (const auto* n = std::get_if<std::int64_t>(&data)) return static_cast<std::uint64_t>(*n);
  return 0;
}

const std::vector<Value>& Value::members() const {
  if (const auto* m = std::get_if<std::vector<Value>>(&data)) return *m;
  return no_members();
}

// "sa{sv}i" gives "s", "a{sv}" and "i". An empty signature gives an empty list, which a body
// without values needs.
Expected<std::vector<std::string>> split_signature(std::string_view signature) {
  if (signature.size() > kMaxSignatureLength) return std::unexpected("signature too long");
  std::vector<std::string> types;
  std::size_t pos = 0;
  while (pos < signature.size()) {
    auto end = complete_type_end(signature, pos, 0, 0);
    if (!end) return std::unexpected(end.error());
    types.emplace_back(signature.substr(pos, *end - pos));
    pos = *end;
  }
  return types;
}

std::string Message::signature() const {
  std::string joined;
  for (const Value& value : body) joined += value.signature;
  return joined;
}

// Empty unless the first body value is a string; error replies and Hello carry their text there.
std::string Message::first_text() const {
  if (!body.empty() && body.front().signature == "s") return std::string(body.front().text());
  return {};
}

// Output is always little-endian ('l'), protocol version 1. Only fields with a value are included,
// so an empty body gets no signature field.
Expected<std::string> encode(const Message& message) {
  const std::string signature = message.signature();
  if (!split_signature(signature)) return std::unexpected("body signature is malformed");

  std::vector<Value> fields;
  const auto field = [&](std::uint8_t code, Value value) {
    fields.push_back(Value::structure({Value::byte(code), Value::variant(std::move(value))}));
  };
  if (!message.path.empty()) field(kPath, Value::object_path(message.path));
  if (!message.interface.empty()) field(kInterface, Value::string(message.interface));
  if (!message.member.empty()) field(kMember, Value::string(message.member));
  if (!message.error_name.empty()) field(kErrorName, Value::string(message.error_name));
  if (message.reply_serial) field(kReplySerial, Value::uint32(*message.reply_serial));
  if (!message.destination.empty()) field(kDestination, Value::string(message.destination));
  if (!message.sender.empty()) field(kSender, Value::string(message.sender));
  if (!signature.empty()) field(kSignature, Value{"g", signature});

  std::string out;
  Writer writer(out);
  out.push_back('l');
  out.push_back(static_cast<char>(message.type));
  out.push_back(static_cast<char>(message.flags));
  out.push_back('\1');
  writer.put(0, 4);  // body length, filled in below
  writer.put(message.serial, 4);
  // With 12 bytes already written and arrays aligned to 4, the array's length lands at bytes
  // 12–15, where the fixed header needs it.
  if (auto written = writer.value(Value::array("(yv)", std::move(fields)), 0); !written) {
    return std::unexpected(written.error());
  }
  // The body starts 8-aligned; the body length patched below excludes this padding.
  writer.pad(8);
  const std::size_t body_start = out.size();
  for (const Value& value : message.body) {
    if (auto written = writer.value(value, 0); !written) return std::unexpected(written.error());
  }
  if (out.size() > kMaxMessageSize) return std::unexpected("message too large");
  writer.put_uint32_at(4, static_cast<std::uint32_t>(out.size() - body_start));
  return out;
}

Expected<std::size_t> message_size(std::string_view start) {
  auto header = read_fixed_header(start);
  if (!header) return std::unexpected(header.error());
  return header->total;
}

Expected<Message> decode(std::string_view bytes) {
  auto header = read_fixed_header(bytes);
  if (!header) return std::unexpected(header.error());
  // The view must be exactly one message, neither cut short nor followed by more bytes.
  if (bytes.size() != header->total) return std::unexpected("message length disagrees with its header");

  Message message;
  const auto type = static_cast<std::uint8_t>(bytes[1]);
  // Types run 1–4, matching MethodCall, MethodReturn, Error and Signal.
  if (type < 1 || type > 4) return std::unexpected("unknown message type");
  message.type = static_cast<MessageType>(type);
  message.flags = static_cast<std::uint8_t>(bytes[2]);
  if (bytes[3] != '\1') return std::unexpected("unknown protocol version");

  Reader reader(bytes, header->big_endian);
  reader.seek(8);
  // The reader is left at offset 12, where the header field array begins.
  message.serial = static_cast<std::uint32_t>(*reader.number(4));
  if (message.serial == 0) return std::unexpected("message serial is 0");

  auto fields = reader.value("a(yv)", 0);
  if (!fields) return std::unexpected(fields.error());
  std::string signature;
  for (const Value& field : fields->members()) {
    // Indexing is valid because the reader built each field as a (yv) struct whose variant holds
    // one member.
    const auto code = static_cast<std::uint8_t>(field.members()[0].unsigned_value());
    const Value& inner = field.members()[1].members()[0];
    const std::string_view expected_type = field_type(code);
    if (expected_type.empty()) continue;  // fields of later protocol versions are skipped
    if (inner.signature != expected_type) {
      return std::unexpected(fmt::format("header field {} has the type \"{}\"", code, inner.signature));
    }
    switch (code) {
      case kPath: message.path = inner.text(); break;
      case kInterface: message.interface = inner.text(); break;
      case kMember: message.member = inner.text(); break;
      case kErrorName: message.error_name = inner.text(); break;
      case kReplySerial: message.reply_serial = static_cast<std::uint32_t>(inner.unsigned_value()); break;
      case kDestination: message.destination = inner.text(); break;
      case kSender: message.sender = inner.text(); break;
      case kSignature: signature = inner.text(); break;
      case kUnixFds:
        // A nonzero descriptor count makes the message fail to decode.
        if (inner.unsigned_value() != 0) return std::unexpected("message carries file descriptors");
        break;
      default: break;
    }
  }

  // The header fields each message type requires; for example, an Error needs both a reply serial
  // and an error name.
  const bool complete = [&] {
    switch (message.type) {
      case MessageType::MethodCall: return !message.path.empty() && !message.member.empty();
      case MessageType::MethodReturn: return message.reply_serial.has_value();
      case MessageType::Error: return message.reply_serial.has_value() && !message.error_name.empty();
      case MessageType::Signal:
        return !message.path.empty() && !message.interface.empty() && !message.member.empty();
    }
    return false;
  }();
  if (!complete) return std::unexpected("message lacks a header field its type requires");

  if (auto aligned = reader.align(8); !aligned) return std::unexpected(aligned.error());
  // After the fields and padding, exactly body_length bytes must remain.
  if (reader.position() + header->body_length != bytes.size()) {
    return std::unexpected("message length disagrees with its header");
  }
  auto types = split_signature(signature);
  if (!types) return std::unexpected(types.error());
  for (const std::string& value_type : *types) {
    auto value = reader.value(value_type, 0);
    if (!value) return std::unexpected(value.error());
    message.body.push_back(std::move(*value));
  }
  // Bytes left after the values the signature names are refused.
  if (reader.position() != bytes.size()) return std::unexpected("body is longer than its signature");
  return message;
}

}  // namespace vexmoril::dbus
