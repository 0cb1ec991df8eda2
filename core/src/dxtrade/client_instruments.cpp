// Symbol search and instrument information: one GET each, the reply read
// from text by the declarative record rules.

#include <fmt/format.h>

#include "dxtrade/client.h"
#include "json_fields.h"
#include "records_json.h"

namespace vexmoril::dxtrade {

namespace {

// One hit as the platform sends it.
struct DxTradeSuggest {
  std::optional<JsonValue> id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> type;
};

struct SuggestResponse {
  std::vector<DxTradeSuggest> suggests;
};

namespace kind = json::kind;

constexpr json::Field<DxTradeSuggest> kSuggestFields[] = {
    {"id", kind::raw_json<&DxTradeSuggest::id>},
    {"name", kind::text<&DxTradeSuggest::name>},
    {"description", kind::text<&DxTradeSuggest::description>},
    {"type", kind::text<&DxTradeSuggest::type>},
};
constexpr json::Record<DxTradeSuggest> suggest_record{"struct DxTradeSuggest", kSuggestFields};

constexpr json::Field<SuggestResponse> kSuggestResponseFields[] = {
    {"suggests", kind::plain_record_list<&SuggestResponse::suggests, suggest_record>},
};
constexpr json::Record<SuggestResponse> suggest_response_record{"struct SuggestResponse",
                                                                kSuggestResponseFields};

BrokerError json_read_error(const JsonError& error) {
  return BrokerError::io(IoErrorKind::InvalidData, fmt::format("Failed to read JSON: {}", error.message));
}

}  // namespace

Result<std::vector<SymbolSuggestion>> DxTradeClient::suggest_symbols(std::string_view text) {
  const net::HttpResult reply =
      send_trading(net::HttpMethod::Get, fmt::format("{}/api/suggest?text={}", base_url_, text), std::nullopt);
  if (!reply) return fail(net::from_http_error(reply.error()));
  // The reader checks the text is UTF-8 along with the JSON syntax.
  const auto response = json::read_from_text(suggest_response_record, reply->body);
  if (!response) return fail(json_read_error(response.error()));

  std::vector<SymbolSuggestion> suggestions;
  suggestions.reserve(response->suggests.size());
  for (const DxTradeSuggest& hit : response->suggests) {
    SymbolSuggestion suggestion;
    if (hit.id) suggestion.id = json::read_lenient_text_value(*hit.id);
    suggestion.name = hit.name;
    suggestion.description = hit.description;
    suggestion.type = hit.type;
    suggestions.push_back(std::move(suggestion));
  }
  return suggestions;
}

Result<Instrument> DxTradeClient::instrument_info(std::string_view symbol) {
  const net::HttpResult reply = send_trading(
      net::HttpMethod::Get,
      fmt::format("{}/api/instruments/info?symbol={}&timezoneOffset=-300&withExDividends=true", base_url_, symbol),
      std::nullopt);
  if (!reply) return fail(net::from_http_error(reply.error()));
  auto instrument = read_instrument_text(reply->body);
  if (!instrument) return fail(json_read_error(instrument.error()));
  return std::move(*instrument);
}

}  // namespace vexmoril::dxtrade
