#include <gtest/gtest.h>

#include "base/utf8.h"

namespace test_utf8 {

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

TEST(Utf8Test, TruncateCountsCharactersNotBytes) {
  EXPECT_EQ(truncate_chars("abcdef", 3), "abc");
  EXPECT_EQ(truncate_chars("ab", 3), "ab");
  EXPECT_EQ(truncate_chars("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(truncate_chars("a\xe2\x80\x94z", 2), "a\xe2\x80\x94");
  EXPECT_EQ(truncate_chars("\xff\xfe" "abc", 3), "\xff\xfe" "a");
  // Sequences that are not valid count byte by byte: overlong, surrogate, cut.
  EXPECT_EQ(truncate_chars("\xc0\xaf" "a", 2), "\xc0\xaf");
  EXPECT_EQ(truncate_chars("\xed\xa0\x80" "a", 2), "\xed\xa0");
  EXPECT_EQ(truncate_chars("a\xe2\x80", 2), "a\xe2");
  EXPECT_EQ(truncate_chars("\xf4\x90\x80\x80", 1), "\xf4");  // beyond U+10FFFF
}

}  // namespace test_utf8
