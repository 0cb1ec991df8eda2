// Stream transport: the real WebSocket client and the stream's read loops
// against an in-process server on 127.0.0.1 that sends the blast (about
// 30 MB of generated frames, see bench_stream.h) as fast as the connection
// takes it, then closes. Each iteration opens a new connection; the figures
// are the CPU time of the benchmark thread, the client's side alone.
//
//   ClientRead:   the client's reads alone (framing, UTF-8, buffering)
//   ConnectPhase: the connect sequence's read loop, each frame decoded and
//                 applied to an AccountState
//   ReaderLoop:   the reader thread's loop, each frame's events sent on the
//                 event channel to a receiver on another thread
//
//   cmake --build build -j3 --target bench_ws_stream
//   build/core/bench_ws_stream --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "bench_stream.h"
#include "domain/account_state.h"
#include "dxtrade/ws/connection.h"
#include "dxtrade/ws/reader.h"
#include "net/websocket_client.h"
#include "test_ws_endpoint.h"

namespace {

using namespace std::chrono_literals;
using vexmoril::bench::Stream;

const Stream& blast() {
  static const Stream s =
      vexmoril::bench::make_stream(vexmoril::bench::kBlastFrames, vexmoril::bench::kBlastMix);
  return s;
}

// One server for the whole program: every connection plays the blast.
struct Server {
  Server() {
    endpoint.set_script(
        {.actions = {vexmoril::testing::WsAction::burst(blast().frames),
                     vexmoril::testing::WsAction::close()}});
  }
  vexmoril::testing::WsEndpoint endpoint;
  vexmoril::testing::TestWsServer server{endpoint};
};

Server& server() {
  static Server s;
  return s;
}

std::optional<vexmoril::net::WebSocketClient> connect() {
  auto request = vexmoril::dxtrade::ws_open_request(server().server.base_url(), "");
  if (!request) return std::nullopt;
  auto client = vexmoril::net::WebSocketClient::connect(*request);
  if (!client) return std::nullopt;
  client->set_read_timeout(15s);
  return std::move(*client);
}

// Opens the next connection outside the timing; false (the run skipped)
// when that fails.
bool open(benchmark::State& state, std::optional<vexmoril::net::WebSocketClient>& client) {
  state.PauseTiming();
  client = connect();
  state.ResumeTiming();
  if (!client) state.SkipWithError("cannot connect to the in-process server");
  return client.has_value();
}

void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blast().bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * blast().frames.size()));
}

void BM_ClientRead(benchmark::State& state) {
  std::optional<vexmoril::net::WebSocketClient> client;
  for (auto _ : state) {
    if (!open(state, client)) break;
    std::size_t texts = 0;
    for (;;) {
      auto frame = client->read();
      if (!frame || frame->kind == vexmoril::net::WsFrame::Kind::Close) break;
      texts += frame->kind == vexmoril::net::WsFrame::Kind::Text;
    }
    if (texts != blast().frames.size()) state.SkipWithError("frames were lost");
  }
  report(state);
}

void BM_ConnectPhase(benchmark::State& state) {
  std::optional<vexmoril::net::WebSocketClient> client;
  for (auto _ : state) {
    if (!open(state, client)) break;
    vexmoril::AccountState account_state;
    std::string tracking_id;
    vexmoril::dxtrade::read_stream_phase(*client, account_state, tracking_id,
                                         vexmoril::dxtrade::TrackingIdRule::Replace, false,
                                         std::chrono::steady_clock::time_point::max());
    benchmark::DoNotOptimize(account_state.quotes.size());
  }
  report(state);
}

void BM_ReaderLoop(benchmark::State& state) {
  std::optional<vexmoril::net::WebSocketClient> client;
  for (auto _ : state) {
    if (!open(state, client)) break;
    state.PauseTiming();
    auto [sender, receiver] = vexmoril::make_channel<vexmoril::BrokerEvent>();
    std::thread drain([receiver = std::move(receiver)]() mutable {
      while (!std::holds_alternative<vexmoril::RecvError>(receiver.recv_timeout(60s))) {
      }
    });
    state.ResumeTiming();
    vexmoril::dxtrade::ws_reader_loop(std::move(*client), std::move(sender));
    state.PauseTiming();
    drain.join();
    state.ResumeTiming();
  }
  report(state);
}

}  // namespace

BENCHMARK(BM_ClientRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectPhase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderLoop)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
