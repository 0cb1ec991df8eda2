/*
 * Generator keeps one Mersenne Twister seeded by its caller, and every body method and private
 * helper draws from it, so the texts it produces depend on the order of calls made on it.
 * make_stream drives one Generator with a fixed seed and uses a second engine only to roll each
 * message's type against the cumulative StreamMix thresholds. Each body is wrapped in an envelope
 * naming kAccount, then framed as its decimal length, '|' and the text. Both forms are kept, and
 * the byte count sums the framed lengths.
 */
#pragma once
// The benchmark stream: a generated, realistic mix of platform frames (quote
// and trade lists for a few hundred symbols, with orders, positions, metrics
// and instrument lists in between), each envelope behind its length prefix as
// the socket delivers it. Shared by the stream benchmarks so that all of them
// measure the same kind of traffic.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vexmoril::bench {

// Symbol indices, position instrument ids and instrument ids are all drawn modulo this, so at most
// 300 distinct symbols and ids appear in a stream.
inline constexpr int kSymbols = 300;
inline constexpr const char* kAccount = "1000123";

struct Stream {
  std::vector<std::string> frames;     // "len|envelope" as the socket delivers them
  std::vector<std::string> envelopes;  // the envelope texts alone
  // Sum of the framed lengths, length prefix and '|' included, not of the envelopes alone.
  std::size_t bytes = 0;
};

// Writes i in base 26, least significant digit first, always four letters: 0 gives "AAAA", 26
// gives "ABAA", 27 gives "BBAA". Indices below 26^4 map to distinct names.
inline std::string symbol_name(int i) {
  std::string name;
  int n = i;
  for (int k = 0; k < 4; ++k) {
    name.push_back(static_cast<char>('A' + n % 26));
    n /= 26;
  }
  return name;
}

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  std::string quote_body() {
    std::string out = "[";
    // One to four quotes a list; bid and ask sit 0.01 either side of the same mid, which is also
    // the mark price.
    const int count = 1 + static_cast<int>(rng_() % 4);
    for (int i = 0; i < count; ++i) {
      const double mid = price();
      if (i) out += ',';
      // Doubled braces are fmt's escape for literal braces, so the JSON objects survive
      // formatting.
      out += fmt::format(
          R"({{"symbol":"{}","bid":{:.2f},"ask":{:.2f},"markPrice":{:.3f},"date":{},"bidSize":{},"askSize":{}}})",
          symbol(), mid - 0.01, mid + 0.01, mid, time_ms(), rng_() % 5000, rng_() % 5000);
    }
    return out + "]";
  }

  std::string trade_body() {
    std::string out = "[";
    // One to three trades a list. lastDirection is cast to int before subtracting 1 because rng_()
    // % 3 is unsigned, so it comes out as -1, 0 or 1 rather than wrapping.
    const int count = 1 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < count; ++i) {
      if (i) out += ',';
      out += fmt::format(
          R"({{"symbol":"{}","last":{:.2f},"volume":{},"quantity":{},"time":{},"lastDirection":{}}})",
          symbol(), price(), rng_() % 10000000, 1 + rng_() % 900, time_ms(),
          static_cast<int>(rng_() % 3) - 1);
    }
    return out + "]";
  }

  std::string orders_body() {
    std::string out = "[";
    // Five to twenty orders a list.
    const int count = 5 + static_cast<int>(rng_() % 16);
    for (int i = 0; i < count; ++i) {
      if (i) out += ',';
      const std::string sym = symbol();
      // Magnitude 1 to 500 with a sign from a separate draw; this one value fills the leg's
      // quantity, its remaining quantity and the order's own quantity and remaining quantity.
      const double qty = static_cast<double>(1 + rng_() % 500) * (rng_() % 2 ? 1 : -1);
      out += fmt::format(
          R"({{"account":null,"orderId":{},"orderCode":"{}","version":{},"clientOrderId":"gwt-uid-{}-{}",)"
          R"("actionCode":"NEW","legCount":1,"type":"LIMIT","status":"WORKING","finalStatus":false,)"
          R"("legs":[{{"instrument":"{}","positionEffect":"OPENING","price":{:.2f},"legRatio":1,)"
          R"("quantity":{},"filledQuantity":0,"remainingQuantity":{},"averagePrice":0}}],)"
          R"("orderChainId":{},"quantity":{},"limitPrice":{:.2f},"filledQuantity":0,"remainingQuantity":{},)"
          R"("timeInForce":"DAY","instruments":{{"{}":{{"symbol":"{}","type":"STOCK"}}}},)"
          R"("createdTime":{},"modifiedTime":{}}})",
          100000 + rng_() % 900000, 7000000 + rng_() % 999999, 1 + rng_() % 5, 1000 + rng_() % 9000,
          rng_() % 100000, sym, price(), qty, qty, 200000 + rng_() % 900000, qty, price(), qty, sym,
          sym, time_ms(), time_ms());
    }
    return out + "]";
  }

  std::string positions_body() {
    std::string out = "[";
    // Five to twenty-four positions a list, each with an instrument id below kSymbols, so they
    // line up with the ids in instrument lists.
    const int count = 5 + static_cast<int>(rng_() % 20);
    for (int i = 0; i < count; ++i) {
      if (i) out += ',';
      out += fmt::format(
          R"({{"uid":"{}","accountId":"{}","positionKey":{{"instrumentId":{},"positionCode":"P{}"}},)"
          R"("quantity":{},"cost":{:.2f},"costBasis":{:.2f},"openCost":{:.2f},"marginRate":0.25,)"
          R"("time":{},"modifiedTime":{},"userLogin":"trader1","takeProfit":null,"stopLoss":null}})",
          rng_() % 1000000, kAccount, rng_() % kSymbols, rng_() % 1000000, 1 + rng_() % 1000,
          price() * 100, price() * 100, price() * 100, time_ms(), time_ms());
    }
    return out + "]";
  }

  std::string metrics_body() {
    return fmt::format(
        R"({{"allMetrics":{{"availableFunds":{:.2f},"openPl":{:.2f},"equity":{:.2f},"initialMargin":{:.2f},)"
        R"("maintenanceMargin":{:.2f},"netLiquidation":{:.2f},"cashWithoutLoan":{:.2f},)"
        R"("stockBuyingPower":{:.2f},"settledFunds":{:.2f},"dayClosedPl":{:.2f},"dayNetPl":{:.2f},)"
        R"("dayOpenPl":{:.2f}}},"accountId":"{}"}})",
        price() * 1000, price(), price() * 1000, price() * 100, price() * 100, price() * 1000,
        price() * 1000, price() * 4000, price() * 1000, price(), price(), price(), kAccount);
  }

  std::string instruments_body() {
    std::string out = "[";
    // Ten to twenty-nine instruments a list. The symbol is derived from the drawn id, so a given
    // id always carries the same symbol, and an id may repeat within one list.
    const int count = 10 + static_cast<int>(rng_() % 20);
    for (int i = 0; i < count; ++i) {
      if (i) out += ',';
      const int id = static_cast<int>(rng_() % kSymbols);
      out += fmt::format(
          R"({{"id":{},"symbol":"{}","description":"{} Common Stock","type":"STOCK","subtype":"COMMON",)"
          R"("currency":"USD","currencyPrecision":2,"precision":2,"pipsSize":0.01,"quantityIncrement":1,)"
          R"("quantityPrecision":0,"priceIncrement":0.01,"lotSize":1,"multiplier":1,"open":true,)"
          R"("tradingHours":"09:30-16:00","additionalFields":{{"exchange":"NASDAQ","shortable":true}}}})",
          id, symbol_name(id), symbol_name(id));
    }
    return out + "]";
  }

  // The body is inserted unquoted as raw JSON, so it must already be a valid JSON value.
  std::string envelope(const char* type, const std::string& body) {
    return fmt::format(R"({{"type":"{}","accountId":"{}","body":{}}})", type, kAccount, body);
  }

 private:
  std::string symbol() { return symbol_name(static_cast<int>(rng_() % kSymbols)); }
  // From 5.00 to 504.99 in steps of 0.01.
  double price() { return 5.0 + static_cast<double>(rng_() % 50000) / 100.0; }
  // A fixed millisecond base plus up to one day (86,400,000 ms).
  std::int64_t time_ms() { return 1760000000000 + static_cast<std::int64_t>(rng_() % 86400000); }

  std::mt19937 rng_;
};

// Shares of the message types, in thousandths; they add up to 1000.
struct StreamMix {
  // The instruments share is never compared in make_stream: every roll past the positions
  // threshold becomes an instruments message, so it counts only through the total of 1000.
  unsigned quote = 600;
  unsigned trade = 300;
  unsigned metrics = 40;
  unsigned orders = 25;
  unsigned positions = 25;
  unsigned instruments = 10;
};

// The blast that the black-box benchmark sends before ACCOUNTS: about 30 MB
// in 53,000 frames of 570 bytes on average, 70 % quotes and 23 % trades, the
// rest the larger account messages.
inline constexpr int kBlastFrames = 53000;
// 700 + 230 + 27 + 16 + 17 + 10 = 1000.
inline constexpr StreamMix kBlastMix{
    .quote = 700, .trade = 230, .metrics = 27, .orders = 16, .positions = 17, .instruments = 10};

// The same seeds give the same stream on every run.
inline Stream make_stream(int frames, const StreamMix& mix = {}) {
  // Types are rolled on their own engine, so the sequence of types depends only on its seed and
  // the mix, not on how many draws each body takes.
  Generator gen(20240611);
  std::mt19937 pick(7);
  Stream stream;
  // Cumulative upper bounds; with the default mix, rolls 0–599 are quotes, 600–899 trades, 900–939
  // metrics, 940–964 orders, 965–989 positions and 990–999 instruments.
  const unsigned trade_end = mix.quote + mix.trade;
  const unsigned metrics_end = trade_end + mix.metrics;
  const unsigned orders_end = metrics_end + mix.orders;
  const unsigned positions_end = orders_end + mix.positions;
  for (int i = 0; i < frames; ++i) {
    const unsigned roll = pick() % 1000;
    std::string env;
    if (roll < mix.quote) env = gen.envelope("QUOTE", gen.quote_body());
    else if (roll < trade_end) env = gen.envelope("TRADE", gen.trade_body());
    else if (roll < metrics_end) env = gen.envelope("ACCOUNT_METRICS", gen.metrics_body());
    else if (roll < orders_end) env = gen.envelope("ORDERS", gen.orders_body());
    else if (roll < positions_end) env = gen.envelope("POSITIONS", gen.positions_body());
    else env = gen.envelope("INSTRUMENTS", gen.instruments_body());
    // The prefix is the envelope's byte length in decimal: a 120-byte envelope becomes "120|"
    // followed by the envelope.
    std::string frame = fmt::format("{}|{}", env.size(), env);
    stream.bytes += frame.size();
    stream.frames.push_back(std::move(frame));
    stream.envelopes.push_back(std::move(env));
  }
  return stream;
}

}  // namespace vexmoril::bench
