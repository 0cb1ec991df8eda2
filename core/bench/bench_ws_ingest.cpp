// Stream ingest: a generated, realistic mix of frames (mostly quotes and
// trades for a few hundred symbols, with orders, positions, metrics and
// instrument lists in between, each envelope behind its length prefix) fed
// through the whole decoding path into an AccountState, next to the same
// envelope texts parsed by nlohmann::json and by simdjson alone.
//
// Every benchmark counts the same bytes (the frame texts) and the same
// messages, so their bytes/s and messages/s compare directly.
//
//   cmake --build build -j3 --target bench_ws_ingest
//   build/core/bench_ws_ingest --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "domain/account_state.h"
#include "dxtrade/ws/frame_parser.h"
#include "dxtrade/ws/message_events.h"
#include "bench_stream.h"

namespace {

using vexmoril::AccountState;
using vexmoril::dxtrade::parse_ws_frame;

using vexmoril::bench::kAccount;
using vexmoril::bench::Stream;

constexpr int kFrames = 4000;

const Stream& stream() {
  static const Stream s = vexmoril::bench::make_stream(kFrames);
  return s;
}

// A state whose current account is the one the generated messages name, so
// orders and positions are applied rather than buffered.
AccountState connected_state() {
  AccountState state;
  vexmoril::Account account;
  account.id = kAccount;
  account.paper = true;
  vexmoril::apply_event(state, vexmoril::event::Accounts{{account}, account});
  return state;
}

void report(benchmark::State& state, const Stream& s) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.frames.size()));
}

// Every generated envelope must decode to a real message, or the figures
// would time the fallback path instead.
bool decodes_cleanly(const Stream& s) {
  for (const std::string& frame : s.frames) {
    for (const auto& message : parse_ws_frame(frame).messages) {
      if (std::holds_alternative<vexmoril::dxtrade::message::Other>(message)) return false;
    }
  }
  return true;
}

void BM_WholePath(benchmark::State& state) {
  const Stream& s = stream();
  if (!decodes_cleanly(s)) {
    state.SkipWithError("a generated envelope did not decode");
    return;
  }
  AccountState account_state = connected_state();
  vexmoril::dxtrade::ParsedFrame parsed;
  // Followed by readable padding, as the WebSocket client's messages are.
  std::vector<std::string> frames = s.frames;
  for (std::string& frame : frames) frame.reserve(frame.size() + vexmoril::json::kTextPadding);
  for (auto _ : state) {
    for (const std::string& frame : frames) {
      // As the stream connect does: one frame after another into the same
      // ParsedFrame, read where it lies, each message's events applied at once.
      vexmoril::dxtrade::parse_padded_ws_frame(frame, parsed);
      for (auto& message : parsed.messages) {
        vexmoril::dxtrade::apply_ws_events(account_state, std::move(message));
      }
    }
    benchmark::DoNotOptimize(account_state.quotes.size());
  }
  report(state, s);
}

void BM_NlohmannParseOnly(benchmark::State& state) {
  const Stream& s = stream();
  for (auto _ : state) {
    for (const std::string& envelope : s.envelopes) {
      auto value = nlohmann::json::parse(envelope);
      benchmark::DoNotOptimize(value);
    }
  }
  report(state, s);
}

void BM_SimdjsonParseOnly(benchmark::State& state) {
  const Stream& s = stream();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const std::string& envelope : s.envelopes) {
      auto doc = parser.parse(envelope.data(), envelope.size(), true);
      benchmark::DoNotOptimize(doc.error());
    }
  }
  report(state, s);
}

}  // namespace

BENCHMARK(BM_WholePath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonParseOnly)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
