/*
 * Checks format_double's shortest round-trip text: a whole value keeps .0, and one third needs
 * sixteen digits to read back.
 */
#include <gtest/gtest.h>

#include "base/number_text.h"

namespace test_number_text {

using vexmoril::format_double;

TEST(NumberTextTest, ShortestDoubleKeepsPointZero) {
  EXPECT_EQ(format_double(12345.0), "12345.0");
  EXPECT_EQ(format_double(0.1), "0.1");
  EXPECT_EQ(format_double(-2.5), "-2.5");
  EXPECT_EQ(format_double(1.0 / 3.0), "0.3333333333333333");
}

}  // namespace test_number_text
