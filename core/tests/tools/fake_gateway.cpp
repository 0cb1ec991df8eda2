// fake_gateway: a stand-in TWS / IB Gateway for end-to-end runs and
// benchmarks. It serves a sample paper account on 127.0.0.1 until it gets
// SIGINT or SIGTERM.
//
// Usage: fake_gateway [--port N] [--server-version N] [--scenario FILE]
//   --port N            port to listen on, 0 (the default) for an ephemeral one
//   --server-version N  server version to answer the handshake with (default
//                       178; 157..178 are served, others are refused by clients)
//   --scenario FILE     JSON file replacing parts of the sample account
//
// Once listening it prints one line to standard output and flushes it:
//   listening on 127.0.0.1:PORT
//
// The sample account: managed accounts "DU1234567", next valid order id 1000;
// a position of 100 AAPL (contract 265598) at 150.25; an open order 999 to
// BUY 10 AAPL LMT 140 DAY, status Submitted; summary values for
// AccountType, NetLiquidation, TotalCashValue, SettledCash, BuyingPower,
// EquityWithLoanValue, InitMarginReq, MaintMarginReq, AvailableFunds,
// ExcessLiquidity, UnrealizedPnL and RealizedPnL; symbol samples for "AAPL";
// contract details for AAPL; one pnl update after each reqPnL. Orders placed
// are acknowledged (openOrder and orderStatus "Submitted") and cancellable.
//
// Scenario file: a JSON object; every key is optional and replaces that part
// of the sample account:
//   "server_version": 178,  "managed_accounts": "DU1234567",  "next_valid_id": 1000,
//   "summary":   [{"account", "tag", "value", "currency"}],
//   "positions": [{"account", "con_id", "symbol", "sec_type", "exchange", "currency",
//                  "position", "avg_cost"}],
//   "open_orders": [{"order_id", "symbol", "action", "quantity", "order_type",
//                    "limit_price", "tif", "account", "status",
//                    "filled", "remaining", "avg_fill_price"}],
//   "symbol_samples":   {"PATTERN": [{"con_id", "symbol", "sec_type", "primary_exchange",
//                                     "currency", "description"}]},
//   "contract_details": {"SYMBOL": [{"con_id", "long_name", "currency", "min_tick",
//                                    "multiplier", "trading_hours": "a;b"}]},
//   "pnl": [{"daily", "unrealized", "realized"}]   (null or absent: unset),
//   "reject_handshake": false,
//   "connect_error": {"code": 326, "text": "..."}
// Order statuses ("status" with "filled", "remaining", "avg_fill_price") are
// sent after their open order when "status" is present.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_gateway.h"

namespace {

using vexmoril::testing::FakeGateway;
using vexmoril::testing::GatewayError;
using vexmoril::testing::GatewayScript;
using vexmoril::testing::ScriptedOrder;
namespace tws = vexmoril::ibkr::tws;
using nlohmann::json;

std::atomic<bool> stop_requested{false};

extern "C" void on_signal(int) { stop_requested = true; }

tws::ContractDetails sample_details(const std::string& symbol, std::int32_t con_id, const std::string& long_name) {
  tws::ContractDetails d;
  d.contract = tws::stock_contract(symbol);
  d.contract.con_id = con_id;
  d.contract.primary_exchange = "NASDAQ";
  d.long_name = long_name;
  d.min_tick = 0.01;
  d.time_zone_id = "US/Eastern";
  d.trading_hours = {"20240115:0400-20240115:2000", "20240116:0400-20240116:2000"};
  d.liquid_hours = "20240115:0930-20240115:1600;20240116:0930-20240116:1600";
  d.stock_type = "COMMON";
  return d;
}

GatewayScript sample_account() {
  GatewayScript s;
  s.managed_accounts = "DU1234567";
  s.next_valid_id = 1000;
  const char* account = "DU1234567";
  s.summary = {{account, "AccountType", "INDIVIDUAL", ""},     {account, "NetLiquidation", "100000.00", "USD"},
               {account, "TotalCashValue", "84975.00", "USD"}, {account, "SettledCash", "84975.00", "USD"},
               {account, "BuyingPower", "400000.00", "USD"},   {account, "EquityWithLoanValue", "100000.00", "USD"},
               {account, "InitMarginReq", "3756.25", "USD"},   {account, "MaintMarginReq", "3756.25", "USD"},
               {account, "AvailableFunds", "96243.75", "USD"}, {account, "ExcessLiquidity", "96243.75", "USD"},
               {account, "UnrealizedPnL", "250.00", "USD"},    {account, "RealizedPnL", "0.00", "USD"}};
  tws::PositionRow position;
  position.account = account;
  position.contract = tws::stock_contract("AAPL");
  position.contract.con_id = 265598;
  position.contract.exchange = "NASDAQ";
  position.position = 100;
  position.avg_cost = 150.25;
  s.positions = {position};

  ScriptedOrder order;
  order.open.contract = tws::stock_contract("AAPL");
  order.open.contract.con_id = 265598;
  order.open.order.order_id = 999;
  order.open.order.client_id = 2001;
  order.open.order.perm_id = 1870000999;
  order.open.order.action = "BUY";
  order.open.order.total_quantity = 10;
  order.open.order.order_type = "LMT";
  order.open.order.lmt_price = 140;
  order.open.order.tif = "DAY";
  order.open.order.account = account;
  order.open.state.status = "Submitted";
  tws::OrderStatus status;
  status.order_id = 999;
  status.status = "Submitted";
  status.remaining = 10;
  status.perm_id = 1870000999;
  status.client_id = 2001;
  order.status = status;
  s.open_orders = {order};

  tws::ContractDescription apple;
  apple.contract.con_id = 265598;
  apple.contract.symbol = "AAPL";
  apple.contract.sec_type = "STK";
  apple.contract.primary_exchange = "NASDAQ";
  apple.contract.currency = "USD";
  apple.contract.description = "APPLE INC";
  apple.derivative_sec_types = {"OPT", "WAR", "CFD"};
  s.symbol_samples["AAPL"] = {apple};
  s.contract_details["AAPL"] = {sample_details("AAPL", 265598, "APPLE INC")};
  s.pnl_updates = {tws::Pnl{125.5, 250.0, 0.0}};
  return s;
}

std::optional<double> optional_number(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return it->get<double>();
}

void apply_scenario(const json& j, GatewayScript& s) {
  if (!j.is_object()) throw std::runtime_error("the scenario must be a JSON object");
  if (j.contains("server_version")) s.server_version = j.at("server_version").get<std::int32_t>();
  if (j.contains("managed_accounts")) s.managed_accounts = j.at("managed_accounts").get<std::string>();
  if (j.contains("next_valid_id")) s.next_valid_id = j.at("next_valid_id").get<std::int32_t>();
  if (j.contains("summary")) {
    s.summary.clear();
    for (const auto& row : j.at("summary")) {
      s.summary.push_back({row.value("account", ""), row.value("tag", ""), row.value("value", ""),
                           row.value("currency", "")});
    }
  }
  if (j.contains("positions")) {
    s.positions.clear();
    for (const auto& p : j.at("positions")) {
      tws::PositionRow row;
      row.account = p.value("account", "");
      row.contract = tws::stock_contract(p.value("symbol", ""));
      row.contract.con_id = p.value("con_id", 0);
      row.contract.sec_type = p.value("sec_type", "STK");
      row.contract.exchange = p.value("exchange", "NASDAQ");
      row.contract.currency = p.value("currency", "USD");
      row.position = p.value("position", 0.0);
      row.avg_cost = p.value("avg_cost", 0.0);
      s.positions.push_back(row);
    }
  }
  if (j.contains("open_orders")) {
    s.open_orders.clear();
    for (const auto& o : j.at("open_orders")) {
      ScriptedOrder order;
      order.open.contract = tws::stock_contract(o.value("symbol", ""));
      order.open.order.order_id = o.value("order_id", 0);
      order.open.order.action = o.value("action", "BUY");
      order.open.order.total_quantity = o.value("quantity", 0.0);
      order.open.order.order_type = o.value("order_type", "MKT");
      order.open.order.lmt_price = optional_number(o, "limit_price");
      order.open.order.tif = o.value("tif", "DAY");
      order.open.order.account = o.value("account", "");
      order.open.state.status = o.value("status", "Submitted");
      if (o.contains("status")) {
        tws::OrderStatus status;
        status.order_id = order.open.order.order_id;
        status.status = order.open.state.status;
        status.filled = o.value("filled", 0.0);
        status.remaining = o.value("remaining", order.open.order.total_quantity);
        status.avg_fill_price = o.value("avg_fill_price", 0.0);
        order.status = status;
      }
      s.open_orders.push_back(order);
    }
  }
  if (j.contains("symbol_samples")) {
    s.symbol_samples.clear();
    for (const auto& [pattern, list] : j.at("symbol_samples").items()) {
      auto& out = s.symbol_samples[pattern];
      for (const auto& d : list) {
        tws::ContractDescription description;
        description.contract.con_id = d.value("con_id", 0);
        description.contract.symbol = d.value("symbol", "");
        description.contract.sec_type = d.value("sec_type", "STK");
        description.contract.primary_exchange = d.value("primary_exchange", "");
        description.contract.currency = d.value("currency", "USD");
        description.contract.description = d.value("description", "");
        out.push_back(description);
      }
    }
  }
  if (j.contains("contract_details")) {
    s.contract_details.clear();
    for (const auto& [symbol, list] : j.at("contract_details").items()) {
      auto& out = s.contract_details[symbol];
      for (const auto& d : list) {
        tws::ContractDetails details = sample_details(symbol, d.value("con_id", 0), d.value("long_name", ""));
        details.contract.currency = d.value("currency", "USD");
        details.contract.multiplier = d.value("multiplier", "");
        details.min_tick = d.value("min_tick", 0.01);
        details.trading_hours.clear();
        std::string hours = d.value("trading_hours", "");
        for (std::size_t start = 0; !hours.empty();) {
          std::size_t cut = hours.find(';', start);
          details.trading_hours.push_back(hours.substr(start, cut - start));
          if (cut == std::string::npos) break;
          start = cut + 1;
        }
        out.push_back(details);
      }
    }
  }
  if (j.contains("pnl")) {
    s.pnl_updates.clear();
    for (const auto& p : j.at("pnl")) {
      s.pnl_updates.push_back(
          tws::Pnl{optional_number(p, "daily"), optional_number(p, "unrealized"), optional_number(p, "realized")});
    }
  }
  if (j.contains("reject_handshake")) s.reject_handshake = j.at("reject_handshake").get<bool>();
  if (j.contains("connect_error")) {
    const auto& e = j.at("connect_error");
    s.connect_error = GatewayError{e.value("code", 326), e.value("text", "")};
  }
}

int usage(const char* message) {
  std::cerr << "fake_gateway: " << message << "\n"
            << "usage: fake_gateway [--port N] [--server-version N] [--scenario FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  GatewayScript script = sample_account();
  unsigned long port = 0;
  std::optional<std::int32_t> server_version;
  std::string scenario_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    try {
      if (arg == "--port") {
        const char* v = value();
        if (!v) return usage("--port needs a value");
        port = std::stoul(v);
        if (port > 65535) return usage("--port must be 0..65535");
      } else if (arg == "--server-version") {
        const char* v = value();
        if (!v) return usage("--server-version needs a value");
        server_version = std::stoi(v);
      } else if (arg == "--scenario") {
        const char* v = value();
        if (!v) return usage("--scenario needs a file");
        scenario_path = v;
      } else if (arg == "--help" || arg == "-h") {
        usage("serves a sample paper account");
        return 0;
      } else {
        return usage(("unknown option " + arg).c_str());
      }
    } catch (const std::exception&) {
      return usage(("bad value for " + arg).c_str());
    }
  }

  if (!scenario_path.empty()) {
    std::ifstream in(scenario_path);
    if (!in) {
      std::cerr << "fake_gateway: cannot read " << scenario_path << "\n";
      return 2;
    }
    try {
      apply_scenario(json::parse(in), script);
    } catch (const std::exception& e) {
      std::cerr << "fake_gateway: bad scenario " << scenario_path << ": " << e.what() << "\n";
      return 2;
    }
  }
  if (server_version) script.server_version = *server_version;

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    FakeGateway gateway(script, static_cast<std::uint16_t>(port));
    std::cout << "listening on " << gateway.address() << std::endl;
    while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } catch (const std::exception& e) {
    std::cerr << "fake_gateway: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
