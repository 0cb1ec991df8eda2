// Coverage for fuzzers built by g++: g++'s -fsanitize-coverage=trace-pc calls
// __sanitizer_cov_trace_pc() at the start of every basic block, while
// libFuzzer reads a table of 8-bit counters that clang's compiler fills in.
// Each call site is mapped to a counter by a hash of its address relative to
// where the program was loaded, so that a site gets the same counter in every
// run whatever address space layout it gets: corpora, merges and the separate
// processes of fork mode then agree on what an input covers.
//
// g++'s trace-cmp also reports floating-point comparisons, which libFuzzer has
// no callbacks for; they are ignored here.
//
// Every program of the fuzzing build links this, the tests and replay drivers
// too: without libFuzzer's runtime the counters are kept but nobody reads them.

#include <cstddef>
#include <cstdint>

extern "C" {
__attribute__((weak)) void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin,
                                                              std::uint8_t* end);
__attribute__((weak)) void __sanitizer_cov_pcs_init(const std::uintptr_t* begin,
                                                    const std::uintptr_t* end);
// The linker's symbol for the first byte of the program's image.
extern const char __executable_start;
}

namespace {

// Several times the number of instrumented blocks of the largest target, so
// that few blocks share a counter.
constexpr unsigned kCounterBits = 17;
constexpr std::size_t kCounters = std::size_t{1} << kCounterBits;

std::uint8_t counters[kCounters];
// One (address, flags) pair per counter, as libFuzzer expects beside the
// counters; the "address" is the counter's index, which keeps the coverage
// figures right where real addresses are not known.
std::uintptr_t pc_table[2 * kCounters];

__attribute__((constructor)) void register_counters() {
  if (__sanitizer_cov_8bit_counters_init == nullptr || __sanitizer_cov_pcs_init == nullptr) return;
  for (std::size_t i = 0; i < kCounters; ++i) pc_table[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
  __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kCounters);
}

}  // namespace

extern "C" {

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  const auto site = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) -
                    reinterpret_cast<std::uintptr_t>(&__executable_start);
  // Fibonacci hashing: the top bits of the product mix all bits of the offset.
  const std::uint64_t hash = static_cast<std::uint64_t>(site) * 0x9E3779B97F4A7C15ULL;
  ++counters[hash >> (64 - kCounterBits)];
}

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
