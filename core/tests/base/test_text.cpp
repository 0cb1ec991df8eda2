/*
 * Tests the helpers through base/text.h: UTF-8 checks, character cuts, shortest double text and
 * ASCII case and blank rules, repeating cases from the ASCII, number and UTF-8 tests.
 */
#include <gtest/gtest.h>

#include "base/text.h"

namespace test_text {

using vexmoril::format_double;
using vexmoril::iequals_ascii;
using vexmoril::to_lower_ascii;
using vexmoril::trim_ascii_space;
using vexmoril::is_valid_utf8;
using vexmoril::truncate_chars;

TEST(TextTest, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8(""));
  // A three-byte and a four-byte sequence together confirm that valid multi-byte text passes.
  EXPECT_TRUE(is_valid_utf8("plain \xe2\x80\x94 dash \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));          // cut sequence
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
}

TEST(TextTest, TruncateCountsCharactersNotBytes) {
  EXPECT_EQ(truncate_chars("abcdef", 3), "abc");
  EXPECT_EQ(truncate_chars("ab", 3), "ab");
  // Each two-byte sequence counts as one character, so a cut at 2 keeps four bytes.
  EXPECT_EQ(truncate_chars("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  // The three-byte dash is kept whole as the second character.
  EXPECT_EQ(truncate_chars("a\xe2\x80\x94z", 2), "a\xe2\x80\x94");
  // The two invalid bytes count one character each, leaving room for only the a of abc.
  EXPECT_EQ(truncate_chars("\xff\xfe" "abc", 3), "\xff\xfe" "a");
}

TEST(TextTest, ShortestDoubleKeepsPointZero) {
  EXPECT_EQ(format_double(12345.0), "12345.0");
  EXPECT_EQ(format_double(0.1), "0.1");
  EXPECT_EQ(format_double(-2.5), "-2.5");
  EXPECT_EQ(format_double(1.0 / 3.0), "0.3333333333333333");
}

TEST(TextTest, AsciiCaseAndBlankRules) {
  EXPECT_TRUE(iequals_ascii("Set-Cookie", "set-cookie"));
  EXPECT_FALSE(iequals_ascii("set-cookie", "set-cookies"));
  EXPECT_FALSE(iequals_ascii("\xc3\x89", "\xc3\xa9"));  // only ASCII letters fold
  EXPECT_EQ(to_lower_ascii("WSS://Host\xc3\x89"), "wss://host\xc3\x89");
  EXPECT_EQ(trim_ascii_space(" \t\v\f a = b \r\n"), "a = b");
  EXPECT_EQ(trim_ascii_space("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // no-break space stays
  EXPECT_EQ(trim_ascii_space(" \t "), "");
}

}  // namespace test_text
