// The account state's instrument look-ups: instrument lists upserted by
// symbol into a long stored list, and position lists whose symbols are
// filled in from the instruments by id, as the stream applies them.
//
//   cmake --build build -j3 --target bench_account_state
//   build/core/bench_account_state --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "domain/account_state.h"

namespace {

using vexmoril::AccountState;
using vexmoril::Instrument;
using vexmoril::Position;
using vexmoril::PositionKey;

constexpr int kStored = 5000;  // instruments a platform lists at connect
constexpr int kListLength = 20;
constexpr int kLists = 500;

Instrument instrument(int n, int id_generation = 0) {
  Instrument i;
  i.symbol = "SYM" + std::to_string(n);
  i.id = std::to_string(100000 + n + id_generation * kStored);
  i.precision = n;
  return i;
}

Position position(int n) {
  Position p;
  p.uid = std::to_string(n);
  p.positionKey = PositionKey{std::to_string(100000 + n), std::nullopt};
  return p;
}

AccountState connected_state() {
  AccountState state;
  vexmoril::Account account;
  account.id = "A";
  vexmoril::apply_event(state, vexmoril::event::Accounts{{account}, account});
  return state;
}

// The first list of a connection: every instrument new, then one position list.
void BM_FirstListAndPositions(benchmark::State& bench) {
  std::vector<Instrument> list;
  for (int n = 0; n < kStored; ++n) list.push_back(instrument(n));
  std::vector<Position> positions;
  for (int n = 0; n < kStored; n += 10) positions.push_back(position(n));
  for (auto _ : bench) {
    bench.PauseTiming();
    AccountState state = connected_state();
    std::vector<Instrument> instruments = list;
    std::vector<Position> held = positions;
    bench.ResumeTiming();
    vexmoril::apply_event(state, vexmoril::event::Instruments{std::move(instruments)});
    vexmoril::apply_event(state, vexmoril::event::Positions{"A", std::move(held)});
    benchmark::DoNotOptimize(state.positions.data());
  }
  bench.SetItemsProcessed(bench.iterations() * (kStored + kStored / 10));
}

// Later traffic: short lists of instruments already stored (one in
// `id_change_every` comes back with another id) and of a few new ones, each
// followed by a short position list.
void run_updates(benchmark::State& bench, int id_change_every) {
  std::mt19937 rng(11);
  std::vector<std::vector<Instrument>> lists(kLists);
  std::vector<std::vector<Position>> position_lists(kLists);
  int next_new = kStored;
  for (int l = 0; l < kLists; ++l) {
    for (int k = 0; k < kListLength; ++k) {
      const bool fresh = k == 0;
      const int n = fresh ? next_new++ : static_cast<int>(rng() % kStored);
      const bool id_changes = id_change_every != 0 && rng() % id_change_every == 0;
      lists[l].push_back(instrument(n, id_changes ? 1 : 0));
      position_lists[l].push_back(position(static_cast<int>(rng() % kStored)));
    }
  }
  std::vector<Instrument> first;
  for (int n = 0; n < kStored; ++n) first.push_back(instrument(n));
  for (auto _ : bench) {
    bench.PauseTiming();
    AccountState state = connected_state();
    vexmoril::apply_event(state, vexmoril::event::Instruments{first});
    vexmoril::apply_event(state, vexmoril::event::Positions{"A", {position(0)}});
    auto instruments = lists;
    auto positions = position_lists;
    bench.ResumeTiming();
    for (int l = 0; l < kLists; ++l) {
      vexmoril::apply_event(state, vexmoril::event::Instruments{std::move(instruments[l])});
      vexmoril::apply_event(state, vexmoril::event::Positions{"A", std::move(positions[l])});
    }
    benchmark::DoNotOptimize(state.positions.data());
  }
  bench.SetItemsProcessed(bench.iterations() * kLists * kListLength * 2);
}

void BM_UpdatesSameIds(benchmark::State& bench) { run_updates(bench, 0); }
void BM_UpdatesSomeIdsChange(benchmark::State& bench) { run_updates(bench, 200); }

}  // namespace

BENCHMARK(BM_FirstListAndPositions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdatesSameIds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdatesSomeIdsChange)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
