// The blast: a platform stream whose first connection sends about 30 MB of
// realistic frames (53,000 of them, 570 bytes on average, mostly quote and
// trade lists) before the account list. scripts/bench-stream.sh serves it
// with the fake platform and sets the CPU time that `vexmoril-cli status`
// spends on it beside that of parsing the same envelopes alone.
//
//   bench_blast scenario FILE [--without-blast]
//       writes a fake_platform scenario: the built-in sample account, whose
//       first stream sends the blast right after its tracking id
//   bench_blast envelopes FILE
//       writes the blast's envelopes, one a line
//   bench_blast simdjson FILE [RUNS]
//       parses every line of FILE with simdjson's DOM parser (one call per
//       envelope, nothing built) RUNS times (default 5) and prints the CPU
//       seconds of the fastest run

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "bench_stream.h"
#include "fake_platform.h"

namespace {

using vexmoril::bench::kBlastFrames;
using vexmoril::bench::kBlastMix;

int usage() {
  std::cerr << "usage: bench_blast scenario FILE [--without-blast]\n"
               "       bench_blast envelopes FILE\n"
               "       bench_blast simdjson FILE [RUNS]\n";
  return 2;
}

bool write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) {
    std::cerr << "bench_blast: cannot write " << path << "\n";
    return false;
  }
  return true;
}

int write_scenario(const std::string& path, bool with_blast) {
  const auto sample = vexmoril::testing::sample_platform();
  const auto& stream = sample.streams.at(0);
  nlohmann::json actions = nlohmann::json::array();
  if (with_blast) {
    actions.push_back({{"burst", vexmoril::bench::make_stream(kBlastFrames, kBlastMix).frames}});
  }
  for (const auto& action : stream.actions) actions.push_back({{"text", action.payload}});
  nlohmann::json first = {{"actions", std::move(actions)}};
  if (stream.tracking_id) first["tracking_id"] = *stream.tracking_id;
  const nlohmann::json scenario = {{"sample", true}, {"streams", {std::move(first)}}};
  return write_file(path, scenario.dump()) ? 0 : 1;
}

int write_envelopes(const std::string& path) {
  const auto stream = vexmoril::bench::make_stream(kBlastFrames, kBlastMix);
  std::string text;
  for (const auto& envelope : stream.envelopes) {
    text += envelope;
    text += '\n';
  }
  std::cerr << "bench_blast: " << stream.frames.size() << " frames, " << stream.bytes
            << " bytes (" << stream.bytes / stream.frames.size() << " on average)\n";
  return write_file(path, text) ? 0 : 1;
}

int parse_with_simdjson(const std::string& path, int runs) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "bench_blast: cannot read " << path << "\n";
    return 1;
  }
  std::vector<std::string> envelopes;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) envelopes.push_back(std::move(line));
  }
  simdjson::dom::parser parser;
  double best = -1;
  std::size_t failures = 0;
  for (int run = 0; run < runs; ++run) {
    failures = 0;
    const std::clock_t start = std::clock();
    for (const std::string& envelope : envelopes) {
      auto document = parser.parse(envelope.data(), envelope.size(), true);
      if (document.error()) ++failures;
    }
    const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    best = best < 0 ? seconds : std::min(best, seconds);
  }
  if (failures != 0) {
    std::cerr << "bench_blast: " << failures << " envelopes did not parse\n";
    return 1;
  }
  std::printf("%.4f\n", best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "scenario") {
    if (args.size() > 3 || (args.size() == 3 && args[2] != "--without-blast")) return usage();
    return write_scenario(args[1], args.size() == 2);
  }
  if (args.size() == 2 && args[0] == "envelopes") return write_envelopes(args[1]);
  if ((args.size() == 2 || args.size() == 3) && args[0] == "simdjson") {
    const int runs = args.size() == 3 ? std::max(1, std::atoi(args[2].c_str())) : 5;
    return parse_with_simdjson(args[1], runs);
  }
  return usage();
}
