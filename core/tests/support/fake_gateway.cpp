/*
 * A loopback TCP server that speaks the gateway's wire protocol, for tests of a client against
 * scripted replies. The helpers at the top turn protocol structs into lists of fields, which
 * frame_fields joins with NULs behind a 4-byte big-endian length. FakeGateway runs one io_context
 * thread that accepts connections; each GatewaySession reads the handshake, answers with the
 * scripted server version, then splits frames and hands each to handle(), which records the
 * request and replies from the script. The script, recorded requests, raw received bytes and
 * counters sit in Impl under one mutex, with a condition variable that the wait_for_* calls block
 * on. The sessions list is touched only on the socket thread, so every push_* posts its work
 * there.
 */
#include "fake_gateway.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <fmt/format.h>

// Everything this gateway sends is written here from the protocol reference,
// field by field, with its own framing and number spelling: nothing of the
// client's encoder, so that a mistake in the client cannot hide behind the
// same mistake on this side.

namespace vexmoril::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Written for unset numbers: the largest double and the largest 32-bit int, in the gateway's
// spelling.
const std::string kDblMax = "1.7976931348623157E308";
const std::string kIntMax = "2147483647";

std::string num(std::int64_t value) { return std::to_string(value); }

// A DBL field spelled the way the gateway's Java side spells doubles:
// "150.0", "0.01", "1.0E-5", "Infinity".
std::string dbl(double value) {
  // fmt's "{}" gives the shortest round-trip text: 150.0 gives "150", made "150.0"; 1e-05 gives
  // mantissa "1" and exponent "-05", made "1.0E-5"; 1e20 gives "1e+20", made "1.0E20". The 'n'
  // check keeps "nan" without ".0"; infinities never reach fmt.
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  std::string text = fmt::format("{}", value);
  std::size_t e = text.find('e');
  std::string mantissa = text.substr(0, e);
  if (mantissa.find_first_of(".n") == std::string::npos) mantissa += ".0";
  if (e == std::string::npos) return mantissa;
  return mantissa + "E" + std::to_string(std::stoi(text.substr(e + 1)));
}

// A DEC field: a plain decimal without exponent, "100", "0.5".
std::string dec(double value) {
  std::string text = fmt::format("{}", value);
  // Plain text such as "100" or "0.5" passes unchanged; only exponent forms are rewritten in fixed
  // notation.
  if (text.find('e') == std::string::npos) return text;
  // Example: 1e-05 prints as "0.00001000000000000000", the zeros are trimmed to "0.00001"; 1e20
  // trims to "100000000000000000000." and loses the dot.
  text = fmt::format("{:.20f}", value);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

// An absent value is sent as the double sentinel, not as an empty field.
std::string opt_dbl(const std::optional<double>& value) { return value ? dbl(*value) : kDblMax; }
std::string flag(bool value) { return value ? "1" : "0"; }

// The 4-byte big-endian length of a frame.
std::string length_prefix(std::size_t length) {
  // Fills from the last byte backwards, low byte first: 300 becomes 00 00 01 2C.
  std::string out(4, '\0');
  for (int i = 3; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(length & 0xFF);
    length >>= 8;
  }
  return out;
}

// Reads four bytes from `at` as big-endian; callers check that the bytes are there before calling.
std::uint32_t read_length(const std::string& bytes, std::size_t at) {
  std::uint32_t length = 0;
  for (std::size_t i = at; i < at + 4; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
  return length;
}

// The NUL-terminated fields of one frame's payload.
std::vector<std::string> fields_of(const std::string& payload) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  // Each field ends at a NUL; bytes after the last NUL are dropped, so "a\0b\0" gives {"a","b"}
  // and an empty payload gives no fields.
  for (std::size_t nul = payload.find('\0'); nul != std::string::npos; nul = payload.find('\0', start)) {
    fields.push_back(payload.substr(start, nul - start));
    start = nul + 1;
  }
  return fields;
}

std::int32_t to_int(const std::string& text) {
  std::int32_t value = 0;
  // from_chars leaves value at 0 for empty, non-numeric or out-of-range text, and ignores anything
  // after the digits.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

double to_double(const std::string& text) {
  double value = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

void append(std::vector<std::string>& out, std::initializer_list<std::string> fields) {
  out.insert(out.end(), fields.begin(), fields.end());
}

// Contract fields in the gateway's order; position is a DEC field, average cost a DBL.
std::vector<std::string> position_fields(const tws::PositionRow& row) {
  const tws::Contract& c = row.contract;
  return {"61", "3", row.account, num(c.con_id), c.symbol, c.sec_type, c.last_trade_date_or_contract_month,
          dbl(c.strike), c.right, c.multiplier, c.exchange, c.currency, c.local_symbol, c.trading_class,
          dec(row.position), dbl(row.avg_cost)};
}

std::vector<std::string> summary_fields(std::int32_t req_id, const tws::AccountSummaryRow& row) {
  return {"63", "1", num(req_id), row.account, row.tag, row.value, row.currency};
}

std::vector<std::string> symbol_samples_fields(std::int32_t req_id,
                                               const std::vector<tws::ContractDescription>& descriptions,
                                               std::int32_t sv) {
  // A count of descriptions, then per description its contract fields, a count of derivative types
  // and the types themselves; the description and issuer follow only for server version 176 and
  // later.
  std::vector<std::string> out{"79", num(req_id), num(static_cast<std::int64_t>(descriptions.size()))};
  for (const auto& d : descriptions) {
    append(out, {num(d.contract.con_id), d.contract.symbol, d.contract.sec_type, d.contract.primary_exchange,
                 d.contract.currency, num(static_cast<std::int64_t>(d.derivative_sec_types.size()))});
    for (const auto& type : d.derivative_sec_types) out.push_back(type);
    if (sv >= 176) append(out, {d.contract.description, d.contract.issuer_id});
  }
  return out;
}

std::vector<std::string> pnl_fields(std::int32_t req_id, const tws::Pnl& pnl) {
  return {"94", num(req_id), opt_dbl(pnl.daily_pnl), opt_dbl(pnl.unrealized_pnl), opt_dbl(pnl.realized_pnl)};
}

std::vector<std::string> execution_fields(const tws::Execution& e, std::int32_t sv) {
  const tws::Contract& c = e.contract;
  // An absent ev_multiplier becomes an empty field here, not the double sentinel.
  std::vector<std::string> out{"11", num(e.req_id), num(e.order_id), num(c.con_id), c.symbol, c.sec_type,
                               c.last_trade_date_or_contract_month, dbl(c.strike), c.right, c.multiplier,
                               c.exchange, c.currency, c.local_symbol, c.trading_class, e.exec_id, e.time,
                               e.account, e.exchange, e.side, dec(e.shares), dbl(e.price),
                               num(e.perm_id), num(e.client_id), num(e.liquidation), dec(e.cum_qty),
                               dbl(e.avg_price), e.order_ref, e.ev_rule,
                               e.ev_multiplier ? dbl(*e.ev_multiplier) : "", e.model_code,
                               num(e.last_liquidity)};
  // The field exists only from server version 178, so its count depends on the session.
  if (sv >= 178) out.push_back(flag(e.pending_price_revision));
  return out;
}

std::vector<std::string> commission_fields(const tws::CommissionReport& r) {
  // Absent realized P&L and yield are sent as the double sentinel.
  return {"59", "1", r.exec_id, dbl(r.commission), r.currency, opt_dbl(r.realized_pnl), opt_dbl(r.yield),
          num(r.yield_redemption_date)};
}

}  // namespace

// Example: {"15","1"} gives the payload "15\0" "1\0" of 5 bytes, so the frame is 00 00 00 05
// followed by it.
std::string frame_fields(const std::vector<std::string>& fields) {
  std::string payload;
  for (const auto& field : fields) {
    payload += field;
    payload.push_back('\0');
  }
  return length_prefix(payload.size()) + payload;
}

// A fixed limit buy of 10 AAPL at 150, DAY, in PreSubmitted; only the id and account vary.
tws::OpenOrder open_order(std::int32_t id, std::string account) {
  tws::OpenOrder open;
  open.contract = tws::stock_contract("AAPL");
  open.order.order_id = id;
  open.order.action = "BUY";
  open.order.order_type = "LMT";
  open.order.total_quantity = 10;
  open.order.lmt_price = 150;
  open.order.tif = "DAY";
  open.order.account = std::move(account);
  open.state.status = "PreSubmitted";
  return open;
}

tws::OrderStatus order_status(std::int32_t id, std::string status, double filled, double average) {
  tws::OrderStatus s;
  s.order_id = id;
  s.status = std::move(status);
  s.filled = filled;
  // Remaining is derived from the 10-share quantity that open_order uses: filled 4 gives remaining
  // 6.
  s.remaining = 10 - filled;
  s.avg_fill_price = average;
  return s;
}

std::vector<std::string> order_status_fields(const tws::OrderStatus& s) {
  // Quantities go out as DEC fields, prices as DBL fields.
  return {"3", num(s.order_id), s.status, dec(s.filled), dec(s.remaining),
          dbl(s.avg_fill_price), num(s.perm_id), num(s.parent_id), dbl(s.last_fill_price), num(s.client_id),
          s.why_held, dbl(s.mkt_cap_price)};
}

std::vector<std::string> error_fields(std::int32_t id, std::int32_t code, const std::string& text,
                                      std::int32_t sv) {
  std::vector<std::string> out{"4", "2", num(id), num(code), text};
  // From server version 166 an extra empty field closes the error message.
  if (sv >= 166) out.push_back("");
  return out;
}

// A simple order as the gateway writes it: no delta-neutral settings, combo
// legs, scale, hedge, algo or conditions; unset numbers as the sentinels.
std::vector<std::string> open_order_fields(const tws::OpenOrder& open, std::int32_t sv) {
  const tws::Contract& c = open.contract;
  const tws::Order& o = open.order;
  const tws::OrderState& s = open.state;
  std::vector<std::string> out{"5", num(o.order_id), num(c.con_id), c.symbol, c.sec_type,
                               c.last_trade_date_or_contract_month, dbl(c.strike), c.right, c.multiplier,
                               c.exchange, c.currency, c.local_symbol, c.trading_class, o.action,
                               dec(o.total_quantity), o.order_type, opt_dbl(o.lmt_price),
                               opt_dbl(o.aux_price), o.tif, o.oca_group, o.account, "", "0", o.order_ref,
                               num(o.client_id), num(o.perm_id), flag(o.outside_rth), "0", "0",
                               o.good_after_time, "", "", "", ""};
  // Sessions at version 176 or lower get this extra field, so everything after it shifts by one.
  if (sv <= 176) out.push_back("");  // faProfile
  // Segment B.
  append(out, {"", o.good_till_date, "", kDblMax, "", "0", "", "-1", "0", kDblMax, kDblMax, kDblMax, kDblMax,
               kDblMax, "", "0", "0", "0", "", "0", "0", "0", kDblMax, num(o.parent_id), "0", kDblMax, "0", "",
               kDblMax});
  append(out, {"0", "0", kDblMax, kDblMax, kDblMax, "", ""});  // D
  append(out, {"0", "0", "0"});                                 // E, F, G
  append(out, {"", "", ""});                                    // H
  append(out, {""});                                            // I
  append(out, {"0", "", "", "0", "0"});                         // J
  append(out, {""});                                            // K
  append(out, {"0", "0", s.status, "", "", "", "", "", "", "", "", "", opt_dbl(s.commission),
               opt_dbl(s.min_commission), opt_dbl(s.max_commission), s.commission_currency, s.warning_text, "0",
               "0"});                                           // L
  append(out, {"0"});                                           // N
  append(out, {"", kDblMax, kDblMax, kDblMax, kDblMax, kDblMax, kDblMax, "0"});  // O
  append(out, {"", "", "", kDblMax, "0", "0", "0", "0"});       // P
  // The tail grows with the server version: a session at 165 gets three extra fields, one at 170
  // or later all eight.
  if (sv >= 158) out.push_back(kIntMax);
  if (sv >= 160) out.push_back(kIntMax);
  if (sv >= 162) out.push_back("0");
  if (sv >= 170) append(out, {kIntMax, kIntMax, kDblMax, kDblMax, kDblMax});
  return out;
}

std::vector<std::string> contract_details_fields(std::int32_t req_id, const tws::ContractDetails& d,
                                                 std::int32_t sv) {
  const tws::Contract& c = d.contract;
  // Before version 164 an extra field follows the message id and another follows min tick, as the
  // two checks below add.
  std::vector<std::string> out{"10"};
  if (sv < 164) out.push_back("8");
  std::string hours;
  for (std::size_t i = 0; i < d.trading_hours.size(); ++i) {
    // Trading hours join into one field with ';' between sessions.
    if (i) hours += ";";
    hours += d.trading_hours[i];
  }
  append(out, {num(req_id), c.symbol, c.sec_type, c.last_trade_date_or_contract_month, dbl(c.strike), c.right,
               c.exchange, c.currency, c.local_symbol, d.market_name, c.trading_class, num(c.con_id),
               dbl(d.min_tick)});
  if (sv < 164) out.push_back("1");  // mdSizeMultiplier
  append(out, {c.multiplier, d.order_types, d.valid_exchanges, num(d.price_magnifier), num(d.under_con_id),
               d.long_name, c.primary_exchange, d.contract_month, d.industry, d.category, d.subcategory,
               d.time_zone_id, hours, d.liquid_hours, d.ev_rule, d.ev_multiplier ? dbl(*d.ev_multiplier) : "",
               num(static_cast<std::int64_t>(d.sec_id_list.size()))});
  for (const auto& [tag, value] : d.sec_id_list) append(out, {tag, value});
  append(out, {num(d.agg_group), d.under_symbol, d.under_sec_type, d.market_rule_ids, d.real_expiration_date,
               d.stock_type});
  // Only a session at exactly version 163 gets this extra field.
  if (sv == 163) out.push_back("0.0001");
  if (sv >= 164) {
    // From version 164 the three sizes are DEC fields, empty when absent.
    auto opt_dec = [](const std::optional<double>& v) { return v ? dec(*v) : std::string(); };
    append(out, {opt_dec(d.min_size), opt_dec(d.size_increment), opt_dec(d.suggested_size_increment)});
  }
  return out;
}

// A request with no fields has id 0.
std::int32_t GatewayRequest::msg_id() const { return fields.empty() ? 0 : to_int(fields.front()); }

// --- the server -------------------------------------------------------------

struct GatewaySession;

// Shared between the socket thread and the test thread; every member from mutex down to
// last_pnl_req_id is read or written only under mutex.
struct FakeGateway::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  GatewayScript script;
  std::vector<GatewayRequest> requests;
  // One string per accepted connection, at connection number minus one, holding every byte read,
  // handshake included.
  std::vector<std::string> received;  // per connection
  // Raised when a startApi request arrives, not when the socket is accepted.
  std::size_t started = 0;            // connections past startApi
  // -1 until a request with id 92 carries an id; push_pnl uses it.
  std::int32_t last_pnl_req_id = -1;

  // Socket-thread state.
  std::vector<std::shared_ptr<GatewaySession>> sessions;

  void accept();
  void broadcast(std::vector<std::string> fields);
  void broadcast_by_version(std::function<std::vector<std::string>(std::int32_t)> build);
};

// One accepted connection, owned jointly by the sessions list and by each pending handler through
// shared_from_this, so it outlives any handler still queued.
struct GatewaySession : std::enable_shared_from_this<GatewaySession> {
  FakeGateway::Impl& gateway;
  tcp::socket socket;
  std::size_t index;  // 1-based
  // Bytes read but not yet parsed; a frame split over several reads waits here until complete.
  std::string input;
  char buffer[4096];
  bool handshaken = false;
  bool started = false;
  bool closed = false;
  // The version sent in the hello, which picks the field layouts of this session's replies.
  std::int32_t sv = 0;
  // Queued frames; only the front one is ever being written, so frames leave in call order and the
  // buffer stays alive until its write completes.
  std::deque<std::string> writes;
  bool writing = false;
  bool close_when_flushed = false;
  // Cleared after startApi when the script says so; no further read is armed then.
  bool reading = true;

  GatewaySession(FakeGateway::Impl& g, tcp::socket s, std::size_t i)
      : gateway(g), socket(std::move(s)), index(i) {}

  void start() { read(); }

  void read() {
    auto self = shared_from_this();
    // Bytes go to the shared per-connection record first, under the mutex, then to the local parse
    // buffer.
    socket.async_read_some(asio::buffer(buffer), [self](const boost::system::error_code& ec, std::size_t n) {
      if (ec) return self->close_now();
      {
        std::lock_guard lock(self->gateway.mutex);
        self->gateway.received[self->index - 1].append(self->buffer, n);
      }
      self->input.append(self->buffer, n);
      self->process();
      // A new read is armed only while the session is open and still reading, which ends the loop
      // otherwise.
      if (!self->closed && self->reading) self->read();
    });
  }

  void write(const std::string& bytes) {
    if (closed) return;
    // Queued even mid-write; write_next picks it up when the current write completes.
    writes.push_back(bytes);
    if (!writing) write_next();
  }
  void send(const std::vector<std::string>& fields) { write(frame_fields(fields)); }

  void write_next() {
    // An empty queue ends the write chain, and a close waiting on it happens now.
    if (writes.empty()) {
      writing = false;
      if (close_when_flushed) close_now();
      return;
    }
    writing = true;
    auto self = shared_from_this();
    asio::async_write(socket, asio::buffer(writes.front()), [self](const boost::system::error_code& ec, std::size_t) {
      if (ec) return self->close_now();
      // The front is popped only after its write completes, since asio still points at its bytes
      // until then.
      self->writes.pop_front();
      self->write_next();
    });
  }

  void close_after_writes() {
    // With nothing in flight there is nothing to flush, so the socket closes at once.
    if (!writing) return close_now();
    close_when_flushed = true;
  }

  void close_now() {
    // Repeated calls do nothing; shutdown and close errors are ignored.
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  void process() {
    // Parses as many complete frames as input holds and returns on the first incomplete one to
    // wait for more bytes.
    while (!closed && reading) {
      if (!handshaken) {
        // The handshake is four leading bytes skipped unread, a 4-byte length and that many bytes,
        // so it needs 8 plus length bytes.
        if (input.size() < 8) return;
        std::uint32_t length = read_length(input, 4);
        if (input.size() < 8 + length) return;
        input.erase(0, 8 + length);
        handshaken = true;
        GatewayScript script;
        {
          std::lock_guard lock(gateway.mutex);
          script = gateway.script;
        }
        // A rejected handshake closes without any reply.
        if (script.reject_handshake) return close_now();
        sv = script.server_version;
        if (script.cut_hello) {
          // Only the first 10 bytes of the hello go out: the length prefix, the version with its
          // NUL and the start of the connection time.
          write(frame_fields({num(sv), script.connection_time}).substr(0, 10));
          return close_after_writes();
        }
        send({num(sv), script.connection_time});
        // Continues so that frames arriving in the same read as the handshake are parsed too.
        continue;
      }
      if (input.size() < 4) return;
      std::uint32_t length = read_length(input, 0);
      // Frames after the handshake carry only the 4-byte length before their NUL-separated fields.
      if (input.size() < 4 + length) return;
      std::string payload = input.substr(4, length);
      input.erase(0, 4 + length);
      handle(fields_of(payload));
    }
  }

  void handle(const std::vector<std::string>& fields);
};

void FakeGateway::Impl::accept() {
  // An error, as when the acceptor closes, ends accepting without re-arming.
  acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec) return;
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex);
      // The new connection's 1-based index is the size of received after the push, so the first
      // connection gets 1.
      received.emplace_back();
      index = received.size();
    }
    boost::system::error_code ignored;
    // Turns off Nagle so that small frames are sent at once instead of being held back.
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<GatewaySession>(*this, std::move(socket), index);
    sessions.push_back(session);
    session->start();
    // Re-armed for the next connection only after this one is set up.
    accept();
  });
}

void FakeGateway::Impl::broadcast(std::vector<std::string> fields) {
  // Posted to the socket thread, the only one that touches sessions; connections not past startApi
  // get nothing.
  asio::post(io, [this, fields = std::move(fields)] {
    for (auto& session : sessions) {
      if (session->started) session->send(fields);
    }
  });
}

void FakeGateway::Impl::broadcast_by_version(std::function<std::vector<std::string>(std::int32_t)> build) {
  asio::post(io, [this, build = std::move(build)] {
    for (auto& session : sessions) {
      // Built once per session with that session's version, so each gets its own layout.
      if (session->started) session->send(build(session->sv));
    }
  });
}

namespace {

// Where the request id (or order id) sits in a request, for error answers.
std::int32_t request_id_of(const std::vector<std::string>& fields) {
  // A missing field gives -1, like a message id not listed; handle ensures the first field exists.
  auto at = [&](std::size_t i) { return i < fields.size() ? to_int(fields[i]) : -1; };
  switch (to_int(fields[0])) {
    case 3: return at(1);    // placeOrder: order id
    case 4: return at(2);    // cancelOrder: order id
    case 9: return at(2);    // reqContractDetails
    case 62: return at(2);   // reqAccountSummary
    case 81: return at(1);   // reqMatchingSymbols
    case 92: return at(1);   // reqPnL
    default: return -1;
  }
}

tws::OpenOrder order_from_place(const std::vector<std::string>& f, std::int32_t client_id) {
  tws::OpenOrder open;
  // Reads fixed positions of a placeOrder request; missing positions read as empty and so as 0.
  auto at = [&](std::size_t i) { return i < f.size() ? f[i] : std::string(); };
  open.order.order_id = to_int(at(1));
  open.contract.con_id = to_int(at(2));
  open.contract.symbol = at(3);
  open.contract.sec_type = at(4);
  open.contract.exchange = at(9);
  open.contract.currency = at(11);
  open.order.action = at(16);
  open.order.total_quantity = to_double(at(17));
  open.order.order_type = at(18);
  // An empty limit field leaves lmt_price unset, which open_order_fields then writes as the
  // sentinel.
  if (!at(19).empty()) open.order.lmt_price = to_double(at(19));
  open.order.tif = at(21);
  open.order.account = at(23);
  open.order.client_id = client_id;
  // A derived permanent id: order 7 gets 900007.
  open.order.perm_id = 900000 + open.order.order_id;
  open.state.status = "Submitted";
  return open;
}

}  // namespace

void GatewaySession::handle(const std::vector<std::string>& fields) {
  // An empty payload is neither recorded nor answered.
  if (fields.empty()) return;
  std::int32_t msg_id = to_int(fields[0]);
  GatewayScript script;
  bool close_instead = false;
  bool ignore = false;
  std::optional<GatewayError> error_answer;
  {
    std::lock_guard lock(gateway.mutex);
    // Every request is recorded before any scripted behaviour, so ignored or closing requests
    // still show in requests().
    gateway.requests.push_back(GatewayRequest{index, fields});
    if (msg_id == 71) {
      started = true;
      ++gateway.started;
    }
    if (msg_id == 92 && fields.size() > 1) gateway.last_pnl_req_id = to_int(fields[1]);
    script = gateway.script;
    if (msg_id != 71) {
      // The count is decremented in the gateway's own script, not the copy, so a count of 2 closes
      // on the next two such requests and then lets them through.
      if (auto it = gateway.script.close_on_request.find(msg_id); it != gateway.script.close_on_request.end() &&
                                                                   it->second > 0) {
        --it->second;
        close_instead = true;
      }
      ignore = std::find(script.ignore_requests.begin(), script.ignore_requests.end(), msg_id) !=
               script.ignore_requests.end();
      if (auto it = script.error_for_request.find(msg_id); it != script.error_for_request.end()) {
        error_answer = it->second;
      }
    }
  }
  // Notified after the lock is released, waking wait_for_requests and wait_for_connections.
  gateway.changed.notify_all();

  if (msg_id == 71) {
    // A scripted connect error goes out with id -1 and the connection closes once it is flushed.
    if (script.connect_error) {
      send(error_fields(-1, script.connect_error->code, script.connect_error->text, sv));
      return close_after_writes();
    }
    if (script.send_ready) {
      send({"15", "1", script.managed_accounts});
      send({"9", "1", num(script.next_valid_id)});
    }
    if (script.send_farm_notices) {
      send(error_fields(-1, 2104, "Market data farm connection is OK:usfarm", sv));
      send(error_fields(-1, 2106, "HMDS data farm connection is OK:ushmds", sv));
    }
    // Scripted extra frames follow the ready and farm messages, in script order.
    for (const auto& frame : script.after_start) send(frame);
    if (script.stop_reading_after_start) reading = false;
    return;
  }
  // Order of precedence: closing beats ignoring, which beats a scripted error, which beats the
  // normal reply.
  if (close_instead) return close_now();
  if (ignore) return;
  if (error_answer) {
    send(error_fields(request_id_of(fields), error_answer->code, error_answer->text, sv));
    return;
  }

  // Missing positions read as empty strings and so as id 0.
  auto field = [&](std::size_t i) { return i < fields.size() ? fields[i] : std::string(); };
  switch (msg_id) {
    case 17: send({"15", "1", script.managed_accounts}); break;
    case 8: send({"9", "1", num(script.next_valid_id)}); break;
    case 49: send({"49", "1", "1705332225"}); break;
    case 62: {
      std::int32_t req_id = to_int(field(2));
      // Summary rows come first, then the end message carrying the same request id.
      for (const auto& row : script.summary) send(summary_fields(req_id, row));
      send({"64", "1", num(req_id)});
      break;
    }
    case 61:
      for (const auto& row : script.positions) send(position_fields(row));
      send({"62", "1"});
      break;
    case 5:
    case 16:
      // Statuses meant to come before the list go first, then each open order with its optional
      // status, then the end message.
      for (const auto& status : script.statuses_before_open_orders) send(order_status_fields(status));
      for (const auto& order : script.open_orders) {
        send(open_order_fields(order.open, sv));
        if (order.status) send(order_status_fields(*order.status));
      }
      send({"53", "1"});
      break;
    case 81: {
      std::int32_t req_id = to_int(field(1));
      // An unknown pattern still gets a reply, with zero descriptions.
      auto it = script.symbol_samples.find(field(2));
      send(symbol_samples_fields(req_id, it == script.symbol_samples.end() ? std::vector<tws::ContractDescription>{}
                                                                            : it->second,
                                 sv));
      break;
    }
    case 9: {
      std::int32_t req_id = to_int(field(2));
      // Details are looked up by the request's fifth field; a miss answers with error 200 instead
      // of an end message.
      auto it = script.contract_details.find(field(4));
      if (it == script.contract_details.end()) {
        send(error_fields(req_id, 200, "No security definition has been found for the request", sv));
        break;
      }
      for (const auto& details : it->second) send(contract_details_fields(req_id, details, sv));
      send({"52", "1", num(req_id)});
      break;
    }
    case 92: {
      std::int32_t req_id = to_int(field(1));
      // Each scripted update goes out at once under this request's id; no end message follows.
      for (const auto& pnl : script.pnl_updates) send(pnl_fields(req_id, pnl));
      break;
    }
    case 3: {
      // With acknowledgements off, a placed order is recorded and nothing more.
      if (!script.acknowledge_orders) break;
      std::int32_t client_id = 0;
      {
        std::lock_guard lock(gateway.mutex);
        // The client id comes from this connection's startApi request; the loop keeps the last one
        // found, 0 if none.
        for (const auto& r : gateway.requests) {
          if (r.connection == index && r.msg_id() == 71 && r.fields.size() > 2) client_id = to_int(r.fields[2]);
        }
      }
      tws::OpenOrder open = order_from_place(fields, client_id);
      tws::OrderStatus status;
      status.order_id = open.order.order_id;
      status.status = "Submitted";
      status.remaining = open.order.total_quantity;
      status.perm_id = open.order.perm_id;
      status.client_id = client_id;
      {
        std::lock_guard lock(gateway.mutex);
        // Kept in the script so that later open-order requests list it and a cancel can find it.
        gateway.script.open_orders.push_back(ScriptedOrder{open, status});
      }
      send(open_order_fields(open, sv));
      send(order_status_fields(status));
      break;
    }
    case 4: {
      std::int32_t order_id = to_int(field(2));
      std::optional<ScriptedOrder> found;
      {
        std::lock_guard lock(gateway.mutex);
        auto& orders = gateway.script.open_orders;
        // Found orders are removed under the lock, so a second cancel of the same id gets error
        // 10147.
        auto it = std::find_if(orders.begin(), orders.end(),
                               [&](const ScriptedOrder& o) { return o.open.order.order_id == order_id; });
        if (it != orders.end()) {
          found = *it;
          orders.erase(it);
        }
      }
      if (!found) {
        send(error_fields(order_id, 10147,
                          fmt::format("OrderId {} that needs to be cancelled is not found.", order_id), sv));
        break;
      }
      // Starts from the order's scripted status, or a default one when it had none, and sends
      // PendingCancel, error 202 and Cancelled in that order.
      tws::OrderStatus status = found->status.value_or(tws::OrderStatus{});
      status.order_id = order_id;
      status.status = "PendingCancel";
      send(order_status_fields(status));
      send(error_fields(order_id, 202, "Order Canceled - reason:", sv));
      status.status = "Cancelled";
      send(order_status_fields(status));
      break;
    }
    default: break;  // cancels and anything else: recorded only
  }
}

FakeGateway::FakeGateway(GatewayScript script, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  // Listens on loopback only; port 0 lets the system choose, which port() then reports.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Accepting is armed before the thread starts, so run() finds work and does not return at once.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeGateway::~FakeGateway() {
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& session : impl->sessions) session->close_now();
  });
  impl_->io.stop();
  // Joining makes sure no handler still runs when sessions is cleared below.
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->sessions.clear();
}

// Reads the bound port from the acceptor, so it is right for port 0 too.
std::uint16_t FakeGateway::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string FakeGateway::address() const { return fmt::format("127.0.0.1:{}", port()); }

void FakeGateway::update_script(const std::function<void(GatewayScript&)>& change) {
  // The callback runs under the gateway mutex, so it must not call back into the gateway; changes
  // reach each request handled afterwards.
  std::lock_guard lock(impl_->mutex);
  change(impl_->script);
}

std::vector<GatewayRequest> FakeGateway::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so the caller can read it while connections keep adding.
  return impl_->requests;
}

std::vector<GatewayRequest> FakeGateway::requests(std::int32_t msg_id) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<GatewayRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.msg_id() == msg_id) out.push_back(r);
  }
  return out;
}

bool FakeGateway::wait_for_requests(std::int32_t msg_id, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // True once at least `count` requests with this id are recorded, false on timeout.
  return impl_->changed.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                                  [&](const GatewayRequest& r) { return r.msg_id() == msg_id; })) >=
           count;
  });
}

std::string FakeGateway::received_bytes(std::size_t connection) const {
  std::lock_guard lock(impl_->mutex);
  // Connections are numbered from 1; 0 or a number past the last gives an empty string.
  if (connection == 0 || connection > impl_->received.size()) return {};
  return impl_->received[connection - 1];
}

std::size_t FakeGateway::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  // Counts accepted connections, including those that never sent startApi.
  return impl_->received.size();
}

bool FakeGateway::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Counts connections past startApi, not merely accepted ones.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->started >= count; });
}

void FakeGateway::push_open_order(const tws::OpenOrder& order) {
  // The order is captured by value, since the build runs later on the socket thread.
  impl_->broadcast_by_version([order](std::int32_t sv) { return open_order_fields(order, sv); });
}

void FakeGateway::push_order_status(const tws::OrderStatus& status) { impl_->broadcast(order_status_fields(status)); }

void FakeGateway::push_execution(const tws::Execution& execution) {
  impl_->broadcast_by_version([execution](std::int32_t sv) { return execution_fields(execution, sv); });
}

void FakeGateway::push_commission(const tws::CommissionReport& report) { impl_->broadcast(commission_fields(report)); }

void FakeGateway::push_error(std::int32_t id, std::int32_t code, const std::string& text) {
  impl_->broadcast_by_version([=](std::int32_t sv) { return error_fields(id, code, text, sv); });
}

void FakeGateway::push_pnl(const tws::Pnl& pnl) {
  // Uses the id of the latest P&L request, -1 if none has arrived yet, read at the time of the
  // push.
  std::int32_t req_id = 0;
  {
    std::lock_guard lock(impl_->mutex);
    req_id = impl_->last_pnl_req_id;
  }
  impl_->broadcast(pnl_fields(req_id, pnl));
}

void FakeGateway::push_fields(const std::vector<std::string>& fields) { impl_->broadcast(fields); }

void FakeGateway::push_raw(const std::string& bytes) {
  // The bytes go out as given, with no framing, and only to started connections.
  asio::post(impl_->io, [impl = impl_.get(), bytes] {
    for (auto& session : impl->sessions) {
      if (session->started) session->write(bytes);
    }
  });
}

void FakeGateway::close_connections() {
  // Every connection, started or not, closes once its queued writes are flushed.
  asio::post(impl_->io, [impl = impl_.get()] {
    for (auto& session : impl->sessions) session->close_after_writes();
  });
}

}  // namespace vexmoril::testing
