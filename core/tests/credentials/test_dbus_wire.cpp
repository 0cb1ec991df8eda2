/*
 * Tests a D-Bus wire codec. encode turns a Message into bytes and decode parses bytes back into a
 * Message. message_size gives a message's full length from its first 16 bytes, and split_signature
 * cuts a signature into single complete types. Round trips cover every basic and container type,
 * and hand-built big-endian bytes cover a peer of the other byte order. Byte-patched copies of
 * good messages check that decode refuses them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "credentials/dbus_wire.h"

namespace vexmoril::dbus::test_dbus_wire {
namespace {

using namespace std::string_literals;

// The serial is non-zero because decode refuses serial 0, as a case below shows.
Message method_call(std::vector<Value> body) {
  Message m;
  m.type = MessageType::MethodCall;
  m.serial = 7;
  m.path = "/org/freedesktop/secrets";
  m.interface = "org.freedesktop.Secret.Service";
  m.member = "SearchItems";
  m.destination = "org.freedesktop.secrets";
  m.body = std::move(body);
  return m;
}

// A good message whose body holds `stand_in`, with the body's bytes then
// replaced by `body` (the header, and so the signature, stays).
std::string with_body(const Value& stand_in, std::string body) {
  std::string bytes = *encode(method_call({stand_in}));
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= std::uint32_t{static_cast<unsigned char>(bytes[4 + i])} << (8 * i);
  bytes.resize(bytes.size() - length);
  bytes += body;
  const auto new_length = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>((new_length >> (8 * i)) & 0xff);
  return bytes;
}

// Values compared member by member, with their signatures.
void expect_same(const Value& a, const Value& b) {
  // The signature and the variant index are compared first. Containers recurse, so a failure names
  // the innermost signature that differs.
  EXPECT_EQ(a.signature, b.signature);
  ASSERT_EQ(a.data.index(), b.data.index()) << a.signature;
  if (const auto* members = std::get_if<std::vector<Value>>(&a.data)) {
    const auto& others = std::get<std::vector<Value>>(b.data);
    ASSERT_EQ(members->size(), others.size()) << a.signature;
    for (std::size_t i = 0; i < members->size(); ++i) expect_same((*members)[i], others[i]);
  } else {
    EXPECT_TRUE(a.data == b.data) << a.signature;
  }
}

TEST(DbusWire, EveryKindOfValueReadsBackAsWritten) {
  // Mixed sizes one after another exercise every alignment rule.
  std::vector<Value> body{
      Value::byte(0xfe),
      Value{"q", std::uint64_t{0xbeef}},
      Value::boolean(true),
      Value{"n", std::int64_t{-2}},
      Value::int32(-70000),
      Value{"x", std::int64_t{-1} << 40},
      Value{"t", std::uint64_t{1} << 63},
      Value{"d", 2.5},
      Value::string("ünïcode text"),
      Value::object_path("/org/freedesktop/secrets/collection/login/1"),
      Value{"g", "a{sv}(oayays)"s},
      Value::bytes("\0\x01\xff secret"s),
      Value::array("s", {}),
      Value::array("{ss}", {Value::dict_entry(Value::string("service"), Value::string("vexmoril")),
                            Value::dict_entry(Value::string("username"), Value::string("u"))}),
      Value::variant(Value::array("o", {Value::object_path("/a"), Value::object_path("/b/c")})),
      Value::structure({Value::object_path("/s"), Value::bytes(""), Value::bytes("xyz"),
                        Value::string("text/plain")}),
      Value::array("(yv)", {Value::structure({Value::byte(1), Value::variant(Value::uint32(9))})}),
  };
  const Message written = method_call(body);
  auto bytes = encode(written);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  // Sixteen bytes are the 12-byte fixed header plus the length of the header-field array, enough
  // to derive the total size.
  ASSERT_EQ(message_size(bytes->substr(0, 16)), bytes->size());
  auto read = decode(*bytes);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->serial, 7u);
  EXPECT_EQ(read->path, written.path);
  EXPECT_EQ(read->interface, written.interface);
  EXPECT_EQ(read->member, written.member);
  EXPECT_EQ(read->destination, written.destination);
  EXPECT_EQ(read->signature(), written.signature());
  ASSERT_EQ(read->body.size(), body.size());
  for (std::size_t i = 0; i < body.size(); ++i) expect_same(read->body[i], body[i]);
}

// A signal as a big-endian peer writes it, assembled by hand from the wire
// format: header fields PATH "/p", INTERFACE "a.b", MEMBER "M", SIGNATURE
// "bv", then the body true and a variant holding the uint32 5.
TEST(DbusWire, ReadsABigEndianMessageWrittenByHand) {
  // Each header field is an 8-aligned struct: code byte, variant signature, then value. PATH takes
  // 4 + 4 + 3 = 11 bytes and is padded to 16. The last field is left unpadded, so the fields total
  // 56 bytes.
  const std::string fields =
      "\x01\x01o\x00"s "\x00\x00\x00\x02/p\x00"s "\x00\x00\x00\x00\x00"s   // PATH, padded to 8
      "\x02\x01s\x00"s "\x00\x00\x00\x03" "a.b\x00"s "\x00\x00\x00\x00"s  // INTERFACE
      "\x03\x01s\x00"s "\x00\x00\x00\x01" "M\x00"s "\x00\x00\x00\x00\x00\x00"s  // MEMBER
      "\x08\x01g\x00"s "\x02" "bv\x00"s;                                 // SIGNATURE
  // The boolean is the uint32 1. The variant's signature "u" takes 3 bytes, then one pad byte
  // brings the uint32 5 to offset 8, for 12 bytes in all.
  const std::string body = "\x00\x00\x00\x01"s "\x01u\x00"s "\x00"s "\x00\x00\x00\x05"s;
  // Byte order 'B', type 4 (a signal), no flags, protocol version 1.
  std::string message = "B\x04\x00\x01"s;
  // The lengths are big-endian uint32s. A single low byte suffices because 12 and 56 are below
  // 256.
  message += "\x00\x00\x00"s + static_cast<char>(body.size());
  message += "\x00\x00\x00\x2a"s;
  message += "\x00\x00\x00"s + static_cast<char>(fields.size());
  message += fields;
  while (message.size() % 8 != 0) message.push_back('\0');
  message += body;

  auto read = decode(message);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->type, MessageType::Signal);
  EXPECT_EQ(read->serial, 42u);
  EXPECT_EQ(read->path, "/p");
  EXPECT_EQ(read->interface, "a.b");
  EXPECT_EQ(read->member, "M");
  ASSERT_EQ(read->signature(), "bv");
  // The boolean reads back through unsigned_value as 1.
  EXPECT_EQ(read->body[0].unsigned_value(), 1u);
  EXPECT_EQ(read->body[1].members()[0].unsigned_value(), 5u);
}

TEST(DbusWire, SignaturesSplitIntoCompleteTypesOrAreRefused) {
  EXPECT_EQ(split_signature("sa{sv}(oayays)aoo"),
            (std::vector<std::string>{"s", "a{sv}", "(oayays)", "ao", "o"}));
  EXPECT_EQ(split_signature(""), std::vector<std::string>{});
  // Refused in order: a lone array code, unbalanced or empty structs, a dict entry outside an
  // array, a variant as key, three-member and one-member entries, and an unknown code. Then arrays
  // and structs each nested 33 deep, past the spec's limit of 32, and a 256-character signature,
  // past its 255.
  for (const std::string& bad : std::vector<std::string>{"a", "(s", "s)", "()", "{ss}", "a{vs}", "a{sss}", "a{s}", "z",
                                std::string(33, 'a') + "s", std::string(33, '(') + "s" +
                                std::string(33, ')'), std::string(256, 's')}) {
    EXPECT_FALSE(split_signature(bad).has_value()) << bad;
  }
}

// Each case breaks one thing in an otherwise good message.
TEST(DbusWire, MalformedMessagesAreRefusedWithoutReadingPastTheirEnd) {
  auto good = encode(method_call({Value::string("abc"), Value::array("u", {Value::uint32(1)})}));
  ASSERT_TRUE(good.has_value());
  const std::string& g = *good;
  // The body starts 16 bytes before the end, so body + 7 is the NUL ending "abc" and body + 8 is
  // the array's length.
  const std::size_t body = g.size() - 16;  // "abc": 4 + 3 + 1, then the array: 4 + 4
  // Overwrites bytes in place, so each broken copy keeps the good message's size.
  const auto with = [&](std::size_t at, std::string bytes) {
    std::string copy = g;
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases{
      {"empty", ""},
      {"cut in the fixed header", g.substr(0, 10)},
      {"cut in the body", g.substr(0, g.size() - 1)},
      {"unknown byte order", with(0, "X")},
      {"unknown type", with(1, "\x07")},
      {"unknown version", with(3, "\x02")},
      {"serial 0", with(8, "\0\0\0\0"s)},
      {"text longer than the body", with(body, "\xff\x00\x00\x00"s)},
      {"text without its NUL", with(body + 7, "x")},
      {"array longer than the message", with(body + 8, "\x40\x00\x00\x00"s)},
      {"array length cutting an element", with(body + 8, "\x02\x00\x00\x00"s)},
      {"body length disagreeing", with(4, "\x11\x00\x00\x00"s)},
      {"huge body length", with(4, "\xff\xff\xff\x7f"s)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(decode(c.bytes).has_value()) << c.what;
  }

  // Values that break their own type's rules, behind a good header.
  const auto bad_value = [](const Value& stand_in, std::string bytes) {
    return decode(with_body(stand_in, std::move(bytes))).has_value();
  };
  // The one accepted case, which shows that with_body itself leaves a decodable message.
  EXPECT_TRUE(bad_value(Value::boolean(false), "\x01\x00\x00\x00"s));
  EXPECT_FALSE(bad_value(Value::boolean(false), "\x02\x00\x00\x00"s)) << "boolean 2";
  // The length is 2, so the string is "a" followed by a NUL, and the terminating NUL comes after
  // it.
  EXPECT_FALSE(bad_value(Value::string("x"), "\x02\x00\x00\x00" "a\x00\x00"s)) << "NUL inside";
  EXPECT_FALSE(bad_value(Value::string("x"), "\x01\x00\x00\x00" "\xff\x00"s)) << "not UTF-8";
  EXPECT_FALSE(bad_value(Value::object_path("/"), "\x02\x00\x00\x00" "a/\x00"s)) << "bad path";
  EXPECT_FALSE(bad_value(Value::variant(Value::byte(0)), "\x02ss\x00"s)) << "two types";
  // The signature holds one byte, but the body has two.
  EXPECT_FALSE(bad_value(Value::byte(0), "\x01\x02"s)) << "body longer than its signature";
}

TEST(DbusWire, VariantsNestedBeyondTheLimitAreRefused) {
  Value deep = Value::uint32(1);
  // encode refuses this depth too, not only decode.
  for (int i = 0; i < 70; ++i) deep = Value::variant(std::move(deep));
  EXPECT_FALSE(encode(method_call({deep})).has_value());

  // The same nesting written by a peer: 70 variants, each holding the next.
  std::string body;
  // Each variant's signature is "v", one byte long plus its NUL, with no padding. The innermost
  // holds the byte 5.
  for (int i = 0; i < 70; ++i) body += "\x01v\x00"s;
  body += "\x01y\x00\x05"s;
  auto read = decode(with_body(Value::variant(Value::byte(5)), body));
  ASSERT_FALSE(read.has_value());
  // The error must mention depth, so the refusal is shown to come from nesting and not from some
  // other fault.
  EXPECT_NE(read.error().find("deeply"), std::string::npos) << read.error();
}

TEST(DbusWire, RepliesNeedTheFieldsOfTheirType) {
  Message reply;
  reply.type = MessageType::MethodReturn;
  reply.serial = 3;
  EXPECT_FALSE(decode(*encode(reply)).has_value()) << "a reply without REPLY_SERIAL";
  reply.reply_serial = 2;
  EXPECT_TRUE(decode(*encode(reply)).has_value());
  // reply_serial 2 is kept from above, so only the missing error name is left to refuse.
  reply.type = MessageType::Error;
  EXPECT_FALSE(decode(*encode(reply)).has_value()) << "an error without its name";
  reply.error_name = "org.freedesktop.DBus.Error.Failed";
  reply.body = {Value::string("why")};
  auto read = decode(*encode(reply));
  ASSERT_TRUE(read.has_value());
  // first_text gives the error's first string argument.
  EXPECT_EQ(read->first_text(), "why");
}

}  // namespace
}  // namespace vexmoril::dbus::test_dbus_wire
