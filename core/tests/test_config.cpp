/*
 * Tests for turning TOML text into a Config and back. Reading is checked on a minimal file, a file
 * with every key, and inline, positional and empty forms. Rejected documents must give an error
 * whose first line is "TOML parse error at line L, column C" and whose last line names the first
 * problem in file order. The error must never contain the password. Writing must keep the declared
 * key order, leave out the login and any unset values, read back as the same record, and refuse
 * values that TOML cannot hold.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "config/config.h"
#include "config/config_toml.h"

namespace vexmoril {
namespace {

// When reading fails, the EXPECT_TRUE records the document and the error. value_or then hands back
// a default Config, so the caller's comparison fails as well, but the test goes on to its next
// case.
Config read_ok(std::string_view document) {
  auto config = read_config_toml(document);
  EXPECT_TRUE(config.has_value()) << document << "\n--> " << config.error();
  return config.value_or(Config{});
}

// With only base_url given, the whole record must equal a default Config apart from that one
// field. The other checks pin what those defaults are: DxTrade, no optional values set, allow_live
// off, refresh_ms 100 and the default hotkey table.
TEST(ConfigReadTest, MinimalFileTakesEveryDefault) {
  const Config config = read_ok("[broker]\nbase_url = \"https://demo.example\"\n");
  Config expected;
  expected.broker.base_url = "https://demo.example";
  EXPECT_EQ(config, expected);
  EXPECT_EQ(config.broker.broker_type, BrokerType::DxTrade);
  // One EXPECT_FALSE over an || chain fails if any one of these optional fields came out set.
  EXPECT_FALSE(config.broker.gateway_address || config.broker.client_id || config.account.id ||
               config.tui.debug_log || config.theme);
  EXPECT_FALSE(config.account.allow_live);
  EXPECT_EQ(config.tui.refresh_ms, 100u);
  EXPECT_EQ(config.hotkeys, default_hotkeys());
}

// Each entry reads as key, action, quantity, price_offset. A nullopt price_offset means the
// binding carries no offset.
TEST(ConfigReadTest, DefaultHotkeyTable) {
  const std::vector<HotkeyBinding> expected = {
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},
      {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt},
      {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(default_hotkeys(), expected);
}

// The negative client_id and the zero refresh_ms show that neither field is limited beyond its
// integer range. Unlike the writer, the reader does keep username and password.
TEST(ConfigReadTest, ReadsEveryKey) {
  const Config config = read_ok(R"(theme = "dark"
[broker]
broker_type = "ibkr"
base_url = "https://b.example/"
gateway_address = "10.0.0.5:4001"
client_id = -1
username = "me"
password = "secret"
[account]
id = "12345"
allow_live = true
[tui]
refresh_ms = 0
debug_log = "tui.log"
[[hotkeys]]
key = "Ctrl+B"
action = "market_buy"
quantity = 1
price_offset = -0.5
)");
  Config expected;
  expected.theme = "dark";
  // The positional order here is broker_type, base_url, gateway_address, client_id, username,
  // password. Positional TOML arrays are read in this same order.
  expected.broker = {BrokerType::Ibkr, "https://b.example/", "10.0.0.5:4001", -1, "me", "secret"};
  expected.account = {"12345", true};
  expected.tui = {0, "tui.log"};
  expected.hotkeys = {{"Ctrl+B", "market_buy", 1.0, -0.5}};
  EXPECT_EQ(config, expected);
}

// Each expected Config is built by a lambda that is called on the spot. "hotkeys = []" must give
// an empty table, not the defaults. A key named Base_URL is skipped as undeclared, because key
// names keep their case.
TEST(ConfigReadTest, AcceptedForms) {
  const std::string broker = "[broker]\nbase_url = \"u\"\n";
  const struct {
    const char* name;
    std::string document;
    Config expected;
  } cases[] = {
      {"empty hotkeys array gives no bindings", "hotkeys = []\n" + broker,
       [] { Config c; c.broker.base_url = "u"; c.hotkeys = {}; return c; }()},
      {"empty tui and account tables take defaults", broker + "[tui]\n[account]\n",
       [] { Config c; c.broker.base_url = "u"; return c; }()},
      {"undeclared keys and tables are skipped",
       "colour = 3\n" + broker + "timeout = [1, {a = 2}]\nBase_URL = 5\n[extra]\nx = 1\n",
       [] { Config c; c.broker.base_url = "u"; return c; }()},
      {"theme under a table belongs to that table", broker + "[tui]\ntheme = \"dark\"\n",
       [] { Config c; c.broker.base_url = "u"; return c; }()},
      {"inline tables", "broker = { base_url = \"u\", client_id = 2147483647 }\n",
       [] { Config c; c.broker.base_url = "u"; c.broker.client_id = 2147483647; return c; }()},
      {"positional broker", "broker = [\"ibkr\", \"http://b\"]\n",
       [] { Config c; c.broker.broker_type = BrokerType::Ibkr; c.broker.base_url = "http://b"; return c; }()},
      {"positional records, surplus elements ignored",
       "broker = [\"dxtrade\", \"u\", \"g:1\", 5, \"n\", \"p\", \"extra\"]\naccount = [\"A\"]\n"
       "tui = [7, \"log\", 1]\nhotkeys = [[\"k\", \"a\", 2]]\n",
       [] {
         // From tui = [7, "log", 1], refresh_ms becomes 7, debug_log becomes "log", and the
         // surplus 1 is dropped. The hotkey array ["k", "a", 2] has no fourth element, so
         // price_offset stays unset.
         Config c;
         c.broker = {BrokerType::DxTrade, "u", "g:1", 5, "n", "p"};
         c.account.id = "A";
         c.tui = {7, "log"};
         c.hotkeys = {{"k", "a", 2.0, std::nullopt}};
         return c;
       }()},
      {"largest refresh_ms", broker + "[tui]\nrefresh_ms = 9223372036854775807\n",
       [] { Config c; c.broker.base_url = "u"; c.tui.refresh_ms = 9223372036854775807u; return c; }()},
  };
  // SCOPED_TRACE adds the case name to any failure inside this loop, so a failing case can be told
  // apart from the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_ok(c.document), c.expected);
  }
}

// The text after the framing: the last line of the reader's error.
std::string last_line(const std::string& text) {
  // For "header\n  |\nmessage" this returns "message". A text with no newline comes back whole.
  const auto newline = text.rfind('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

// Only the last line and the fixed prefix are compared here; the framing in between is pinned by
// the next test. A positional array shorter than the required fields fails with the element count
// it has.
TEST(ConfigReadTest, RejectedDocumentsNameTheFirstProblem) {
  const struct {
    const char* name;
    const char* document;
    const char* message;
  } cases[] = {
      {"no broker table", "[account]\nid = \"A\"\n", "missing field `broker`"},
      {"no base_url", "[broker]\nbroker_type = \"ibkr\"\n", "missing field `base_url`"},
      {"key names keep their case", "[broker]\nBase_URL = \"u\"\n", "missing field `base_url`"},
      {"variant in capitals", "[broker]\nbase_url = \"u\"\nbroker_type = \"IBKR\"\n",
       "unknown variant `IBKR`, expected `dxtrade` or `ibkr`"},
      {"variant in mixed case", "[broker]\nbroker_type = \"DXtrade\"\nbase_url = \"u\"\n",
       "unknown variant `DXtrade`, expected `dxtrade` or `ibkr`"},
      {"variant of the wrong kind", "[broker]\nbroker_type = 1\nbase_url = \"u\"\n",
       "invalid type: integer `1`, expected enum BrokerType"},
      {"client_id beyond i32", "[broker]\nbase_url = \"u\"\nclient_id = 3000000000\n",
       "invalid value: integer `3000000000`, expected i32"},
      {"client_id below i32", "[broker]\nbase_url = \"u\"\nclient_id = -2147483649\n",
       "invalid value: integer `-2147483649`, expected i32"},
      {"client_id as a float", "[broker]\nbase_url = \"u\"\nclient_id = 1.0\n",
       "invalid type: floating point `1.0`, expected i32"},
      {"negative refresh_ms", "[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = -5\n",
       "invalid value: integer `-5`, expected u64"},
      {"account id as an integer", "[broker]\nbase_url = \"u\"\n[account]\nid = 12345\n",
       "invalid type: integer `12345`, expected a string"},
      {"quoted boolean", "[broker]\nbase_url = \"u\"\n[account]\nallow_live = \"true\"\n",
       "invalid type: string \"true\", expected a boolean"},
      {"quantity as text", "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"k\"\naction = \"a\"\nquantity = \"1\"\n",
       "invalid type: string \"1\", expected f64"},
      {"base_url as a date", "[broker]\nbase_url = 1979-05-27\n",
       "invalid type: datetime `1979-05-27`, expected a string"},
      {"hotkey without action", "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"Shift+!\"\n",
       "missing field `action`"},
      {"hotkeys not a list", "hotkeys = 5\n[broker]\nbase_url = \"u\"\n",
       "invalid type: integer `5`, expected a sequence"},
      {"broker not a table", "broker = \"x\"\n", "invalid type: string \"x\", expected struct BrokerConfig"},
      {"account not a table", "account = true\n[broker]\nbase_url = \"u\"\n",
       "invalid type: boolean `true`, expected struct AccountConfig"},
      {"tui not a table", "tui = 1.5\n[broker]\nbase_url = \"u\"\n",
       "invalid type: floating point `1.5`, expected struct TuiConfig"},
      {"hotkey not a table", "hotkeys = [\"x\"]\n[broker]\nbase_url = \"u\"\n",
       "invalid type: string \"x\", expected struct HotkeyBinding"},
      {"positional broker without base_url", "broker = [\"ibkr\"]\n",
       "invalid length 1, expected struct BrokerConfig with 6 elements"},
      {"empty positional broker", "broker = []\n",
       "invalid length 1, expected struct BrokerConfig with 6 elements"},
      {"empty positional hotkey", "hotkeys = [[]]\n[broker]\nbase_url = \"u\"\n",
       "invalid length 0, expected struct HotkeyBinding with 4 elements"},
      {"positional hotkey without action", "hotkeys = [[\"k\"]]\n[broker]\nbase_url = \"u\"\n",
       "invalid length 1, expected struct HotkeyBinding with 4 elements"},
      {"positional value of the wrong kind", "broker = [\"ibkr\", 5]\n",
       "invalid type: integer `5`, expected a string"},
      // toml++ keeps keys sorted; these put the later key first in the file.
      {"first bad key in file order", "[broker]\nclient_id = \"a\"\nbase_url = 5\n",
       "invalid type: string \"a\", expected i32"},
      {"first bad root key in file order", "theme = 5\n[broker]\nbase_url = 5\n",
       "invalid type: integer `5`, expected a string"},
      {"bad value before a missing key", "[broker]\nclient_id = 1.5\n",
       "invalid type: floating point `1.5`, expected i32"},
      {"text escapes in the found value", "[broker]\nbase_url = \"u\"\nclient_id = \"a\\\"b\\n\"\n",
       "invalid type: string \"a\\\"b\\n\", expected i32"},
  };
  // ASSERT_FALSE stops the whole test at the first document that parses, so the cases after it go
  // unchecked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = read_config_toml(c.document);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(last_line(config.error()), c.message) << config.error();
    EXPECT_TRUE(config.error().starts_with("TOML parse error at line ")) << config.error();
  }
}

TEST(ConfigReadTest, ErrorShowsLineColumnAndExcerpt) {
  const struct {
    const char* document;
    const char* error;
  } cases[] = {
      {"[broker]\nbase_url = \"u\"\nclient_id = 3000000000\n",
       "TOML parse error at line 3, column 13\n"
       "  |\n"
       "3 | client_id = 3000000000\n"
       "  |             ^\n"
       "invalid value: integer `3000000000`, expected i32"},
      {"# settings\n\n\n\n\n\n\n\n\n[broker]\n\tbroker_type = \"IBKR\"\n",
       "TOML parse error at line 11, column 16\n"
       "   |\n"
       "11 | \tbroker_type = \"IBKR\"\n"
       "   | \t              ^\n"
       "unknown variant `IBKR`, expected `dxtrade` or `ibkr`"},
      {"[account]\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [account]\n  | ^\nmissing field `broker`"},
      {"", "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `broker`"},
  };
  for (const auto& c : cases) {
    auto config = read_config_toml(c.document);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), c.error);
  }
}

// These errors come from the TOML parser, so only the reported line and a fragment of its
// description are checked, not the full wording.
TEST(ConfigReadTest, SyntaxErrorsUseTheTomlReadersText) {
  const struct {
    const char* document;
    const char* position;
    const char* description;
  } cases[] = {
      {"[broker]\nbase_url = \"u\"\nbase_url = \"v\"\n", "line 3", "cannot redefine existing"},
      {"[broker]\nbase_url = \"u\n", "line 2", "Error while parsing string"},
      {"[broker\n", "line 1", "Error while parsing"},
  };
  for (const auto& c : cases) {
    auto config = read_config_toml(c.document);
    ASSERT_FALSE(config.has_value()) << c.document;
    EXPECT_TRUE(config.error().starts_with(std::string("TOML parse error at ") + c.position))
        << config.error();
    EXPECT_NE(last_line(config.error()).find(c.description), std::string::npos) << config.error();
  }
}

// The password appears as an integer, in an unterminated string, inline, as a dotted key and
// positionally. Several of these documents fail on client_id instead. The check searches the whole
// error, so the excerpt line must not show the password either.
TEST(ConfigReadTest, ErrorsNeverShowThePassword) {
  const char* documents[] = {
      "[broker]\nbase_url = \"u\"\npassword = 12345678\n",
      "[broker]\nbase_url = \"u\"\npassword = \"12345678\n",
      "broker = { base_url = \"u\", client_id = \"x\", password = \"12345678\" }\n",
      "broker.password = \"12345678\"\nbroker.client_id = 1.5\n",
      "broker = [\"dxtrade\", \"u\", \"g\", 1.5, \"name\", \"12345678\"]\n",
      "broker = [\"dxtrade\", \"u\", \"g\", 1, \"name\", 12345678]\n",
  };
  for (const char* document : documents) {
    auto config = read_config_toml(document);
    ASSERT_FALSE(config.has_value()) << document;
    EXPECT_EQ(config.error().find("12345678"), std::string::npos) << config.error();
  }
  // A bad password's message names the type but leaves out the value that other fields would quote
  // in backticks.
  EXPECT_EQ(last_line(read_config_toml(documents[0]).error()),
            "invalid type: integer, expected a string");
}

// The root theme comes first, then each table in declared order with a blank line before it.
// username and password are never written. The second hotkey's unset quantity and offset are left
// out, and quantity 1.0 keeps its decimal point.
TEST(ConfigWriteTest, WritesDeclaredOrderWithoutLoginOrAbsentValues) {
  Config config;
  config.theme = "dark";
  config.broker = {BrokerType::Ibkr, "https://b", "127.0.0.1:4002", 7, "me", "secret"};
  config.account = {"A1", true};
  config.tui = {250, "log.txt"};
  config.hotkeys = {{"Shift+!", "limit_buy", 1.0, 0.05}, {"Shift+X", "close_position", {}, {}}};
  const auto text = write_config_toml(config);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, R"(theme = "dark"

[broker]
broker_type = "ibkr"
base_url = "https://b"
gateway_address = "127.0.0.1:4002"
client_id = 7

[account]
id = "A1"
allow_live = true

[tui]
refresh_ms = 250
debug_log = "log.txt"

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 1.0
price_offset = 0.05

[[hotkeys]]
key = "Shift+X"
action = "close_position"
)");
}

// The writer drops username and password, so they are cleared on the copy before comparing. An
// ASSERT inside the lambda only returns from the lambda, so the remaining round trips still run.
TEST(ConfigWriteTest, WrittenTextReadsBackAsTheSameRecord) {
  const auto round_trip = [](Config config) {
    auto text = write_config_toml(config);
    ASSERT_TRUE(text.has_value()) << text.error();
    config.broker.username.reset();
    config.broker.password.reset();
    EXPECT_EQ(read_ok(*text), config) << *text;
  };
  Config defaults;
  defaults.broker.base_url = "https://demo";
  round_trip(defaults);

  // This case needs quoting and escapes for quote, backslash, newline, tab and control bytes, the
  // lowest int32, non-ASCII text, an empty theme, an empty hotkey table and the largest
  // refresh_ms.
  Config odd;
  odd.broker = {BrokerType::DxTrade, "a \"quoted\" \\ url\n\t\x01\x7f", std::nullopt,
                std::numeric_limits<std::int32_t>::min(), "user", "pass"};
  odd.account.id = "Ünïcødé ✓";
  odd.tui.refresh_ms = 9223372036854775807u;
  odd.hotkeys = {};
  odd.theme = "";
  round_trip(odd);

  // The values 1e300, minus infinity and 2.5e-8 must read back equal to what was written, so
  // floats are written without losing precision.
  Config numbers;
  numbers.broker.base_url = "u";
  numbers.hotkeys = {{"a", "b", 1e300, -0.1}, {"c", "d", -std::numeric_limits<double>::infinity(), 2.5e-8}};
  round_trip(numbers);
}

// 9223372036854775808 is 2^63, one past the largest signed 64-bit integer that TOML can hold.
// "\xff" is not valid UTF-8. In both cases the writer returns an error instead of text.
TEST(ConfigWriteTest, RefusesValuesTomlCannotHold) {
  Config too_large;
  too_large.broker.base_url = "u";
  too_large.tui.refresh_ms = 9223372036854775808u;
  EXPECT_FALSE(write_config_toml(too_large).has_value());

  Config not_utf8;
  not_utf8.broker.base_url = "\xff";
  EXPECT_FALSE(write_config_toml(not_utf8).has_value());
}

}  // namespace
}  // namespace vexmoril
