#include <gtest/gtest.h>

#include <cstdlib>

#include "domain/debug.h"
#include "scoped_env.h"

// Each case runs in a child of its own (forked; on Windows a new process), so
// the switch is read there for the first time; this process itself never
// reads it.
namespace test_debug_switch {

namespace {
using vexmoril::testing::set_env;
using vexmoril::testing::unset_env;

int decide(const char* value) {
  if (value) set_env("VEXMORIL_DEBUG", value);
  else unset_env("VEXMORIL_DEBUG");
  const bool first = vexmoril::debug_enabled();
  // Later changes of the environment have no effect.
  if (value) unset_env("VEXMORIL_DEBUG");
  else set_env("VEXMORIL_DEBUG", "1");
  return (first ? 1 : 0) | (vexmoril::debug_enabled() == first ? 2 : 0);
}
}  // namespace

TEST(DebugSwitchTest, ReadOnceFromEnvironment) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const struct {
    const char* value;
    int exit_code;
  } cases[] = {
      // Empty text switches it on; the Windows C library removes a variable
      // set to empty text, which leaves the switch off.
      {"", vexmoril::testing::kEmptyValueRemovesTheVariable ? 2 : 3},
      {"1", 3},
      {"yes\xc3\xa9", 3},
      {nullptr, 2},     // unset: off
#ifndef _WIN32
      {"\xff\xfe", 2},  // not valid UTF-8: off (for Windows see below)
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(std::exit(decide(c.value)), testing::ExitedWithCode(c.exit_code), "")
        << (c.value ? c.value : "(unset)");
  }
#ifdef _WIN32
  // Text that is not Unicode, as Windows can hold it: an unpaired surrogate.
  EXPECT_EXIT(
      {
        vexmoril::testing::set_env_utf16("VEXMORIL_DEBUG", L"on\xd800");
        std::exit(vexmoril::debug_enabled() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
#endif
}

TEST(DebugReprTest, Forms) {
  using vexmoril::debug_repr;
  EXPECT_EQ(debug_repr(std::optional<std::string>("a\"b\\c\n")), "Some(\"a\\\"b\\\\c\\n\")");
  EXPECT_EQ(debug_repr(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_repr(std::optional<double>(12.0)), "Some(12.0)");
  EXPECT_EQ(debug_repr(std::optional<double>(0.1)), "Some(0.1)");
  EXPECT_EQ(debug_repr(std::optional<bool>(false)), "Some(false)");
  EXPECT_EQ(debug_repr(std::vector<std::string>{"x", "y"}), "[\"x\", \"y\"]");
  EXPECT_EQ(debug_repr(std::vector<std::string>{}), "[]");
  EXPECT_EQ(debug_repr(std::map<std::string, std::string>{{"k", "v"}}), "{\"k\": \"v\"}");
}

}  // namespace test_debug_switch
