/*
 * Checks how parse_ws_frame and parse_padded_ws_frame split a socket frame on '|' and turn its
 * pieces into a tracking id, typed messages and stderr lines. The local parse helper runs either
 * entry point and returns the frame together with the lines it wrote. The FrameSplitting cases and
 * the single tests compare that result with expectations. In those cases, pieces of digits are
 * skipped and the first piece shaped like a tracking id becomes the tracking id. Every other piece
 * is read as an envelope, and when one fails only that piece is lost. A randomized test damages
 * valid frames and requires the whole frame to give exactly what its pieces give one at a time.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "debug_on.h"
#include "dxtrade/ws/frame_parser.h"
#include "split_lines.h"
#include "stderr_tap.h"
#include "scoped_env.h"

namespace test_frame_parser {

using namespace vexmoril;
using namespace vexmoril::dxtrade;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

// The result of one parse: the frame, plus the stderr output written during that parse, already
// split into lines.
struct Parsed {
  ParsedFrame frame;
  std::vector<std::string> lines;
};

// With `padded`, the frame is read in place, followed by padding of bytes
// that would mislead a parser that took them for more of the text. The lines
// are caught through `tap` when a test reads many frames, else by a capture
// of their own.
Parsed parse(std::string_view text, bool padded = false, vexmoril::testing::StderrTap* tap = nullptr) {
  // Owns the copy when padded; it must outlive the parse call, because text is re-pointed into it.
  std::string storage;
  if (padded) {
    // The padding character is '"', so a reader that ran past the view's end would see what looks
    // like the start of a string rather than a clean end.
    storage.assign(text);
    storage.append(json::kTextPadding, '"');
    // The view covers only the original bytes, so the padding sits just past its end inside the
    // same buffer.
    text = std::string_view(storage).substr(0, text.size());
  }
  // With a tap, stderr is already being collected, so no second capture is started and the lines
  // come from tap->take() instead.
  if (tap == nullptr) ::testing::internal::CaptureStderr();
  Parsed out;
  if (padded) {
    parse_padded_ws_frame(text, out.frame);
  } else {
    out.frame = parse_ws_frame(text);
  }
  // Whichever source is used, only the text written since the last take or capture ends up in
  // out.lines.
  out.lines = vexmoril::testing::split_lines(tap != nullptr ? tap->take()
                                                             : ::testing::internal::GetCapturedStderr());
  return out;
}

// The variant name of each message, for compact expectations.
std::vector<std::string> kinds(const ParsedFrame& frame) {
  // Indexed by WsMessage::index(), so the order must follow the order of the variant's
  // alternatives; "Other" is the fifteenth, at index 14.
  static const char* const kNames[] = {
      "Accounts", "AccountSwitched", "AccountMetrics", "Orders", "Positions",
      "Instruments", "Quote", "Trade", "Summary", "ShortLocateDestinations",
      "ShortLocateUpdate", "ShortLocateOrders", "DefaultRoutes", "UserSettings", "Other"};
  std::vector<std::string> out;
  for (const WsMessage& m : frame.messages) out.emplace_back(kNames[m.index()]);
  return out;
}

// A 36-character string of hex digits and dashes with letters in it, so the parser takes it as a
// tracking id.
constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Gives depth opening brackets, then as many closing ones; for example nested_arrays(3) is
// "[[[]]]".
std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// One table row: the frame text, the tracking id expected, the message kinds in order, and a
// prefix for each stderr line.
struct FrameCase {
  const char* name;
  std::string frame;
  std::optional<std::string> tracking_id;
  std::vector<std::string> kinds;
  std::vector<std::string> line_starts;  // each line must start with the one at its index
};

class FrameSplitting : public ::testing::TestWithParam<FrameCase> {};

// Each case is run twice, through the copying entry point and through the in-place padded one, and
// both runs must agree.
TEST_P(FrameSplitting, GivesTrackingIdMessagesAndLines) {
  const FrameCase& c = GetParam();
  const Parsed p = parse(c.frame);
  EXPECT_EQ(p.frame.tracking_id, c.tracking_id);
  EXPECT_EQ(kinds(p.frame), c.kinds);
  // Asserting the count first keeps the indexing of c.line_starts in range in the loop below.
  ASSERT_EQ(p.lines.size(), c.line_starts.size()) << ::testing::PrintToString(p.lines);
  for (std::size_t i = 0; i < p.lines.size(); ++i) {
    EXPECT_THAT(p.lines[i], StartsWith(c.line_starts[i]));
  }
  // Read in place, the frame gives the same, whatever its padding holds.
  const Parsed in_place = parse(c.frame, true);
  EXPECT_EQ(in_place.frame.tracking_id, c.tracking_id);
  EXPECT_EQ(kinds(in_place.frame), c.kinds);
  EXPECT_EQ(in_place.lines, p.lines);
}

// 42 characters, so the "41|" prefix used below does not match the envelope's length; the cases
// show prefix values are never checked against what follows.
const std::string kOrders = R"({"type":"ORDERS","accountId":42,"body":[]})";
// 26 characters long; the length prefixes used with it below are not checked against that length
// either.
const std::string kTrade = R"({"type":"TRADE","body":[]})";

// Pieces are cut at every '|', even inside a JSON string. In BarInsideAString,
// "50|{...\"a|b\"...}" becomes "50", a broken envelope, and the 13-character piece b","body":[]}.
// When a digit prefix sits glued to an envelope, as in kOrders + "26", that piece fails with
// trailing characters at column 43, one past the 42-character envelope. Once a tracking id has
// been taken, a second one is read as JSON and logged as non-JSON.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameSplitting,
    ::testing::Values(
        FrameCase{"LengthPrefixThenEnvelope", "1234|" + kOrders, std::nullopt, {"Orders"},
                  {"[ws] Got message type=ORDERS accountId=42", "[ws] ORDERS raw body: []"}},
        FrameCase{"TrackingIdAlone", kUuid, kUuid, {}, {}},
        FrameCase{"TrackingIdUpperCase", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                  "0F8FAD5B-D9CB-469F-A165-70867728950E", {}, {}},
        FrameCase{"DashesAnywhere", "------------------------------------",
                  "------------------------------------", {}, {}},
        FrameCase{"SecondTrackingIdIsReadAsJson",
                  std::string(kUuid) + "|aaaaaaaa-d9cb-469f-a165-70867728950e", kUuid, {},
                  {"[ws] Non-JSON frame part (36 chars): aaaaaaaa-d9cb-469f-a165-70867728950e"}},
        FrameCase{"ThirtySixCharactersWithG", "0f8fad5b-d9cb-469f-a165-70867728950g",
                  std::nullopt, {}, {"[ws] Non-JSON frame part (36 chars): 0f8fad5b-"}},
        FrameCase{"ThirtySixDigitsAreALengthPrefix", std::string(36, '7'), std::nullopt, {}, {}},
        FrameCase{"ThirtyFiveCharacters", std::string(35, 'a'), std::nullopt, {},
                  {"[ws] Non-JSON frame part (35 chars): aaaa"}},
        FrameCase{"PrefixGluedToTheNextEnvelope",
                  "41|" + kOrders + "26|" + kTrade, std::nullopt, {"Trade"},
                  {"[ws] Failed to parse envelope: trailing characters at line 1 column 43 | raw: " +
                       kOrders + "26",
                   "[ws] Got message type=TRADE accountId=null"}},
        FrameCase{"BarInsideAString",
                  R"(50|{"type":"QUOTE","accountId":"a|b","body":[]})", std::nullopt, {},
                  {"[ws] Failed to parse envelope: ",
                   "[ws] Non-JSON frame part (13 chars): b\",\"body\":[]}"}},
        FrameCase{"ArrayForm", R"(["TRADE", null, []])", std::nullopt, {"Trade"},
                  {"[ws] Got message type=TRADE accountId=null"}},
        FrameCase{"ArrayFormTypeOnly", R"(["SUMMARY"])", std::nullopt, {"Other"},
                  {"[ws] Got message type=SUMMARY accountId=null",
                   "[ws] Failed to parse SUMMARY body: invalid type: null, expected a sequence"}},
        FrameCase{"WhiteSpaceAroundTheValue", " \n" + kTrade + "\t ", std::nullopt, {"Trade"},
                  {"[ws] Got message type=TRADE accountId=null"}},
        FrameCase{"BlankPiece", "12|   ", std::nullopt, {}, {"[ws] Non-JSON frame part (3 chars):    "}},
        FrameCase{"EmptyFrame", "", std::nullopt, {}, {}},
        FrameCase{"SeparatorsOnly", "|||", std::nullopt, {}, {}},
        FrameCase{"MissingType", R"({"accountId":1,"body":[]})", std::nullopt, {},
                  {"[ws] Failed to parse envelope: missing field `type` at line 1 column 25"}},
        FrameCase{"TypeGivenTwice", R"({"type":"TRADE","type":"QUOTE","body":[]})", std::nullopt,
                  {}, {"[ws] Failed to parse envelope: duplicate field `type`"}},
        FrameCase{"BodyGivenTwice", R"({"type":"TRADE","body":[],"body":{}})", std::nullopt, {},
                  {"[ws] Failed to parse envelope: duplicate field `body` at line 1 column 32"}},
        FrameCase{"AccountGivenTwice", R"({"accountId":1,"type":"TRADE","accountId":2})",
                  std::nullopt, {},
                  {"[ws] Failed to parse envelope: duplicate field `accountId` at line 1 column 41"}},
        FrameCase{"UnknownKeysAreSkipped",
                  R"({"id":{"type":5},"type":"TRADE","Type":1,"extra":[1,{"body":2}],"extra":0,"body":[]})",
                  std::nullopt, {"Trade"}, {"[ws] Got message type=TRADE accountId=null"}},
        FrameCase{"EscapedKeysCount", R"({"typ\u0065":"TRADE","body":[],"b\u006fdy":[]})",
                  std::nullopt, {}, {"[ws] Failed to parse envelope: duplicate field `body`"}},
        FrameCase{"NullType", R"({"type":null,"body":[]})", std::nullopt, {},
                  {"[ws] Failed to parse envelope: invalid type: null, expected a string at line 1 column 12"}},
        FrameCase{"NumericType", R"({"type":5,"body":[]})", std::nullopt, {},
                  {"[ws] Failed to parse envelope: invalid type: integer `5`, expected a string"}},
        FrameCase{"EmptyArrayEnvelope", "[]", std::nullopt, {},
                  {"[ws] Non-JSON frame part (2 chars): []"}},
        FrameCase{"EmptyArrayEnvelopeWithBrace", "[{}]", std::nullopt, {},
                  {"[ws] Failed to parse envelope: invalid type: map, expected a string"}},
        FrameCase{"ScalarEnvelope", R"("QUOTE")", std::nullopt, {},
                  {"[ws] Non-JSON frame part (7 chars): \"QUOTE\""}},
        FrameCase{"UnknownTypeIsDispatched", R"({"type":"HEARTBEAT","accountId":"A1","body":{}})",
                  std::nullopt, {"Other"}, {"[ws] Got message type=HEARTBEAT accountId=\"A1\""}},
        FrameCase{"BadPiecesAfterGoodOnesKeepThem",
                  kTrade + R"(|{"type":"QUOTE","body":[{"symbol":"A"}]}|{]|7|)" + kOrders +
                      R"(|{"type":"QUOTE","body":{}}|{])",
                  std::nullopt, {"Trade", "Quote", "Orders", "Other"},
                  {"[ws] Got message type=TRADE", "[ws] Got message type=QUOTE",
                   "[ws] Failed to parse envelope: ", "[ws] Got message type=ORDERS",
                   "[ws] ORDERS raw body: []", "[ws] Got message type=QUOTE",
                   "[ws] Failed to parse QUOTE body: ", "[ws] Failed to parse envelope: "}},
        FrameCase{"OneBadPieceKeepsTheOthers",
                  "3|{]|" + kTrade + "|" + std::string(kUuid) + "|" + kTrade, kUuid,
                  {"Trade", "Trade"},
                  {"[ws] Failed to parse envelope: ", "[ws] Got message type=TRADE",
                   "[ws] Got message type=TRADE"}}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// Checks the nesting limit at its exact boundary and then far beyond it.
TEST(FrameParser, NestingIsLimitedTo127LevelsCountingTheEnvelope) {
  // The envelope object is level 1, so a body of 126 nested arrays reaches 127.
  const Parsed ok = parse(R"({"type":"X","body":)" + nested_arrays(126) + "}");
  ASSERT_EQ(kinds(ok.frame), std::vector<std::string>{"Other"});

  const Parsed deep = parse(R"({"type":"X","body":)" + nested_arrays(127) + "}");
  EXPECT_THAT(kinds(deep.frame), IsEmpty());
  ASSERT_EQ(deep.lines.size(), 1u);
  EXPECT_THAT(deep.lines[0], StartsWith("[ws] Failed to parse envelope: recursion limit exceeded"));

  // Far too deep: still just a dropped piece.
  const Parsed very_deep = parse(std::string(100000, '['));
  EXPECT_THAT(kinds(very_deep.frame), IsEmpty());
  EXPECT_EQ(very_deep.lines.size(), 1u);
}

// 18446744073709551616 is 2^64, one more than the largest unsigned 64-bit integer, so it can only
// be kept as a floating value. The 30-digit account id is printed in floating form too.
TEST(FrameParser, HugeNumbersAreReadAsFloatingValues) {
  const Parsed p = parse(
      R"({"type":"X","accountId":123456789012345678901234567890,"body":[18446744073709551616]})");
  ASSERT_EQ(p.frame.messages.size(), 1u);
  const auto& other = std::get<message::Other>(p.frame.messages[0]);
  ASSERT_TRUE(other.body.is_array());
  EXPECT_TRUE(other.body[0].is_number_float());
  EXPECT_THAT(p.lines[0], StartsWith("[ws] Got message type=X accountId=1.2345678901234568e+29"));
}

// The bytes 0xff and 0xfe can never appear in UTF-8, so the QUOTE piece fails as a whole. The
// TRADE piece after it still gives its message.
TEST(FrameParser, InvalidUtf8InsideAStringDropsThePiece) {
  const Parsed p = parse("{\"type\":\"QUOTE\",\"body\":[{\"symbol\":\"\xff\xfe\"}]}|" + kTrade);
  EXPECT_EQ(kinds(p.frame), std::vector<std::string>{"Trade"});
  ASSERT_EQ(p.lines.size(), 2u);
  EXPECT_THAT(p.lines[0], StartsWith("[ws] Failed to parse envelope: "));
}

// Envelope failures quote at most 300 characters of the piece, while non-JSON pieces quote at most
// 200. The character count in the message is always the full one.
TEST(FrameParser, QuotedPiecesAreCutOnCharacters) {
  // Two-byte characters: a byte cut would split one and leave invalid text.
  const std::string text = "{" + [] {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "\xc3\xa9";
    return s;
  }();
  const Parsed failed = parse(text);
  ASSERT_EQ(failed.lines.size(), 1u);
  const std::string raw = failed.lines[0].substr(failed.lines[0].find(" | raw: ") + 8);
  // "{" plus 299 two-byte characters makes 300 characters, which is 599 bytes.
  EXPECT_EQ(raw, text.substr(0, 1 + 299 * 2));

  const std::string plain(250, 'x');
  const Parsed non_json = parse(plain);
  ASSERT_EQ(non_json.lines.size(), 1u);
  EXPECT_EQ(non_json.lines[0], "[ws] Non-JSON frame part (250 chars): " + std::string(200, 'x'));

  const std::string wide = [] {
    std::string s;
    for (int i = 0; i < 250; ++i) s += "\xe2\x82\xac";  // euro sign, three bytes
    return s;
  }();
  const Parsed counted = parse(wide);
  ASSERT_EQ(counted.lines.size(), 1u);
  // 200 euro signs take 600 bytes, while the count still reports all 250 characters.
  EXPECT_EQ(counted.lines[0], "[ws] Non-JSON frame part (250 chars): " + wide.substr(0, 600));
}

// Parsing into a frame that already holds a result clears its tracking id and messages first
// rather than adding to them.
TEST(FrameParser, ReadingIntoAKeptFrameReplacesWhatItHeld) {
  ParsedFrame frame;
  ::testing::internal::CaptureStderr();
  parse_ws_frame(std::string(kUuid) + "|" + kTrade + "|" + kTrade, frame);
  ASSERT_EQ(kinds(frame), (std::vector<std::string>{"Trade", "Trade"}));
  parse_ws_frame(R"({"type":"QUOTE","body":[{"symbol":"AAA"}]})", frame);
  EXPECT_EQ(frame.tracking_id, std::nullopt);
  ASSERT_EQ(kinds(frame), std::vector<std::string>{"Quote"});
  EXPECT_EQ(std::get<message::Quote>(frame.messages[0]).updates.at(0).symbol, "AAA");
  // A frame made only of separators leaves the reused frame empty.
  parse_ws_frame("|", frame);
  EXPECT_THAT(frame.messages, IsEmpty());
  ::testing::internal::GetCapturedStderr();
}

TEST(FrameParser, MessagesKeepFrameOrderAndOwnTheirData) {
  // Later pieces reuse the parser's document: earlier messages must not borrow from it.
  const Parsed p = parse(
      R"({"type":"QUOTE","body":[{"symbol":"AAA","bid":1.5}]}|)"
      R"({"type":"NOPE","body":{"k":[1,2]}}|)"
      R"({"type":"QUOTE","body":[{"symbol":"BBB","bid":2.5}]})");
  ASSERT_EQ(kinds(p.frame), (std::vector<std::string>{"Quote", "Other", "Quote"}));
  EXPECT_EQ(std::get<message::Quote>(p.frame.messages[0]).updates.at(0).symbol, "AAA");
  const auto& other = std::get<message::Other>(p.frame.messages[1]);
  EXPECT_EQ(other.type, "NOPE");
  // The body is compared with JSON parsed on its own, so the message must hold its own copy rather
  // than a view into the parser's document.
  EXPECT_EQ(other.body, nlohmann::json::parse(R"({"k":[1,2]})"));
  EXPECT_EQ(std::get<message::Quote>(p.frame.messages[2]).updates.at(0).symbol, "BBB");
}

}  // namespace

namespace {

// Mirrors the parser's tracking-id rule: exactly 36 characters, at least one non-digit, and only
// hex digits and dashes. For example, 36 sevens fail the second test and count as a length prefix,
// while 36 dashes pass.
bool has_tracking_id_form(std::string_view piece) {
  return piece.size() == 36 &&
         piece.find_first_not_of("0123456789") != std::string_view::npos &&
         piece.find_first_not_of("0123456789abcdefABCDEF-") == std::string_view::npos;
}

// A message as text, enough to tell two apart in the damaged-frame checks.
std::string fingerprint(const WsMessage& message) {
  std::string out = std::to_string(message.index());
  if (const auto* other = std::get_if<message::Other>(&message)) {
    out += " " + other->type + " " + other->body.dump();
  } else if (const auto* quote = std::get_if<message::Quote>(&message)) {
    for (const PriceUpdate& u : quote->updates) out += " " + u.symbol;
  } else if (const auto* orders = std::get_if<message::Orders>(&message)) {
    out += " " + orders->account_id;
    for (const Order& o : orders->orders) {
      out += " " + o.orderId.value_or("-") + "/" + o.instrument.value_or("-") + "/" +
             o.side.value_or("-");
    }
  }
  return out;
}

// The combined result of one or more parses, in the same terms for both sides of the damaged-frame
// comparison.
struct Outcome {
  std::optional<std::string> tracking_id;
  std::vector<std::string> messages;
  std::vector<std::string> lines;
};

void add(Outcome& outcome, const Parsed& parsed) {
  // Only the first tracking id counts, matching a frame in which later ids are read as JSON.
  if (!outcome.tracking_id) outcome.tracking_id = parsed.frame.tracking_id;
  for (const WsMessage& m : parsed.frame.messages) outcome.messages.push_back(fingerprint(m));
  outcome.lines.insert(outcome.lines.end(), parsed.lines.begin(), parsed.lines.end());
}

// The frame's pieces read one frame each; a tracking-id piece after the first
// is read behind one, as the frame reads it.
Outcome piece_by_piece(std::string_view frame, vexmoril::testing::StderrTap& tap) {
  Outcome outcome;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = frame.find('|', start);
    // For the last piece, bar is npos, so the substr length is npos and the piece runs to the end.
    const std::string piece(frame.substr(start, bar == std::string_view::npos ? bar : bar - start));
    // A later tracking-id-shaped piece is placed behind kUuid so that it sits in second position.
    // On its own it would be taken as a tracking id instead of being read as JSON the way the
    // whole frame reads it.
    if (outcome.tracking_id && has_tracking_id_form(piece)) {
      add(outcome, parse(std::string(kUuid) + "|" + piece, false, &tap));
    } else {
      add(outcome, parse(piece, false, &tap));
    }
    // The piece after the final '|' is parsed even when empty; as EmptyFrame shows, an empty piece
    // gives nothing.
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return outcome;
}

TEST(FrameParser, DamagedFramesCostOnlyTheirPieces) {
  // Valid frames with bytes overwritten, cut or doubled at random (fixed seed):
  // whatever comes out, parsing returns normally, every message owns its data,
  // and the frame gives exactly what its pieces give one at a time.
  const std::string seeds[] = {
      R"(120|{"type":"ORDERS","accountId":42,"body":[{"orderId":1,"quantity":-5,"instruments":{"B":{},"A":1},"legs":[{"price":1.5}],"createdTime":0}]})",
      R"({"type":"SHORT_LOCATE_UPDATE","body":{"id":"a","rate":0.05,"availableQuantity":200,"expirationTime":-1,"createdTime":9223372036854775807}})",
      R"(["QUOTE",null,[{"symbol":"AAPL","bid":1.5,"date":5000},["X",1,2,3,4]]])",
      R"({"type":"KEVR_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{"A":{"STOCK":"SMART"}}}}|0f8fad5b-d9cb-469f-a165-70867728950e)",
      R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":1e400},"availableAccounts":[{"id":"x","tradeAssetTypes":["S"]}]}})",
      R"(26|{"type":"TRADE","body":[]}|46|{"type":"QUOTE","body":[{"symbol":"B"}]}|)"
      R"(26|{"type":"TRADE","body":[]})",
  };
  // Mostly JSON punctuation and number characters, plus 0xff (never valid UTF-8), 0xc3 (a two-byte
  // lead byte) and NUL.
  const char replacements[] = {'|', '{', '}', '[', ']', '"', '\\', ',', ':', '0', '-', 'e', ' ',
                               '\xff', '\xc3', '\0'};
  // A fixed seed makes every round, and so every failure, reproducible.
  std::mt19937 rng(12345);
  std::size_t messages = 0;
  vexmoril::testing::StderrTap tap;
  for (int round = 0; round < 3000; ++round) {
    std::string frame = seeds[rng() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // The loop stops once the frame is empty, since rng() % frame.size() would then divide by
    // zero.
    for (int e = 0; e < edits && !frame.empty(); ++e) {
      const std::size_t at = rng() % frame.size();
      switch (rng() % 3) {
        case 0: frame[at] = replacements[rng() % std::size(replacements)]; break;
        case 1: frame.erase(at, 1 + rng() % 8); break;
        // Duplicates up to 8 bytes at the chosen position; substr stops at the end of the frame.
        default: frame.insert(at, frame.substr(at, 1 + rng() % 8)); break;
      }
    }
    const Parsed whole = parse(frame, false, &tap);
    messages += whole.frame.messages.size();
    // Reading the pieces reuses the document the messages came from: the
    // whole frame's messages are looked at only afterwards.
    const Outcome expected = piece_by_piece(frame, tap);
    Outcome got;
    add(got, whole);
    EXPECT_EQ(got.tracking_id, expected.tracking_id) << ::testing::PrintToString(frame);
    EXPECT_EQ(got.messages, expected.messages) << ::testing::PrintToString(frame);
    EXPECT_EQ(got.lines, expected.lines) << ::testing::PrintToString(frame);
    // Stops after the first failing round, so that one fault reports a single frame instead of
    // thousands.
    if (::testing::Test::HasFailure()) break;
  }
  // Makes sure some damaged frames still gave messages, so the comparison did not pass only on
  // empty results.
  EXPECT_GT(messages, 0u);
}

}  // namespace

}  // namespace test_frame_parser
