/*
 * Tests the TOML reader and writer for Config. read_config_toml turns a document into a Config or
 * an error string, and write_config_toml turns a Config back into text. The reading tests cover
 * defaults, every declared key, the table, inline and positional (array) forms, and the skipping
 * of undeclared keys. The error tests pin the framed text: a "TOML parse error at line L, column
 * C" header, an excerpt with a caret, and a last line naming the first problem in file order
 * without ever quoting a password. The writer tests cover key order, the dropped login, round
 * trips, and values TOML cannot hold.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "base/utf8.h"
#include "config/config.h"
#include "config/config_toml.h"

namespace vexmoril::test_config {
namespace {

// Reads a document that is expected to parse. On failure it records a nonfatal expectation that
// prints the document and the error, then returns a default Config, so the caller's comparison
// fails instead of the test stopping here.
Config read_ok(std::string_view document) {
  auto config = read_config_toml(document);
  EXPECT_TRUE(config.has_value()) << document << "\n--> " << config.error();
  // value_or lets the helper return something even after a failed read.
  return config.value_or(Config{});
}

// Only base_url is required. Comparing against a default Config with just that field set pins
// every other default at once. The checks that follow spell out the ones that matter: DxTrade, no
// optional values, live trading off, 100 ms refresh, and the default hotkey table.
TEST(ConfigReadTest, MinimalFileTakesEveryDefault) {
  const Config config = read_ok("[broker]\nbase_url = \"https://demo.example\"\n");
  Config expected;
  expected.broker.base_url = "https://demo.example";
  EXPECT_EQ(config, expected);
  EXPECT_EQ(config.broker.broker_type, BrokerType::DxTrade);
  // The optionals are used as booleans, so the expression is true if any one of them holds a
  // value.
  EXPECT_FALSE(config.broker.gateway_address || config.broker.client_id || config.account.id ||
               config.tui.debug_log || config.theme);
  EXPECT_FALSE(config.account.allow_live);
  EXPECT_EQ(config.tui.refresh_ms, 100u);
  EXPECT_EQ(config.hotkeys, default_hotkeys());
}

// Each entry is key, action, quantity and price offset. The two close actions carry neither
// quantity nor offset, and only the sells carry an offset.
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

// Sets every declared key. The reader keeps username and password in the record; it accepts a
// negative client_id and a zero refresh_ms.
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
  // The aggregate order is type, base_url, gateway_address, client_id, username, password. This is
  // also the element order of the positional array form in the next test.
  expected.broker = {BrokerType::Ibkr, "https://b.example/", "10.0.0.5:4001", -1, "me", "secret"};
  expected.account = {"12345", true};
  expected.tui = {0, "tui.log"};
  // The integer quantity 1 in the document reads as the double 1.0.
  expected.hotkeys = {{"Ctrl+B", "market_buy", 1.0, -0.5}};
  EXPECT_EQ(config, expected);
}

// Each document is compared with a whole Config built by an immediately invoked lambda, so any
// stray field shows as a mismatch. The last case uses 9223372036854775807, the largest integer
// TOML's signed 64-bit range allows.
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
         // The broker array fills its six fields in declared order and the seventh element is
         // dropped. tui = [7, "log", 1] gives refresh_ms 7 and debug_log "log" and ignores the 1.
         // The hotkey array leaves price_offset unset.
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
  // SCOPED_TRACE labels any failure with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_ok(c.document), c.expected);
  }
}

// The text after the framing: the last line of the reader's error.
std::string last_line(const std::string& text) {
  // With no newline the whole text is its own last line. For "a\nb" the result is "b".
  const auto newline = text.rfind('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

// Each document must fail. Its last line must equal the message exactly, and the text must open
// with the framing header. Key names and variant names are case-sensitive, client_id must fit i32,
// and refresh_ms must be non-negative. The "file order" cases show that the first bad key as
// written wins, even though toml++ stores the keys sorted.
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
  // ASSERT_FALSE ends the test at a document that unexpectedly parses, so error() is read only
  // from a failed result.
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

// Syntax errors carry the TOML library's own wording, so only the position prefix and a fragment
// of the description are checked.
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

// Each document holds the password digits and is invalid somewhere, whether by type, an unclosed
// string, an inline or dotted table, or positional form. No error may contain the digits.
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
  // A wrongly typed password gets a message that names only the kind of the found value. Compare
  // "invalid type: integer `12345`, expected a string" for the account id.
  EXPECT_EQ(last_line(read_config_toml(documents[0]).error()),
            "invalid type: integer, expected a string");
}

// When an array or table stands where a plain value or record belongs, the message names only the
// kind, sequence or map, and quotes nothing. "[account.id]" makes id a map.
TEST(ConfigReadTest, ArraysAndTablesWherePlainValuesBelong) {
  const std::string broker = "[broker]\nbase_url = \"u\"\n";
  const struct {
    const char* name;
    std::string document;
    const char* message;
  } cases[] = {
      {"array for a text", "[broker]\nbase_url = []\n", "invalid type: sequence, expected a string"},
      {"table for a text", "[broker]\nbase_url = {}\n", "invalid type: map, expected a string"},
      {"array for i32", broker + "client_id = [1]\n", "invalid type: sequence, expected i32"},
      {"table for i32", broker + "client_id = { a = 1 }\n", "invalid type: map, expected i32"},
      {"array for the broker type", "[broker]\nbroker_type = [\"ibkr\"]\nbase_url = \"u\"\n",
       "invalid type: sequence, expected enum BrokerType"},
      {"array for a boolean", broker + "[account]\nallow_live = [true]\n",
       "invalid type: sequence, expected a boolean"},
      {"sub-table for a text", broker + "[account.id]\nx = 1\n", "invalid type: map, expected a string"},
      {"table for u64", broker + "[tui]\nrefresh_ms = {}\n", "invalid type: map, expected u64"},
      {"array for f64", broker + "[[hotkeys]]\nkey = \"k\"\naction = \"a\"\nquantity = [1]\n",
       "invalid type: sequence, expected f64"},
      {"table for a hotkey text", broker + "[[hotkeys]]\nkey = { a = \"k\" }\naction = \"a\"\n",
       "invalid type: map, expected a string"},
      {"table for the hotkey list", "hotkeys = {}\n" + broker, "invalid type: map, expected a sequence"},
      {"array for the theme", "theme = [\"dark\"]\n" + broker, "invalid type: sequence, expected a string"},
      {"array for the password", broker + "password = [\"x\"]\n",
       "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = read_config_toml(c.document);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(last_line(config.error()), c.message) << config.error();
  }
}

// Layouts in which a broken document holds the password; the error must show
// no part of it. Each password holds "S3cret"; `also_hidden` names another
// part of it that the TOML reader might quote.
TEST(ConfigErrorTextTest, BrokenDocumentsNeverShowThePassword) {
  const struct {
    const char* name;
    const char* document;
    const char* also_hidden;
  } cases[] = {
      {"positional on one line",
       "broker = [\"dxtrade\", \"http://u\", \"127.0.0.1:4002\", 7, \"demo\", \"Pw-S3cret\",]]\n", "Pw-"},
      {"positional over several lines, error on the password's line",
       "broker = [\n  \"dxtrade\", \"http://u\",\n  \"127.0.0.1:4002\", 7, \"demo\",\n  \"Pw-S3cret\" x,\n]\n",
       "Pw-"},
      {"positional over several lines, error after it",
       "broker = [\n\"dxtrade\", \"http://u\", \"g\", 7, \"demo\",\n\"Pw-S3cret\", ]]\n", "Pw-"},
      {"positional with brackets and comments inside",
       "broker = [ # [\n  \"dxtrade\", \"[u]\", ']', 7, \"de]mo\", # ]\n  \"Pw-S3cret\" x ]\n", "Pw-"},
      {"positional left open", "broker = [\"dxtrade\", \"u\", \"g\", 7, \"demo\", \"Pw-S3cret\"\n", "Pw-"},
      {"positional under a literal key",
       "'broker' = [\"dxtrade\", \"u\", \"g\", 7, \"demo\",\n\"Pw-S3cret\"]]\n", "Pw-"},
      {"positional under an escaped key",
       "\"b\\u0072oker\" = [\"dxtrade\", \"u\", \"g\", 7, \"demo\", \"Pw-S3cret\"]]\n", "Pw-"},
      {"second line of a multi-line password",
       "[broker]\nbase_url = \"u\"\npassword = \"\"\"Pw-\nS3cret\"\"\" x\n", "Pw-"},
      {"multi-line literal password, left open",
       "[broker]\nbase_url = \"u\"\npassword = '''Pw-\nS3cret\n", "Pw-"},
      {"multi-line password that swallows a later table",
       "[broker]\npassword = \"\"\"Pw-\n[tui]\nrefresh_ms = 1 S3cret x\n", "Pw-"},
      {"multi-line dotted password at the root",
       "broker.password = \"\"\"Pw-\nS3cret\"\"\" x\n", "Pw-"},
      {"multi-line password, CRLF line ends",
       "[broker]\r\nbase_url = \"u\"\r\npassword = \"\"\"Pw-\r\nS3cret\"\"\" x\r\n", "Pw-"},
      {"key written with an escape",
       "[broker]\nbase_url = \"u\"\n\"pass\\u0077ord\" = \"Pw-S3cret\" x\n", "Pw-"},
      {"broker table written with an escape, value on a later line",
       "[\"b\\u0072oker\"]\n'pass' = \"\"\"Pw-\nS3cret\"\"\" x\n", "Pw-"},
      {"inline table", "broker = { base_url = \"u\", password = \"Pw-S3cret\" x }\n", "Pw-"},
      {"password after a value on the same line",
       "[broker]\nbase_url = \"u\" password = \"Pw-S3cret\"\n", "Pw-"},
      {"password after the header on the same line", "[broker] password = \"Pw-S3cret\"\n", "Pw-"},
      {"broker after a value on the same line",
       "theme = \"dark\" broker = [\"dxtrade\", \"u\", \"g\", 7, \"demo\", \"Pw-S3cret\"]\n", "Pw-"},
      {"unknown escape inside the password", "[broker]\npassword = \"Pw\\ЖS3cret\"\n", "Ж"},
      {"unquoted password", "[broker]\npassword = ЖPw-S3cret\n", "Ж"},
      {"password of digits beyond 64 bits", "[broker]\npassword = 53314159265358979323846\n",
       "5331415926"},
      {"password as a broken date", "[broker]\npassword = 2024-13-01\n", "13"},
      {"password given twice",
       "[broker]\npassword = \"Pw-S3cret\"\n\"password\" = \"Pw-S3cret\"\n", "Pw-"},
      {"broken key in the broker table", "[broker]\nbase_url = \"u\"\npass word = \"Pw-S3cret\"\n", "Pw-"},
      {"broken key at the root", "bro ker = [\"dxtrade\", \"u\", \"g\", 7, \"demo\", \"Pw-S3cret\"]\n",
       "Pw-"},
      {"misspelt broker key, read without a broker",
       "broer = [\"dxtrade\", \"u\", \"g\", 7, \"demo\", \"Pw-S3cret\"]\n", "Pw-"},
      {"broker put out of use in a comment",
       "#broker = [\"dxtrade\", \"u\", \"g\", 7, \"demo\", \"Pw-S3cret\"]\n", "Pw-"},
      {"misspelt broker table, broken later",
       "[roker]\nbase_url = \"u\"\npass = \"\"\"Pw-\nS3cret\"\"\" x\n", "Pw-"},
      {"positional with values left out, so the password stands at client_id",
       "broker = [\"dxtrade\", \"u\", \"demo\", \"Pw-S3cret\"]\n", "Pw-"},
      {"positional with a broken quote that shifts the password",
       "broker = [\"dxtrade\", \"u\", \"g, 7, {demo\",\"Pw-S3cret\"]\n", "Pw-"},
      {"password as the broker type of a short positional", "broker = [\"Pw-S3cret\", \"u\"]\n", "Pw-"},
  };
  // Every error must keep the header and contain neither "S3cret" nor the case's also_hidden
  // fragment. Some fragments are a leading character or digit run, because an error placed there
  // would quote the start of the value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = read_config_toml(c.document);
    ASSERT_FALSE(config.has_value());
    const std::string& error = config.error();
    EXPECT_TRUE(error.starts_with("TOML parse error at line ")) << error;
    EXPECT_EQ(error.find("S3cret"), std::string::npos) << error;
    EXPECT_EQ(error.find(c.also_hidden), std::string::npos) << error;
  }
}

// The excerpt of an error and the character its caret stands under (empty
// when the caret stands after the line's end); none when no line is shown.
struct ShownPlace {
  // The excerpt text after the " | " gutter.
  std::string line;
  // The bytes of the whole UTF-8 character under the caret.
  std::string character;
};
// Skips the header and the blank gutter row, then takes the source row and the caret row. It
// counts caret-row positions after the gutter, advancing one line character per position and
// skipping UTF-8 continuation bytes (10xxxxxx), so a multi-byte character counts once. Example:
// for the line "é~" with one blank before the caret, `at` moves past both bytes of é to 2, giving
// "~".
std::optional<ShownPlace> shown_place(const std::string& error) {
  const auto first = error.find('\n', error.find('\n') + 1);
  const auto second = error.find('\n', first + 1);
  const auto third = error.find('\n', second + 1);
  // An error with fewer than four lines shows no excerpt.
  if (third == std::string::npos) return std::nullopt;
  const std::string line_row = error.substr(first + 1, second - first - 1);
  const std::string caret_row = error.substr(second + 1, third - second - 1);
  const auto bar = line_row.find(" | ");
  const auto caret = caret_row.find('^');
  if (bar == std::string::npos || caret == std::string::npos) return std::nullopt;
  const std::string line = line_row.substr(bar + 3);
  // One blank (or tab) in the caret row per character of the line.
  const auto is_continuation = [&](std::size_t i) {
    return i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80;
  };
  std::size_t at = 0;
  for (std::size_t i = bar + 3; i < caret && at < line.size(); ++i) {
    ++at;
    while (is_continuation(at)) ++at;
  }
  // Takes one byte past `at`, extended over continuation bytes so a whole character is returned.
  // When the caret stands past the line's end this yields an empty string.
  std::size_t end = std::min(at + 1, line.size());
  while (is_continuation(end)) ++end;
  return ShownPlace{line, line.substr(at, end - at)};
}

// An error that is not inside the password's value still shows its own line and points at the
// offending character, while the password elsewhere in the document stays hidden. For a multi-line
// text only the physical line holding the error is shown.
TEST(ConfigErrorTextTest, ErrorsAwayFromThePasswordShowTheLine) {
  const std::string broker = "[broker]\nbase_url = \"u\"\npassword = \"Pw-S3cret\"\n";
  const struct {
    const char* name;
    std::string document;
    const char* line;
    const char* at;
  } cases[] = {
      {"another table after the password", broker + "[tui]\nrefresh_ms = 1 x\n", "refresh_ms = 1 x", "x"},
      {"a root key before the broker", "theme = \"dark\" x\n" + broker, "theme = \"dark\" x", "x"},
      {"a multi-line text of another table", broker + "[tui]\ndebug_log = \"\"\"a\nb\"\"\" x\n",
       "b\"\"\" x", "x"},
      {"a header", broker + "[tu i]\n", "[tu i]", "i"},
      {"a broker header", "[broker\n", "[broker", ""},
      {"a type error in another table", "broker = [\"dxtrade\", \"u\"]\n[tui]\nrefresh_ms = \"1\"\n",
       "refresh_ms = \"1\"", "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = read_config_toml(c.document);
    ASSERT_FALSE(config.has_value());
    const auto place = shown_place(config.error());
    ASSERT_TRUE(place.has_value()) << config.error();
    EXPECT_EQ(place->line, c.line) << config.error();
    EXPECT_EQ(place->character, c.at) << config.error();
    EXPECT_EQ(config.error().find("S3cret"), std::string::npos) << config.error();
  }
}

// A line of a million bytes is shown as a window marked with "..." at a cut end, which keeps the
// whole error under 1500 bytes. The 200,000 two-byte "é" check that the cut falls on character
// boundaries, so the excerpt stays valid UTF-8.
TEST(ConfigErrorTextTest, LongLinesShowAWindowAroundThePlace) {
  const std::string long_text(1'000'000, 'a');
  std::string accented;
  for (int i = 0; i < 200'000; ++i) accented += "é";
  const struct {
    const char* name;
    std::string document;
    const char* at;
  } cases[] = {
      {"error at the end", "[tui]\ndebug_log = \"" + long_text + "\" x\n", "x"},
      {"error at the start", "[tui]\n~" + long_text + "\n", "~"},
      {"error amid two-byte characters",
       "[tui]\ndebug_log = \"" + accented + "\" ~ " + accented + "\n", "~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = read_config_toml(c.document);
    ASSERT_FALSE(config.has_value());
    EXPECT_LT(config.error().size(), 1500u);
    const auto place = shown_place(config.error());
    ASSERT_TRUE(place.has_value()) << config.error();
    EXPECT_TRUE(is_valid_utf8(place->line));
    EXPECT_EQ(place->character, c.at) << config.error();
    EXPECT_TRUE(place->line.starts_with("...") || place->line.ends_with("...")) << place->line;
  }
  // So is a found value that the message quotes.
  auto config = read_config_toml("[broker]\nbase_url = \"u\"\nbroker_type = \"" + long_text + "\"\n");
  ASSERT_FALSE(config.has_value());
  EXPECT_LT(config.error().size(), 1500u);
  // A quoted found value is shortened too, keeping its first characters.
  EXPECT_TRUE(last_line(config.error()).starts_with("unknown variant `aaaa")) << config.error();
}

// The root key comes first, then tables in declared order separated by blank lines, with each
// binding in its own [[hotkeys]] block. Username, password and unset optionals are not written,
// and the double 1.0 is written as "1.0".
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

// The writer drops the login, so the lambda clears username and password before comparing. Every
// other field must read back equal.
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

  Config odd;
  // Quotes, a backslash, control bytes, the i32 minimum and non-ASCII text test escaping. The
  // empty theme must stay present rather than absent, and the empty hotkey list must not fall back
  // to the defaults.
  odd.broker = {BrokerType::DxTrade, "a \"quoted\" \\ url\n\t\x01\x7f", std::nullopt,
                std::numeric_limits<std::int32_t>::min(), "user", "pass"};
  odd.account.id = "Ünïcødé ✓";
  odd.tui.refresh_ms = 9223372036854775807u;
  odd.hotkeys = {};
  odd.theme = "";
  round_trip(odd);

  Config numbers;
  numbers.broker.base_url = "u";
  // EXPECT_EQ compares doubles with ==, so 1e300, negative infinity and 2.5e-8 must come back
  // exactly.
  numbers.hotkeys = {{"a", "b", 1e300, -0.1}, {"c", "d", -std::numeric_limits<double>::infinity(), 2.5e-8}};
  round_trip(numbers);
}

// A refresh_ms one above the signed 64-bit maximum, or a base_url byte that is not UTF-8, makes
// the writer return an error instead of text.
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
}  // namespace vexmoril::test_config
