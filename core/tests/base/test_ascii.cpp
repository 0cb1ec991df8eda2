/*
 * Checks the ASCII helpers: case folding and trimming touch only ASCII letters and blanks, so
 * multi-byte UTF-8 letters and the UTF-8 no-break space pass through unchanged.
 */
#include <gtest/gtest.h>

#include "base/ascii.h"

namespace test_ascii {

using vexmoril::iequals_ascii;
using vexmoril::to_lower_ascii;
using vexmoril::trim_ascii_space;

TEST(AsciiTest, CaseAndBlankRules) {
  EXPECT_TRUE(iequals_ascii("Set-Cookie", "set-cookie"));
  EXPECT_FALSE(iequals_ascii("set-cookie", "set-cookies"));
  EXPECT_FALSE(iequals_ascii("\xc3\x89", "\xc3\xa9"));  // only ASCII letters fold
  EXPECT_EQ(to_lower_ascii("WSS://Host\xc3\x89"), "wss://host\xc3\x89");
  EXPECT_EQ(trim_ascii_space(" \t\v\f a = b \r\n"), "a = b");
  EXPECT_EQ(trim_ascii_space("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // no-break space stays
  EXPECT_EQ(trim_ascii_space(" \t "), "");
}

}  // namespace test_ascii
