#!/usr/bin/env bash
# Prints the scenario the demo and the benchmark serve with the fake DXtrade
# platform (format at the top of core/tests/tools/fake_platform.cpp): the
# built-in sample's login and order history, and a stream that sends a paper
# account 1001 (current) and a live account 1002, metrics, two positions, two
# working orders, a default STOCK route already in the user settings, and
# then a ping every INTERVAL_MS (200 by default) for a minute. A live platform
# never goes quiet (quotes, heartbeats), and the client's stream reads are
# timed for that.
#
# Usage: scripts/demo-platform-scenario.sh [INTERVAL_MS]
set -euo pipefail

interval_ms="${1:-200}"
if ! [[ "$interval_ms" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [INTERVAL_MS]" >&2
  exit 2
fi
pings=""
for _ in $(seq 1 $((60000 / interval_ms))); do pings+=",{\"ping\": true, \"delay_ms\": $interval_ms}"; done

cat <<JSON
{
  "sample": true,
  "streams": [{
    "tracking_id": "5f0c2a7e-1b3d-4c8e-9a6f-0d2e4b6c8a10",
    "actions": [
      {"frame": {"type": "ACCOUNTS", "accountId": 1001, "body": {
        "currentAccount": {"id": 1001, "accountCode": "DEMO-PAPER", "paperMoney": true,
                           "cashType": "MARGIN", "tradeAssetTypes": ["STOCK"], "currency": "USD"},
        "availableAccounts": [
          {"id": 1001, "accountCode": "DEMO-PAPER", "paperMoney": true, "cashType": "MARGIN",
           "tradeAssetTypes": ["STOCK"], "currency": "USD"},
          {"id": 1002, "accountCode": "DEMO-LIVE", "paperMoney": false, "cashType": "CASH",
           "tradeAssetTypes": ["STOCK"], "currency": "USD"}]}}},
      {"frame": {"type": "ACCOUNT_METRICS", "accountId": 1001, "body": {"allMetrics": {
        "availableFunds": 48250.75, "openPl": 312.4, "equity": 100312.4, "initialMargin": 26030.0,
        "maintenanceMargin": 13015.0, "netLiquidation": 100312.4, "cashWithoutLoan": 74282.4,
        "stockBuyingPower": 96501.5, "settledFunds": 74282.4, "dayClosedPl": 0.0,
        "dayNetPl": 312.4, "dayOpenPl": 312.4}}}},
      {"frame": {"type": "POSITIONS", "accountId": 1001, "body": [
        {"uid": "pos-1", "accountId": "1001",
         "positionKey": {"instrumentId": "AAPL", "positionCode": "AAPL-1001"},
         "quantity": 100.0, "cost": 18950.0, "costBasis": 189.5, "openCost": 18950.0,
         "marginRate": 0.25, "time": 1765800000000, "modifiedTime": 1765800000000, "symbol": "AAPL"},
        {"uid": "pos-2", "accountId": "1001",
         "positionKey": {"instrumentId": "MSFT", "positionCode": "MSFT-1001"},
         "quantity": -20.0, "cost": -8420.0, "costBasis": 421.0, "openCost": -8420.0,
         "marginRate": 0.3, "time": 1765803600000, "modifiedTime": 1765803600000, "symbol": "MSFT"}]}},
      {"frame": {"type": "ORDERS", "accountId": 1001, "body": [
        {"orderId": "5001", "orderCode": "DX-5001", "version": 1, "type": "LIMIT",
         "instrument": "AAPL", "status": "WORKING", "finalStatus": false, "side": "BUY",
         "tif": "DAY", "orderChainId": "5001", "quantity": 50.0, "limitPrice": 185.25,
         "filledQuantity": 0.0, "remainingQuantity": 50.0, "legCount": 1,
         "legs": [{"instrument": "AAPL", "positionEffect": "OPENING", "price": 185.25,
                   "legRatio": 1.0, "quantity": 50.0, "filledQuantity": 0.0,
                   "remainingQuantity": 50.0}],
         "createdTime": 1765807200000, "modifiedTime": 1765807200000},
        {"orderId": "5002", "orderCode": "DX-5002", "version": 2, "type": "STOP",
         "instrument": "MSFT", "status": "WORKING", "finalStatus": false, "side": "BUY",
         "tif": "GTC", "orderChainId": "5002", "quantity": 20.0, "limitPrice": 440.0,
         "filledQuantity": 0.0, "remainingQuantity": 20.0, "legCount": 1,
         "legs": [{"instrument": "MSFT", "positionEffect": "CLOSING", "price": 440.0,
                   "legRatio": 1.0, "quantity": 20.0, "filledQuantity": 0.0,
                   "remainingQuantity": 20.0}],
         "createdTime": 1765810800000, "modifiedTime": 1765810800000}]}},
      {"frame": {"type": "KEVR_DEFAULT_BROKERAGE_ROUTING", "accountId": null,
                 "body": {"defaultRoutes": {"1001": {"STOCK": "SMART"}}}}},
      {"frame": {"type": "USER_SETTINGS", "accountId": null,
                 "body": {"settings": {"DEFAULT_ORDER_ROUTE_1001 STOCK": "SMART"}}}}
      $pings
    ]
  }]
}
JSON
