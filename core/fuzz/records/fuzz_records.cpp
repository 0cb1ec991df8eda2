// The record readers on one JSON text, as the HTTP replies reach them (from
// text: a repeated key fails, errors carry a position) and as the stream's
// bodies reach them (from a parsed value: a repeated key keeps its last value).
// Every input is read as each record, single and as a list.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <simdjson.h>

#include "domain/json_fields.h"
#include "domain/records_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vexmoril::read_order_text(text);
  (void)vexmoril::read_orders_text(text);
  (void)vexmoril::read_position_text(text);
  (void)vexmoril::read_positions_text(text);
  (void)vexmoril::read_instrument_text(text);
  (void)vexmoril::read_account_metrics_text(text);

  // Parsed with the nesting limit that the library's own reader sets.
  static simdjson::dom::parser parser;
  static const bool ready =
      parser.allocate(64 * 1024, vexmoril::json::kMaxJsonDepth) == simdjson::SUCCESS;
  if (!ready) return 0;
  simdjson::dom::element value;
  if (parser.parse(text.data(), text.size()).get(value) != simdjson::SUCCESS) return 0;
  (void)vexmoril::read_orders(value);
  (void)vexmoril::read_order(value);
  (void)vexmoril::read_positions(value);
  (void)vexmoril::read_position(value);
  (void)vexmoril::read_instruments(value);
  (void)vexmoril::read_instrument(value);
  (void)vexmoril::read_account_metrics(value);
  (void)vexmoril::read_optional_account_metrics(value);
  return 0;
}
