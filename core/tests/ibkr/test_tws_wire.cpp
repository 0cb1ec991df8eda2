// Field encoding and message decoding of the TWS client, byte for byte.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fake_gateway.h"
#include "ibkr/tws/messages.h"
#include "ibkr/tws/requests.h"
#include "ibkr/tws/wire.h"

namespace test_tws_wire {

namespace {

using namespace vexmoril::ibkr::tws;
using vexmoril::testing::contract_details_fields;
using vexmoril::testing::open_order_fields;

// "a|b|" notation: every '|' stands for the NUL that ends a field.
std::string nul(std::string text) {
  // Rewrites the copy in place, so bar notation can't express a field value that itself contains a
  // '|'.
  for (char& c : text) {
    if (c == '|') c = '\0';
  }
  return text;
}

std::string framed(const std::string& fields_with_bars) {
  // Callers end the string with a '|' so the last field also gets its terminating NUL.
  std::string payload = nul(fields_with_bars);
  // The frame is the 4-byte length prefix from encode_length followed by the NUL-separated
  // payload. For example, an 11-byte payload gets the prefix "\0\0\0\x0b".
  return encode_length(static_cast<std::uint32_t>(payload.size())) + payload;
}

std::expected<Incoming, MalformedMsg> decode(const std::vector<std::string>& fields, std::int32_t sv) {
  // The views point into the caller's strings, so `fields` must outlive the decode call.
  std::vector<std::string_view> views(fields.begin(), fields.end());
  return decode_message(views, sv);
}

TEST(TwsWire, HandshakeAndStartApiBytes) {
  // After "API\0" comes a 4-byte length of 9, which is the length of "v157..178". That gives 4 + 4
  // + 9 = 17 bytes.
  EXPECT_EQ(encode_handshake(157, 178), std::string("API\0\0\0\0\x09v157..178", 17));
  auto start = encode_start_api(2001);
  ASSERT_TRUE(start);
  // The payload is "71", "2", "2001" and one empty field: 3 + 2 + 5 + 1 = 11 bytes (0x0b) after
  // the prefix, 15 in all.
  EXPECT_EQ(*start, std::string("\0\0\0\x0b" "71\0" "2\0" "2001\0" "\0", 15));
  // Two fields of 3 and 2 bytes make a 5-byte payload, so the frame is 9 bytes.
  EXPECT_EQ(*encode_req_managed_accounts(), std::string("\0\0\0\x05" "17\0" "1\0", 9));
}

TEST(TwsWire, PlaceOrderBytesPerServerVersion) {
  Contract contract = stock_contract("AAPL");
  Order order;
  order.action = "BUY";
  order.total_quantity = 100;
  order.order_type = "LMT";
  order.lmt_price = 150.25;
  order.tif = "DAY";
  order.account = "DU123456";

  // This is the exact payload at version 178, minus the final terminator that framed() adds. It
  // starts with a fixed leading field, the order id 1001 and the contract; unset values are empty
  // fields, and each '|' counts as one byte.
  const std::string at178 =
      "3|1001|0|AAPL|STK||0.0|||SMART||USD|||||BUY|100|LMT|150.25||DAY||DU123456||0||1|0|0|0|0|0|0|0||0|||||||0||-1|"
      "0|||0|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0|||||||0|||||||||0|0|0||||0||";
  auto bytes = encode_place_order(178, 1001, contract, order);
  ASSERT_TRUE(bytes);
  // The 197 payload bytes are the characters of at178 plus the extra '|', behind the 4-byte
  // prefix.
  EXPECT_EQ(bytes->size(), 4u + 197u);
  EXPECT_EQ(*bytes, framed(at178 + "|"));

  // Field counts of the whole message for every step of the range.
  struct Case { std::int32_t sv; std::size_t fields; };
  // The count grows by one at 158, 160, 162, 166 and 169, and drops by one at 177. So versions
  // between those steps, such as 159 or 165, must repeat their neighbour's count.
  for (Case c : {Case{157, 110}, Case{158, 111}, Case{159, 111}, Case{160, 112}, Case{162, 113}, Case{165, 113},
                 Case{166, 114}, Case{169, 115}, Case{176, 115}, Case{177, 114}, Case{178, 114}}) {
    auto frame = encode_place_order(c.sv, 1001, contract, order);
    ASSERT_TRUE(frame);
    // The substr(4) skips the length prefix before splitting.
    EXPECT_EQ(split_fields(std::string_view(*frame).substr(4)).size(), c.fields) << "server version " << c.sv;
  }
  // At 176 faProfile is still sent: one more empty field after the FA fields.
  auto at176 = encode_place_order(176, 1001, contract, order);
  // This is one byte longer than at 178 because the extra empty field adds one NUL, matching 115
  // fields against 114.
  EXPECT_EQ(at176->size(), 4u + 198u);

  order.order_type = "MKT";
  // With no limit price, the price field is written empty.
  order.lmt_price.reset();
  std::string market = at178;
  // The 10 characters "LMT|150.25" become "MKT|", so only the type changes and the price field
  // stays, now empty.
  market.replace(market.find("LMT|150.25"), 10, "MKT|");
  EXPECT_EQ(*encode_place_order(178, 1001, contract, order), framed(market + "|"));
}

TEST(TwsWire, RequestsRefuseWhatTheGatewayCannotTake) {
  Contract contract = stock_contract("AAPL");
  Order order;
  order.action = "BUY";
  order.order_type = "MKT";
  order.tif = "DAY";
  // A NaN quantity has no wire form, so encoding fails as Refused instead of writing it.
  order.total_quantity = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(encode_place_order(178, 1, contract, order).error().kind, ErrorKind::Refused);
  order.total_quantity = 1;
  // A symbol with non-ASCII bytes is refused too.
  contract.symbol = "A\xc3\xa9";
  EXPECT_EQ(encode_place_order(178, 1, contract, order).error().kind, ErrorKind::Refused);
  // A NUL inside the text would end the field early, so the request is refused.
  EXPECT_EQ(encode_req_matching_symbols(5, std::string("IB\0M", 4)).error().kind, ErrorKind::Refused);
}

TEST(TwsWire, OtherRequestLayouts) {
  struct Case { TwsResult<std::string> frame; std::string fields; };
  Contract aapl = stock_contract("AAPL");
  std::vector<Case> cases;
  cases.push_back({encode_req_account_summary(7, "All", "NetLiquidation,$LEDGER:ALL"),
                   "62|1|7|All|NetLiquidation,$LEDGER:ALL|"});
  cases.push_back({encode_cancel_account_summary(7), "63|1|7|"});
  cases.push_back({encode_req_positions(), "61|1|"});
  cases.push_back({encode_cancel_positions(), "64|1|"});
  cases.push_back({encode_req_all_open_orders(), "16|1|"});
  // At 168 the empty third argument adds no field.
  cases.push_back({encode_cancel_order(168, 42, ""), "4|1|42|"});
  // From 169 the empty third argument goes out as an extra empty field.
  cases.push_back({encode_cancel_order(169, 42, ""), "4|1|42||"});
  cases.push_back({encode_req_matching_symbols(8, "IBM"), "81|8|IBM|"});
  cases.push_back({encode_req_contract_details(175, 9, aapl), "9|8|9|0|AAPL|STK||0.0|||SMART||USD|||0|||"});
  // At 176 the contract details request gains one trailing empty field compared with 175.
  cases.push_back({encode_req_contract_details(176, 9, aapl), "9|8|9|0|AAPL|STK||0.0|||SMART||USD|||0||||"});
  cases.push_back({encode_req_pnl(10, "DU123456", ""), "92|10|DU123456||"});
  cases.push_back({encode_cancel_pnl(10), "93|10|"});
  for (auto& c : cases) {
    ASSERT_TRUE(c.frame) << c.fields;
    EXPECT_EQ(*c.frame, framed(c.fields)) << c.fields;
  }
}

TEST(TwsWire, NumbersAndUnsetValues) {
  // Each read below consumes the next field in order, so the expectations pair with these strings
  // by position.
  std::vector<std::string> f{"",  "2147483647", "42",  "", "1.7976931348623157E308", "1.7976931348623157e+308",
                             "1e999", "0.5", "Infinity", "1,000.5", "9223372036854775807", "", "1", "x"};
  std::vector<std::string_view> views(f.begin(), f.end());
  FieldReader r(views);
  // An empty field and the int32 maximum both read as unset.
  EXPECT_EQ(r.optional_int32(), std::nullopt);
  EXPECT_EQ(r.optional_int32(), std::nullopt);
  EXPECT_EQ(r.optional_int32(), 42);
  EXPECT_EQ(r.optional_dbl(), std::nullopt);
  // The double maximum means unset in either exponent spelling, and "1e999", which overflows, is
  // unset as well.
  EXPECT_EQ(r.optional_dbl(), std::nullopt);
  EXPECT_EQ(r.optional_dbl(), std::nullopt);
  EXPECT_EQ(r.optional_dbl(), std::nullopt);
  EXPECT_EQ(r.optional_dbl(), 0.5);
  // A plain dbl() read keeps "Infinity" as infinity instead of mapping it to unset.
  EXPECT_TRUE(std::isinf(r.dbl()));
  // Decimals accept comma grouping, so "1,000.5" reads as 1000.5. The int64 maximum on the next
  // field reads as unset.
  EXPECT_EQ(r.optional_decimal(), 1000.5);
  EXPECT_EQ(r.optional_decimal(), std::nullopt);
  // An empty field reads as false and "1" as true.
  EXPECT_FALSE(r.boolean());
  EXPECT_TRUE(r.boolean());
  // "x" is not a number, so the read throws FieldError instead of returning a default.
  EXPECT_THROW(r.int64(), FieldError);
  EXPECT_THROW(r.text(), FieldError);  // past the end

  EXPECT_EQ(format_decimal(100), "100");
  EXPECT_EQ(format_decimal(0.5), "0.5");
  // Decimals are written in plain notation, never in exponent form.
  EXPECT_EQ(format_decimal(1e-5), "0.00001");
  EXPECT_EQ(format_price(150.25), "150.25");
}

TEST(TwsWire, TextUnescaping) {
  EXPECT_EQ(unescape_text("Soci\\u00e9t\\u00e9 G\\u00e9n\\u00e9rale"), "Soci\xc3\xa9t\xc3\xa9 G\xc3\xa9n\xc3\xa9rale");
  // A surrogate pair combines into a single 4-byte UTF-8 character.
  EXPECT_EQ(unescape_text("\\ud83d\\ude00"), "\xf0\x9f\x98\x80");
  // A high surrogate with no partner becomes the replacement character.
  EXPECT_EQ(unescape_text("lone \\ud83d"), "lone \xef\xbf\xbd");
  // An escape with fewer than four hex digits is kept verbatim.
  EXPECT_EQ(unescape_text("not \\u12 an escape"), "not \\u12 an escape");
  EXPECT_EQ(unescape_text("caf\xe9"), "caf\xc3\xa9");  // Latin-1 from a Windows gateway
}

// The parameter is the server version, taken from the list in INSTANTIATE_TEST_SUITE_P.
class TwsDecodeByVersion : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(TwsDecodeByVersion, OpenOrderFieldsAfterTheVariableSegmentsLandRight) {
  std::int32_t sv = GetParam();
  OpenOrder order;
  order.contract = stock_contract("AAPL");
  order.contract.con_id = 265598;
  order.order.order_id = 17;
  order.order.client_id = 2001;
  order.order.perm_id = 1234567890123;
  order.order.action = "SELL";
  order.order.total_quantity = 12.5;
  order.order.order_type = "LMT";
  order.order.lmt_price = 190.5;
  order.order.tif = "GTC";
  order.order.account = "DU123456";
  order.order.parent_id = 3;
  order.state.status = "PreSubmitted";
  order.state.warning_text = "careful";
  order.state.commission = 1.25;

  // open_order_fields builds the field list the gateway would send at version sv.
  auto fields = open_order_fields(order, sv);
  // The totals are 120 up to 157, 121 at 158–159, 122 at 160–161, 123 at 162–169, 128 at 170–176
  // and 127 from 177.
  std::size_t expected = sv >= 177 ? 127 : sv >= 170 ? 128 : sv >= 162 ? 123 : sv >= 160 ? 122 : sv >= 158 ? 121 : 120;
  EXPECT_EQ(fields.size(), expected);
  auto decoded = decode(fields, sv);
  ASSERT_TRUE(decoded) << decoded.error().reason;
  auto& got = std::get<OpenOrderMsg>(*decoded).order;
  EXPECT_EQ(got.order.order_id, 17);
  EXPECT_EQ(got.order.perm_id, 1234567890123);
  EXPECT_EQ(got.order.client_id, 2001);
  EXPECT_EQ(got.order.total_quantity, 12.5);
  EXPECT_EQ(got.order.lmt_price, 190.5);
  // aux_price was never set, so the encoder's sentinel must decode back to unset.
  EXPECT_EQ(got.order.aux_price, std::nullopt);  // sentinel
  EXPECT_EQ(got.order.parent_id, 3);
  EXPECT_EQ(got.state.status, "PreSubmitted");
  EXPECT_EQ(got.state.commission, 1.25);
  EXPECT_EQ(got.state.max_commission, std::nullopt);
  EXPECT_EQ(got.state.warning_text, "careful");
  EXPECT_EQ(got.contract.symbol, "AAPL");

  // Optional segments shift everything after them: a "None" delta-neutral
  // type (8 fields), one combo leg (8), a scale increment (7), a hedge param,
  // an algo with one param and a price condition.
  std::size_t b = sv <= 176 ? 35 : 34;  // fields before segment B
  // Each index below adds the lengths of everything inserted before it, so these edits only line
  // up when made in this order.
  auto with_options = fields;
  with_options[b + 27] = "None";
  with_options.insert(with_options.begin() + b + 29, {"0", "", "", "", "", "0", "0", ""});
  // The value is b + 29 plus the 8 delta-neutral fields just inserted plus the 7 fields that
  // follow them.
  std::size_t e = b + 29 + 8 + 7;  // combo legs count
  with_options[e] = "1";
  with_options.insert(with_options.begin() + e + 1, {"1", "1", "BUY", "SMART", "0", "0", "", "-1"});
  // That is the count itself, one 8-field leg (e + 9), then two more counts.
  std::size_t h = e + 9 + 2;  // after the leg and the F, G counts
  // This sets the scale increment field, and the insert after it supplies its 7 follow-up fields.
  with_options[h + 2] = "0.5";
  with_options.insert(with_options.begin() + h + 3, {"", "", "", "0", "", "", "0"});
  std::size_t i = h + 3 + 7;
  // This sets the hedge type field, and its single parameter "beta" is inserted after it.
  with_options[i] = "D";
  with_options.insert(with_options.begin() + i + 1, "beta");
  std::size_t k = i + 2 + 5;
  // This sets the algo strategy field, followed by a count of 1 and one name/value pair.
  with_options[k] = "Adaptive";
  with_options.insert(with_options.begin() + k + 1, {"1", "adaptivePriority", "Normal"});
  std::size_t n = k + 4 + 19;
  // This sets the conditions count to 1, and the 9 fields of one price condition follow.
  with_options[n] = "1";
  with_options.insert(with_options.begin() + n + 1, {"1", "a", "1", "150.0", "265598", "SMART", "0", "0", "0"});
  auto shifted = decode(with_options, sv);
  ASSERT_TRUE(shifted) << shifted.error().reason;
  // Equality with the plain decode shows that every segment consumed exactly its own fields.
  EXPECT_EQ(std::get<OpenOrderMsg>(*shifted).order, got);

  // An unknown condition type cannot be skipped: the frame is malformed.
  with_options[n + 1] = "99";
  EXPECT_FALSE(decode(with_options, sv));
}

TEST_P(TwsDecodeByVersion, ContractDetailsFieldsAfterTheVersionBlocksLandRight) {
  std::int32_t sv = GetParam();
  ContractDetails details;
  details.contract = stock_contract("AAPL");
  details.contract.con_id = 265598;
  details.contract.primary_exchange = "NASDAQ";
  details.contract.multiplier = "100";
  details.min_tick = 0.01;
  details.long_name = "APPLE INC";
  details.time_zone_id = "US/Eastern";
  details.trading_hours = {"20240115:0400-20240115:2000", "20240116:CLOSED"};
  details.sec_id_list = {{"ISIN", "US0378331005"}, {"CUSIP", "037833100"}};
  details.stock_type = "COMMON";
  details.agg_group = 1;
  // The size fields are set only at 164 and later, because the whole struct is compared after the
  // decode.
  if (sv >= 164) {
    details.min_size = 0.0001;
    details.size_increment = 0.0001;
    details.suggested_size_increment = 100;
  }
  auto fields = contract_details_fields(77, details, sv);
  // The count is 39 up to version 162 and 40 from 163, plus four.
  EXPECT_EQ(fields.size(), (sv <= 162 ? 39u : 40u) + 4u);
  auto decoded = decode(fields, sv);
  ASSERT_TRUE(decoded) << decoded.error().reason;
  auto& got = std::get<ContractDetailsMsg>(*decoded);
  // The request id 77 passed to the builder must come back unchanged.
  EXPECT_EQ(got.req_id, 77);
  EXPECT_EQ(got.details, details);
}

// The versions sit on and next to the layout changes that the field counts above step through.
INSTANTIATE_TEST_SUITE_P(Range, TwsDecodeByVersion,
                         ::testing::Values(157, 158, 160, 162, 163, 164, 166, 170, 176, 177, 178));

TEST(TwsDecode, SmallMessagesByVersion) {
  // At 165 the error message has five fields and no advanced-reject JSON.
  auto error165 = decode({"4", "2", "12", "200", "No security definition"}, 165);
  ASSERT_TRUE(error165);
  EXPECT_EQ(std::get<ErrorMsg>(*error165).code, 200);
  // From 178 the message adds a trailing JSON field, and the text field is unescaped.
  auto error178 = decode({"4", "2", "-1", "2104", "OK\\u00e9", "{\"r\":1}"}, 178);
  ASSERT_TRUE(error178);
  EXPECT_EQ(std::get<ErrorMsg>(*error178).text, "OK\xc3\xa9");
  EXPECT_EQ(std::get<ErrorMsg>(*error178).advanced_order_reject_json, "{\"r\":1}");

  // At 175 a description ends after its derivative types; the last two fields here are the two
  // types named by the count "2".
  std::vector<std::string> samples{"79", "5", "1", "265598", "AAPL", "STK", "NASDAQ", "USD", "2", "OPT", "WAR"};
  auto at175 = decode(samples, 175);
  ASSERT_TRUE(at175);
  ASSERT_EQ(std::get<SymbolSamplesMsg>(*at175).descriptions.size(), 1u);
  EXPECT_EQ(std::get<SymbolSamplesMsg>(*at175).descriptions[0].derivative_sec_types.size(), 2u);
  EXPECT_EQ(std::get<SymbolSamplesMsg>(*at175).descriptions[0].contract.description, "");
  // From 176 each description also carries a description text and an issuer id. The second item,
  // with zero derivatives, checks that these fields still line up.
  samples = {"79", "5", "2", "265598", "AAPL", "STK", "NASDAQ", "USD", "1", "OPT", "APPLE INC", "",
             "8314", "IBM", "STK", "NYSE", "USD", "0", "INTL BUSINESS MACHINES", "IBM1"};
  auto at176 = decode(samples, 176);
  ASSERT_TRUE(at176);
  auto& d = std::get<SymbolSamplesMsg>(*at176).descriptions;
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].contract.description, "APPLE INC");
  EXPECT_EQ(d[0].derivative_sec_types, std::vector<std::string>{"OPT"});
  EXPECT_EQ(d[1].contract.con_id, 8314);
  EXPECT_EQ(d[1].contract.issuer_id, "IBM1");

  // Both the double maximum and the empty field read as unset.
  auto pnl = decode({"94", "9", "12.5", "1.7976931348623157E308", ""}, 178);
  ASSERT_TRUE(pnl);
  EXPECT_EQ(std::get<PnlMsg>(*pnl).pnl, (Pnl{12.5, std::nullopt, std::nullopt}));

  // The same layout is used at version 157; the position "-100" checks that negative quantities
  // survive.
  auto position = decode({"61", "3", "DU1", "4321", "AAPL", "STK", "", "0", "", "", "NASDAQ", "USD", "AAPL", "NMS",
                          "-100", "2.5"},
                         157);
  ASSERT_TRUE(position);
  EXPECT_EQ(std::get<PositionMsg>(*position).row.position, -100);
  EXPECT_EQ(std::get<PositionMsg>(*position).row.avg_cost, 2.5);

  // These are the 31 fields of an execution at 177.
  auto exec177 = decode({"11", "-1", "5", "1", "AAPL", "STK", "", "0", "", "", "SMART", "USD", "AAPL", "NMS", "e1",
                         "20240115  10:00:00", "DU1", "ISLAND", "BOT", "10", "150", "99", "2001", "0", "10", "150", "",
                         "", "", "", "1"},
                        177);
  ASSERT_TRUE(exec177);
  EXPECT_EQ(std::get<ExecDetailsMsg>(*exec177).execution.exec_id, "e1");
  // At 178 the same 31 fields fall one short, so decoding fails instead of reading past the end.
  EXPECT_FALSE(decode({"11", "-1", "5", "1", "AAPL", "STK", "", "0", "", "", "SMART", "USD", "AAPL", "NMS", "e1",
                       "20240115  10:00:00", "DU1", "ISLAND", "BOT", "10", "150", "99", "2001", "0", "10", "150", "",
                       "", "", "", "1"},
                      178));  // pendingPriceRevision missing at 178
}

TEST(TwsDecode, MalformedFramesNameTheirRequest) {
  struct Case { std::vector<std::string> fields; std::int32_t sv; std::optional<std::int32_t> req_id; };
  // req_id is set only when the decoder had read the request id before it failed. The order status
  // case has no request id to report.
  std::vector<Case> cases{
      {{"x"}, 178, std::nullopt},                                             // message id not a number
      {{"10", "44", "AAPL"}, 178, 44},                                        // truncated contract details
      {{"10", "8", "45", "AAPL"}, 163, 45},                                   // same, older layout
      {{"79", "46", "99999999"}, 178, 46},                                    // impossible count
      {{"94", "47", "abc"}, 178, 47},                                         // pnl value not a number
      {{"3", "1", "Filled", "ten"}, 178, std::nullopt},                       // order status quantity
  };
  for (const auto& c : cases) {
    auto decoded = decode(c.fields, c.sv);
    // Failures are reported by message id, the first field.
    ASSERT_FALSE(decoded) << c.fields[0];
    EXPECT_EQ(decoded.error().req_id, c.req_id) << c.fields[0];
  }
  // An unrecognised message id decodes to UnknownMsg rather than to an error.
  auto unknown = decode({"999", "1"}, 178);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(std::get<UnknownMsg>(*unknown).msg_id, 999);
}

// Counts so large that count times fields-per-item wraps around in 64 bits
// must be refused like any other impossible count, not pass as small ones.
TEST_P(TwsDecodeByVersion, CountsThatWouldWrapAroundAreImpossible) {
  std::int32_t sv = GetParam();
  // 3074457345618258603 * 6 wraps to 2: it once passed the check and asked
  // for an allocation that threw out of the decoder.
  auto samples = decode({"79", "46", "3074457345618258603", "1", "2"}, sv);
  ASSERT_FALSE(samples);
  EXPECT_EQ(samples.error().req_id, 46);

  // 2^61 combo legs of 8 fields wrap to 0: the order decoded as one without legs.
  OpenOrder order;
  order.contract = stock_contract("AAPL");
  order.order.order_type = "LMT";
  auto fields = open_order_fields(order, sv);
  // The offset is b + 29 + 7, as in the insertion test without any inserted segments.
  std::size_t combo_legs_count = (sv <= 176 ? 35 : 34) + 29 + 7;
  // Checking for "0" first makes a layout shift fail here, instead of the overwrite landing on
  // some other field.
  ASSERT_EQ(fields[combo_legs_count], "0");
  fields[combo_legs_count] = "2305843009213693952";
  EXPECT_FALSE(decode(fields, sv));
}

}  // namespace

}  // namespace test_tws_wire
