/*
 * Tests decode_utf8, is_valid_utf8 and truncate_chars against one set of rules: a sequence counts
 * only if complete, shortest, outside the surrogates and at most U+10FFFF, and truncate_chars
 * counts each byte of a rejected sequence as one character.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "base/utf8.h"

namespace test_utf8 {

using vexmoril::decode_utf8;
using vexmoril::is_valid_utf8;
using vexmoril::truncate_chars;

TEST(Utf8Test, Validity) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain \xe2\x80\x94 dash \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));          // cut sequence
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
}

TEST(Utf8Test, DecodeGivesLengthAndCodePointOrNothing) {
  const struct {
    std::string_view text;
    std::size_t length;
    char32_t code;  // kUntouched when nothing is decoded
  } cases[] = {
      {"A", 1, U'A'},
      {"\xc3\xa9", 2, U'\u00e9'},
      {"\xe2\x80\x94", 3, U'\u2014'},
      {"\xf0\x9f\x98\x80", 4, U'\U0001F600'},
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\xe2\x80", 0, 0},          // cut
      {"\x80", 0, 0},               // continuation byte
  };
  // No valid decode can produce this value, so a failing decode that still wrote to code would
  // show as a mismatch.
  constexpr char32_t kUntouched = 0xFFFFFFFF;
  for (const auto& c : cases) {
    char32_t code = kUntouched;
    EXPECT_EQ(decode_utf8(c.text, 0, code), c.length) << c.text;
    EXPECT_EQ(code, c.length == 0 ? kUntouched : c.code) << c.text;
  }
  // At a position inside the text.
  char32_t code = 0;
  // Decoding starts at byte offset 2, past ab, and the returned length counts only the two bytes
  // of the sequence.
  EXPECT_EQ(decode_utf8("ab\xc3\xa9", 2, code), 2u);
  EXPECT_EQ(code, U'\u00e9');
}

TEST(Utf8Test, TruncateCountsCharactersNotBytes) {
  EXPECT_EQ(truncate_chars("abcdef", 3), "abc");
  EXPECT_EQ(truncate_chars("ab", 3), "ab");
  EXPECT_EQ(truncate_chars("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(truncate_chars("a\xe2\x80\x94z", 2), "a\xe2\x80\x94");
  EXPECT_EQ(truncate_chars("\xff\xfe" "abc", 3), "\xff\xfe" "a");
  // Sequences that are not valid count byte by byte: overlong, surrogate, cut.
  EXPECT_EQ(truncate_chars("\xc0\xaf" "a", 2), "\xc0\xaf");
  // The surrogate's first and second bytes each count as one character, so two characters stop
  // before its third byte.
  EXPECT_EQ(truncate_chars("\xed\xa0\x80" "a", 2), "\xed\xa0");
  EXPECT_EQ(truncate_chars("a\xe2\x80", 2), "a\xe2");
  EXPECT_EQ(truncate_chars("\xf4\x90\x80\x80", 1), "\xf4");  // beyond U+10FFFF
}

}  // namespace test_utf8
