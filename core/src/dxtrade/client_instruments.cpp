// Symbol search and instrument information: one GET each, the reply read
// from text by the declarative record rules.

#include <fmt/format.h>

#include "dxtrade/client.h"
#include "dxtrade/exception_barrier.h"
#include "dxtrade/ws/wire_records.h"
#include "domain/records_json.h"

namespace vexmoril::dxtrade {

namespace {

// Failures of both readers become the same InvalidData error, prefixed "Failed to read JSON: ".
BrokerError json_read_error(const JsonError& error) {
  return BrokerError::io(IoErrorKind::InvalidData, fmt::format("Failed to read JSON: {}", error.message));
}

}  // namespace

Result<std::vector<SymbolSuggestion>> DxTradeClient::suggest_symbols(std::string_view text) {
  return without_exceptions([&]() -> Result<std::vector<SymbolSuggestion>> {
    const net::HttpResult reply =
        send_trading(net::HttpMethod::Get, fmt::format("{}/api/suggest?text={}", base_url(), text), std::nullopt);
    if (!reply) return fail(net::from_http_error(reply.error()));
    // A body that cannot be read fails with its own error before any JSON is parsed.
    const auto body = net::body_bytes(*reply);
    if (!body) return fail(body.error());
    // The reader checks the text is UTF-8 along with the JSON syntax.
    const auto response = read_suggest_response(*body);
    if (!response) return fail(json_read_error(response.error()));

    std::vector<SymbolSuggestion> suggestions;
    suggestions.reserve(response->suggests.size());
    for (const DxTradeSuggest& hit : response->suggests) {
      SymbolSuggestion suggestion;
      // The id may be any JSON value and is converted to plain text. A hit without an id keeps the
      // default id.
      if (hit.id) suggestion.id = json_value_to_plain_string(*hit.id);
      suggestion.name = hit.name;
      suggestion.description = hit.description;
      suggestion.type = hit.type;
      suggestions.push_back(std::move(suggestion));
    }
    return suggestions;
  });
}

Result<Instrument> DxTradeClient::instrument_info(std::string_view symbol) {
  return without_exceptions([&]() -> Result<Instrument> {
    // The query always sends timezoneOffset=-300 and withExDividends=true, whatever the symbol.
    const net::HttpResult reply = send_trading(
        net::HttpMethod::Get,
        fmt::format("{}/api/instruments/info?symbol={}&timezoneOffset=-300&withExDividends=true", base_url(), symbol),
        std::nullopt);
    if (!reply) return fail(net::from_http_error(reply.error()));
    const auto body = net::body_bytes(*reply);
    if (!body) return fail(body.error());
    auto instrument = read_instrument_text(*body);
    if (!instrument) return fail(json_read_error(instrument.error()));
    // Moves the instrument out of the Result rather than copying it.
    return std::move(*instrument);
  });
}

}  // namespace vexmoril::dxtrade
