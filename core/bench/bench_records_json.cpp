// Reading stream bodies into records against simdjson's parse alone, on the
// same bytes: quote lists (the bulk of the stream) and order lists (the
// heaviest records: texts, legs and raw JSON). Then bodies whose one key
// comes again and again with a value that does not fit, which must read in
// time linear in their size (the reported complexity should be O(N)).

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "domain/detail/json_fields_impl.h"
#include "dxtrade/ws/wire_records.h"
#include "domain/records_json.h"

namespace {

namespace json = vexmoril::json;

// Fifty quote objects; element i has symbol "SYM" followed by i, bid 100+i plus ".25" and ask
// 100+i plus ".5" (i = 3 gives SYM3, 103.25, 103.5), with every other field the same in each
// element.
std::string quote_body() {
  std::string body = "[";
  for (int i = 0; i < 50; ++i) {
    if (i != 0) body += ',';
    body += "{\"symbol\":\"SYM" + std::to_string(i) + "\",\"bid\":" + std::to_string(100 + i) +
            ".25,\"ask\":" + std::to_string(100 + i) +
            ".5,\"markPrice\":100.375,\"date\":1700000000123,\"volume\":1200}";
  }
  return body + "]";
}

// Twenty orders identical but for orderId, which runs 100000 to 100019; each has one leg and a
// nested instruments map.
std::string order_body() {
  std::string body = "[";
  for (int i = 0; i < 20; ++i) {
    if (i != 0) body += ',';
    body += R"({"account":"D123","orderId":)" + std::to_string(100000 + i) +
            R"(,"orderCode":"C1","version":3,"clientOrderId":"abc-def","actionCode":"NEW","legCount":1,)"
            R"("type":"LIMIT","instrument":"AAPL","status":"WORKING","finalStatus":false,"side":"BUY",)"
            R"("tif":"DAY","legs":[{"instrument":"AAPL","positionEffect":"OPENING","price":150.25,)"
            R"("legRatio":1,"quantity":100,"filledQuantity":0,"remainingQuantity":100,"averagePrice":0}],)"
            R"("orderChainId":987654,"quantity":100,"limitPrice":150.25,"timeInForce":"DAY",)"
            R"("instruments":{"AAPL":{"id":1}},"createdTime":1700000000000,"modifiedTime":1700000000500})";
  }
  return body + "]";
}

// The parser is built once so its buffers are reused; each iteration parses the whole body again
// and then hands the root to `read`, so each ParseOnly/ParseAndRead pair differs only by the read
// step.
template <class Read>
void run(benchmark::State& state, const std::string& body, Read read) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    // A failed parse marks the benchmark as an error and stops, so no figure is reported for an
    // input that did not parse.
    if (parser.parse(body).get(root) != simdjson::SUCCESS) {
      state.SkipWithError("parse failed");
      break;
    }
    // Keeping the result stops the compiler from dropping the read; the ParseOnly variants return
    // root.type(), a cheap value that still needs the parsed root.
    benchmark::DoNotOptimize(read(root));
  }
  // Bytes are iterations times body length, so both members of a pair report comparable bytes/s.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_QuotesParseOnly(benchmark::State& state) {
  run(state, quote_body(), [](simdjson::dom::element root) { return root.type(); });
}
void BM_QuotesParseAndRead(benchmark::State& state) {
  run(state, quote_body(), [](simdjson::dom::element root) {
    // Only the length of the read list is returned, which is enough to keep the read from being
    // optimised away.
    return vexmoril::json::read_list_from_value(vexmoril::dxtrade::quote_wire_record, root)->size();
  });
}
void BM_OrdersParseOnly(benchmark::State& state) {
  run(state, order_body(), [](simdjson::dom::element root) { return root.type(); });
}
void BM_OrdersParseAndRead(benchmark::State& state) {
  run(state, order_body(), [](simdjson::dom::element root) { return vexmoril::read_orders(root)->size(); });
}

// `member` repeated `count` times inside `open` ... `close`, parsed once.
template <class Read>
void run_repeated(benchmark::State& state, std::string_view open, std::string_view member,
                  std::string_view close, Read read) {
  // Set by Range below: 1024, 4096, 16384, 65536 and 262144 members.
  const auto count = static_cast<std::size_t>(state.range(0));
  std::string body(open);
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) body += ',';
    body += member;
  }
  body += close;
  // Unlike run, the body is parsed once before the timing loop, so only the read is timed and the
  // complexity fit reflects the reader alone.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(body).get(root) != simdjson::SUCCESS) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(read(root));
  // N is the member count, so Complexity() relates the read time to the number of repeated
  // members.
  state.SetComplexityN(state.range(0));
}

void BM_RepeatedFailingSettingsKey(benchmark::State& state) {
  // With a count of 3 the body is {"settings":{"k":1,"k":1,"k":1}}.
  run_repeated(state, R"({"settings":{)", R"("k":1)", "}}", [](simdjson::dom::element root) {
    return json::read_from_value(vexmoril::dxtrade::user_settings_body_record, root).has_value();
  });
}
void BM_RepeatedFailingOrderField(benchmark::State& state) {
  // With a count of 2 the body is {"version":"x","version":"x"}.
  run_repeated(state, "{", R"("version":"x")", "}", [](simdjson::dom::element root) {
    return vexmoril::read_order(root).has_value();
  });
}

BENCHMARK(BM_QuotesParseOnly);
BENCHMARK(BM_QuotesParseAndRead);
BENCHMARK(BM_OrdersParseOnly);
BENCHMARK(BM_OrdersParseAndRead);
// With a multiplier of 4 from 2^10 to 2^18, N takes five values, and Complexity() fits the big-O
// curve over them.
BENCHMARK(BM_RepeatedFailingSettingsKey)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity();
BENCHMARK(BM_RepeatedFailingOrderField)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity();

}  // namespace

BENCHMARK_MAIN();
