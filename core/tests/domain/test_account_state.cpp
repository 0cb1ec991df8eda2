/*
 * These tests feed events into an AccountState through apply_event and check its public fields, a
 * few query functions and the "[state]" lines written to stderr. The helpers in the anonymous
 * namespace build accounts, positions, orders, metrics and instruments with only the fields a case
 * needs. The cases cover buffering of lists until their account becomes current, per-account
 * metrics caching, switching, symbol-keyed instrument upserts and lookups, quote merging, short
 * locate upserts and routes. Several cases check the state against a plain reference model driven
 * by seeded generators, so any failure repeats exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "debug_on.h"
#include "domain/account_state.h"
#include "domain/debug.h"
#include "scoped_env.h"

namespace test_account_state {

using namespace vexmoril;

namespace {

// Leaves every other field at its default; paper stays absent unless given.
Account account(std::string id, std::optional<bool> paper = std::nullopt) {
  Account a;
  a.id = std::move(id);
  a.paper = paper;
  return a;
}

// A position gets a key only when an instrument id is given. Without a key the state has nothing
// to look the symbol up by.
Position position(std::string uid, std::optional<std::string> instrument_id = std::nullopt) {
  Position p;
  p.uid = std::move(uid);
  if (instrument_id) p.positionKey = PositionKey{instrument_id, std::nullopt};
  return p;
}

Order order(std::string id) {
  Order o;
  o.orderId = std::move(id);
  return o;
}

AccountMetrics metrics(double equity) {
  AccountMetrics m;
  m.equity = equity;
  return m;
}

Instrument instrument(std::optional<std::string> id, std::optional<std::string> symbol) {
  Instrument i;
  i.id = std::move(id);
  i.symbol = std::move(symbol);
  return i;
}

// Every id becomes an available account, and current is a separate Account record with the same
// id. A case can therefore rename the current record without touching the available list.
event::Accounts accounts(std::vector<std::string> ids, std::optional<std::string> current) {
  event::Accounts e;
  for (auto& id : ids) e.available.push_back(account(id));
  if (current) e.current = account(*current);
  return e;
}

// Capture starts before the event and ends after it, so the returned text holds exactly the lines
// that one event printed.
std::string apply_capturing(AccountState& state, BrokerEvent event) {
  ::testing::internal::CaptureStderr();
  apply_event(state, std::move(event));
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace

// With no current account, matches_current_account accepts any id.
TEST(AccountStateTest, NewStoreIsEmptyAndDisconnected) {
  AccountState state;
  EXPECT_EQ(state.status, "Disconnected");
  EXPECT_FALSE(state.current_account);
  EXPECT_FALSE(current_account_id(state));
  EXPECT_FALSE(user_has_stock_route(state));
  EXPECT_TRUE(matches_current_account(state, "anything"));
}

TEST(AccountStateTest, BufferedPositionsInstallWhenTheirAccountBecomesCurrent) {
  // The exact log lines compared below only appear with the debug switch on, so the case stops
  // here if the switch is off.
  ASSERT_TRUE(vexmoril::testing::kDebugOn && debug_enabled());
  AccountState state;
  apply_event(state, event::Instruments{{instrument("42", "AAPL")}});
  // No Accounts event has arrived yet, so there is no current account. The position and order
  // lists are held per account id instead of being installed.
  apply_event(state, event::Positions{"A", {position("p1", "42"), position("p2", "99")}});
  apply_event(state, event::Orders{"A", {order("o1")}});
  apply_event(state, event::Orders{"B", {order("o2")}});
  EXPECT_TRUE(state.positions.empty());
  EXPECT_EQ(state.buffered_positions.count("A"), 1u);

  // Making A current installs A's two positions and one order and discards B's order. p1 takes the
  // symbol AAPL from instrument 42. No instrument has id 99, so p2's symbol stays absent.
  const std::string lines = apply_capturing(state, accounts({"A", "B"}, "A"));
  EXPECT_EQ(lines,
            "[state] ACCOUNTS: old_current=None new_current=Some(\"A\") available=2\n"
            "[state] Account changed \u2014 metrics_cached=false\n"
            "[state] Applying 2 buffered positions for account A\n"
            "[state] Applying 1 buffered orders for account A\n");
  ASSERT_EQ(state.positions.size(), 2u);
  EXPECT_EQ(state.positions[0].symbol, "AAPL");
  EXPECT_FALSE(state.positions[1].symbol);
  ASSERT_EQ(state.orders.size(), 1u);
  EXPECT_EQ(state.orders[0].orderId, "o1");
  EXPECT_TRUE(state.buffered_positions.empty());
  EXPECT_TRUE(state.buffered_orders.empty());
}

// Lists buffered for A are dropped once B becomes current, not kept for later.
TEST(AccountStateTest, BufferedListsOfAnotherAccountAreDiscarded) {
  AccountState state;
  apply_event(state, event::Positions{"A", {position("p1")}});
  apply_event(state, event::Orders{"A", {order("o1")}});
  apply_event(state, accounts({"A", "B"}, "B"));
  EXPECT_TRUE(state.positions.empty());
  EXPECT_TRUE(state.orders.empty());
  EXPECT_TRUE(state.buffered_positions.empty());
  EXPECT_TRUE(state.buffered_orders.empty());
  // With a current account known, lists for other accounts are dropped, not buffered.
  apply_event(state, event::Positions{"A", {position("p2")}});
  apply_event(state, event::Orders{"A", {order("o2")}});
  EXPECT_TRUE(state.positions.empty());
  EXPECT_TRUE(state.orders.empty());
  EXPECT_TRUE(state.buffered_positions.empty());
  EXPECT_TRUE(state.buffered_orders.empty());
  // An empty id always concerns the current account.
  apply_event(state, event::Positions{"", {position("p3")}});
  apply_event(state, event::Orders{"", {order("o3")}});
  EXPECT_EQ(state.positions.size(), 1u);
  EXPECT_EQ(state.orders.size(), 1u);
}

// An Accounts event naming the same current id keeps the metrics, positions and orders. It still
// takes the new available list and the new current record.
TEST(AccountStateTest, AccountsEventWithSameCurrentKeepsSnapshotButReplacesRecords) {
  AccountState state;
  apply_event(state, accounts({"A"}, "A"));
  apply_event(state, event::AccountMetrics{metrics(10), "A"});
  apply_event(state, event::Positions{"A", {position("p")}});
  apply_event(state, event::Orders{"A", {order("o")}});

  event::Accounts again = accounts({"A", "C"}, "A");
  again.current->name = "renamed";
  apply_event(state, std::move(again));
  EXPECT_TRUE(state.metrics);
  EXPECT_EQ(state.positions.size(), 1u);
  EXPECT_EQ(state.orders.size(), 1u);
  EXPECT_EQ(state.accounts.size(), 2u);
  EXPECT_EQ(state.current_account->name, "renamed");

  // Losing the current account clears the snapshot.
  apply_event(state, accounts({"A"}, std::nullopt));
  EXPECT_FALSE(state.current_account);
  EXPECT_FALSE(state.metrics);
  EXPECT_TRUE(state.positions.empty());
  EXPECT_TRUE(state.orders.empty());
}

// Metrics for B arrive while A is current, so they are only cached. Switching to B through an
// Accounts event then applies them and logs metrics_cached=true.
TEST(AccountStateTest, AccountChangeTakesMetricsFromCache) {
  AccountState state;
  apply_event(state, accounts({"A", "B"}, "A"));
  apply_event(state, event::AccountMetrics{metrics(5), "B"});
  EXPECT_FALSE(state.metrics);  // cached, not applied
  const std::string lines = apply_capturing(state, accounts({"A", "B"}, "B"));
  EXPECT_NE(lines.find("[state] Account changed \u2014 metrics_cached=true\n"), std::string::npos);
  ASSERT_TRUE(state.metrics);
  EXPECT_EQ(state.metrics->equity, 5.0);
}

TEST(AccountStateTest, MetricsCachingAndApplying) {
  AccountState state;
  // No current account: cached under its id and applied.
  apply_event(state, event::AccountMetrics{metrics(1), "X"});
  // The id is non-empty, so the metrics go into the cache, and with no current account they are
  // applied as well.
  EXPECT_EQ(state.metrics_cache.count("X"), 1u);
  EXPECT_EQ(state.metrics->equity, 1.0);

  apply_event(state, accounts({"A", "X"}, "A"));
  // Empty id: applied to the current account, not cached.
  const std::string lines = apply_capturing(state, event::AccountMetrics{metrics(2), ""});
  EXPECT_EQ(lines,
            "[state] ACCOUNT_METRICS accountId=\"\" current=Some(\"A\") matches=true\n"
            "[state] Metrics values: equity=Some(2.0) bp=None openPl=None dayRpl=None\n");
  EXPECT_EQ(state.metrics->equity, 2.0);
  // Metrics sent with an empty id are never stored in the cache.
  EXPECT_EQ(state.metrics_cache.count(""), 0u);
  // Another account: cached, not applied.
  apply_event(state, event::AccountMetrics{metrics(3), "X"});
  EXPECT_EQ(state.metrics->equity, 2.0);
  EXPECT_EQ(state.metrics_cache.at("X").equity, 3.0);
}

// Each switch logs the old and new account before acting on it.
TEST(AccountStateTest, SwitchRules) {
  AccountState state;
  apply_event(state, accounts({"A", "B"}, "A"));
  apply_event(state, event::Positions{"A", {position("p")}});
  apply_event(state, event::Orders{"A", {order("o")}});
  apply_event(state, event::AccountMetrics{metrics(1), "A"});

  // Unknown target changes nothing.
  std::string lines = apply_capturing(state, event::AccountSwitched{"Z"});
  EXPECT_EQ(lines,
            "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=Z\n"
            "[state] ACCOUNT_SWITCHED: account Z not found in accounts list\n");
  EXPECT_EQ(*current_account_id(state), "A");
  EXPECT_TRUE(state.metrics);

  // Same account keeps positions and orders; metrics come from the cache.
  lines = apply_capturing(state, event::AccountSwitched{"A"});
  EXPECT_NE(lines.find("[state] Switched to account A, same=true, metrics_cached=true\n"),
            std::string::npos);
  // Both lists survive because the target is already current.
  EXPECT_EQ(state.positions.size(), 1u);
  EXPECT_EQ(state.orders.size(), 1u);

  // Another account clears the snapshot; no cached metrics leaves none.
  lines = apply_capturing(state, event::AccountSwitched{"B"});
  EXPECT_NE(lines.find("[state] Switched to account B, same=false, metrics_cached=false\n"),
            std::string::npos);
  EXPECT_EQ(*current_account_id(state), "B");
  EXPECT_FALSE(state.metrics);
  EXPECT_TRUE(state.positions.empty());
  EXPECT_TRUE(state.orders.empty());
}

// Metrics sent with an empty id were never cached. The same-account switch therefore finds nothing
// in the cache and leaves no metrics.
TEST(AccountStateTest, SameAccountSwitchWithoutCacheDropsMetrics) {
  AccountState state;
  apply_event(state, accounts({"A"}, "A"));
  apply_event(state, event::AccountMetrics{metrics(1), ""});  // applied, not cached
  apply_event(state, event::AccountSwitched{"A"});
  EXPECT_FALSE(state.metrics);
}

// An instrument replaces the stored one with an equal symbol in place, or else is appended. Trace:
// after the first list the store is [1 AAPL, 2 none]. Then 3 replaces 2 at index 1, 4 replaces 1
// at index 0, and 5 MSFT is appended, giving [4, 3, 5].
TEST(AccountStateTest, InstrumentsUpsertBySymbol) {
  AccountState state;
  apply_event(state, event::Instruments{{instrument("1", "AAPL"), instrument("2", std::nullopt)}});
  apply_event(state, event::Instruments{{instrument("3", std::nullopt), instrument("4", "AAPL"),
                                         instrument("5", "MSFT")}});
  ASSERT_EQ(state.instruments.size(), 3u);
  EXPECT_EQ(state.instruments[0].id, "4");
  EXPECT_EQ(state.instruments[1].id, "3");  // two absent symbols count as equal
  EXPECT_EQ(state.instruments[2].id, "5");
}

TEST(AccountStateTest, LongListsKeepTheFirstMatchRules) {
  // Hundreds of instruments with repeated, empty, absent and long ids and
  // symbols, against the rules applied one entry at a time.
  std::mt19937 rng(2024);
  // Draws n from 0 to range+1. n equal to range gives an absent value, range+1 gives an empty
  // string, and anything else gives lead followed by n. Empty and absent are thus separate values
  // that both occur.
  const auto text = [&](const char* lead, int range) -> std::optional<std::string> {
    const int n = static_cast<int>(rng() % static_cast<unsigned>(range + 2));
    if (n == range) return std::nullopt;
    if (n == range + 1) return std::string();
    return lead + std::to_string(n);
  };
  std::vector<Instrument> expected;
  AccountState state;
  for (int round = 0; round < 4; ++round) {
    std::vector<Instrument> list;
    for (int i = 0; i < 400; ++i) {
      Instrument next = instrument(text(i % 2 ? "id-" : "a-much-longer-instrument-id-", 300),
                                   text(i % 3 ? "S" : "SYMBOL-WITH-A-LONG-NAME-", 500));
      // Tags each entry with its round and position, so a replaced entry differs from its
      // replacement. For example, round 2 entry 5 gets 2005.
      next.precision = round * 1000 + i;
      list.push_back(next);
      // The reference model replaces the first stored entry with an equal symbol, or appends the
      // new one, so stored order is first-insert order.
      auto same = std::find_if(expected.begin(), expected.end(), [&](const Instrument& stored) {
        return stored.symbol == next.symbol;
      });
      if (same != expected.end()) *same = next;
      else expected.push_back(next);
    }
    apply_event(state, event::Instruments{std::move(list)});
  }
  ASSERT_EQ(state.instruments, expected);

  apply_event(state, accounts({"A"}, "A"));
  std::vector<Position> positions;
  for (int i = 0; i < 500; ++i) {
    Position p = position("p" + std::to_string(i),
                          text(i % 2 ? "id-" : "a-much-longer-instrument-id-", 300));
    // Every seventh position already has a symbol. The lookup must leave it untouched.
    if (i % 7 == 0) p.symbol = "KEPT";
    positions.push_back(p);
  }
  apply_event(state, event::Positions{"A", positions});
  // Reference lookup: the first stored instrument whose id equals the position's instrument id
  // gives the symbol. Ids can repeat across stored instruments because only symbols are unique, so
  // taking the first match matters.
  for (Position& p : positions) {
    if (p.symbol || !p.positionKey || !p.positionKey->instrumentId) continue;
    for (const Instrument& i : expected) {
      if (i.id == p.positionKey->instrumentId) {
        p.symbol = i.symbol;
        break;
      }
    }
  }
  EXPECT_EQ(state.positions, positions);
}

// Instrument lists and position lists in turn, where re-sent instruments
// change their ids, against the rules applied to a plain list; a copy of the
// state goes on by the same rules as the state it was copied from.
TEST(AccountStateTest, LookUpsFollowTheInstrumentsFromEventToEvent) {
  // Only 12 ids and 15 symbols are possible, so symbols are re-sent often, usually under a
  // different id.
  std::mt19937 rng(77);
  const auto pick = [&](const char* lead, int range) -> std::optional<std::string> {
    const int n = static_cast<int>(rng() % static_cast<unsigned>(range + 1));
    if (n == range) return std::nullopt;
    return lead + std::to_string(n);
  };
  std::vector<Instrument> expected;
  AccountState state;
  apply_event(state, accounts({"A"}, "A"));
  std::optional<AccountState> copy;
  for (int round = 0; round < 30; ++round) {
    std::vector<Instrument> list;
    // Lists grow from 1 to 7 entries and then start over.
    for (int i = 0; i < 1 + round % 7; ++i) {
      Instrument next = instrument(pick("id", 12), pick("S", 15));
      next.precision = round * 100 + i;
      list.push_back(next);
      auto same = std::find_if(expected.begin(), expected.end(), [&](const Instrument& stored) {
        return stored.symbol == next.symbol;
      });
      if (same != expected.end()) *same = next;
      else expected.push_back(next);
    }
    apply_event(state, event::Instruments{list});
    if (copy) apply_event(*copy, event::Instruments{list});
    ASSERT_EQ(state.instruments, expected) << "round " << round;

    std::vector<Position> positions;
    // pick can return an absent id, which leaves that position without a key and therefore without
    // a symbol.
    for (int i = 0; i < 12; ++i) positions.push_back(position("p" + std::to_string(i), pick("id", 12)));
    std::vector<Position> filled = positions;
    // Expected symbols come from the instruments as they stand after this round's list.
    for (Position& p : filled) {
      if (!p.positionKey || !p.positionKey->instrumentId) continue;
      for (const Instrument& i : expected) {
        if (i.id == p.positionKey->instrumentId) {
          p.symbol = i.symbol;
          break;
        }
      }
    }
    apply_event(state, event::Positions{"A", positions});
    EXPECT_EQ(state.positions, filled) << "round " << round;
    if (copy) {
      apply_event(*copy, event::Positions{"A", positions});
      EXPECT_EQ(copy->positions, filled) << "round " << round;
    }
    // The copy is taken after round 10. From round 11 on it gets the same events as the original
    // and must yield the same positions.
    if (round == 10) copy = state;
  }
}

// Each instrument prints one line, with additionalFields in debug form, or None when absent.
TEST(AccountStateTest, InstrumentLineShowsAdditionalFields) {
  AccountState state;
  Instrument i = instrument("1", "AAPL");
  i.additionalFields = std::map<std::string, JsonValue>{{"x", 2}};
  EXPECT_EQ(apply_capturing(state, event::Instruments{{i, instrument("2", std::nullopt)}}),
            "[state] INSTRUMENT sym=Some(\"AAPL\") additionalFields=Some({\"x\": 2})\n"
            "[state] INSTRUMENT sym=None additionalFields=None\n");
}

// Only the fields present in an update overwrite the quote. The second update sets bid to 1.1 and
// keeps ask 2.0, last 1.5 and 100 from the first.
TEST(AccountStateTest, PriceUpdatesMergeIntoQuote) {
  AccountState state;
  apply_event(state, event::PriceUpdate{PriceUpdate{1.0, 2.0, 1.5, 100, "AAPL"}});
  const std::string lines =
      apply_capturing(state, event::PriceUpdate{PriceUpdate{1.1, std::nullopt, std::nullopt,
                                                            std::nullopt, "AAPL"}});
  EXPECT_EQ(lines, "[state] PRICE_UPDATE symbol=AAPL bid=Some(1.1) ask=None last=None\n");
  EXPECT_EQ(state.quotes.at("AAPL"), (Quote{1.1, 2.0, 1.5, 100, "AAPL"}));
}

// Requests upsert by id. Sending r1 again with Accepted replaces index 0 and leaves two entries.
TEST(AccountStateTest, ShortLocateUpsertAndLists) {
  AccountState state;
  ShortLocateRequest r1{"1", "AAPL", "D", "t", std::nullopt, 10, 0.1, 1.0, 10,
                        ShortLocateStatus::Pending};
  ShortLocateRequest r2 = r1;
  r2.id = "2";
  apply_event(state, event::ShortLocateUpdate{r1});
  apply_event(state, event::ShortLocateUpdate{r2});
  r1.status = ShortLocateStatus::Accepted;
  EXPECT_EQ(apply_capturing(state, event::ShortLocateUpdate{r1}),
            "[state] SHORT_LOCATE_UPDATE: id=1 symbol=AAPL status=Accepted\n");
  ASSERT_EQ(state.short_locate_requests.size(), 2u);
  EXPECT_EQ(state.short_locate_requests[0].status, ShortLocateStatus::Accepted);

  EXPECT_EQ(apply_capturing(state, event::ShortLocateDestinations{{"X", "Y"}}),
            "[state] SHORT_LOCATE_DESTINATIONS: [\"X\", \"Y\"]\n");
  EXPECT_EQ(state.short_locate_destinations, (std::vector<std::string>{"X", "Y"}));
}

TEST(AccountStateTest, ShortLocateListsUpsertAsOneEventEach) {
  // Lists long enough to be indexed, with ids repeated within a list and
  // across lists and a stored list that already holds a repeated id (the first
  // one is the one replaced), against one event per request.
  std::mt19937 rng(7);
  ShortLocateRequest base{"", "AAPL", "D", "t", std::nullopt, 0, 0.1, 1.0, 10,
                          ShortLocateStatus::Pending};
  AccountState batched;
  AccountState single;
  // Both states start with two stored requests that share the id "dup".
  for (AccountState* state : {&batched, &single}) {
    base.id = "dup";
    state->short_locate_requests = {base, base};
  }
  for (int round = 0; round < 3; ++round) {
    std::vector<ShortLocateRequest> list;
    for (int i = 0; i < 200; ++i) {
      ShortLocateRequest r = base;
      // About one id in five is "dup", and the rest come from 150 ids, so ids repeat both within a
      // list and across rounds.
      r.id = rng() % 5 == 0 ? std::string("dup") : "id-" + std::to_string(rng() % 150);
      // The quantity tags each request with its round and index, so a wrong replacement shows up
      // in the comparison.
      r.quantity = round * 1000 + i;
      list.push_back(r);
    }
    ::testing::internal::CaptureStderr();
    for (ShortLocateRequest r : list) apply_event(single, event::ShortLocateUpdate{std::move(r)});
    const std::string single_lines = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    apply_short_locate_updates(batched, std::move(list));
    // The batch must print the same lines, in the same order, as one event per request.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), single_lines);
  }
  EXPECT_EQ(batched.short_locate_requests, single.short_locate_requests);
  // Quantity 0 is the base value, so this entry kept its original state through all three rounds.
  EXPECT_EQ(batched.short_locate_requests[1].quantity, 0);  // the second "dup" is never replaced
}

TEST(AccountStateTest, RoutesSettingsAndStockRoute) {
  AccountState state;
  event::DefaultRoutes routes;
  routes.routes["A"]["STOCK"] = "SMART";
  EXPECT_EQ(apply_capturing(state, routes),
            "[state] DEFAULT_ROUTES: {\"A\": {\"STOCK\": \"SMART\"}}\n");
  EXPECT_EQ(state.default_routes.at("A").at("STOCK"), "SMART");

  event::UserSettings settings;
  // The key combines the account id and the asset class. An empty value still counts as a stock
  // route once A is current.
  settings.settings["DEFAULT_ORDER_ROUTE_A STOCK"] = "";
  EXPECT_EQ(apply_capturing(state, settings), "[state] USER_SETTINGS: 1 keys\n");
  EXPECT_FALSE(user_has_stock_route(state));  // no current account
  apply_event(state, accounts({"A"}, "A"));
  EXPECT_TRUE(user_has_stock_route(state));
  // The new settings map holds no STOCK key for A, so the earlier route no longer counts.
  apply_event(state, event::UserSettings{{{"DEFAULT_ORDER_ROUTE_A FOREX", "X"}}});
  EXPECT_FALSE(user_has_stock_route(state));
}

// Only an empty id or the exact current id matches; case and trailing spaces make a difference.
TEST(AccountStateTest, MatchesCurrentAccountComparesExactText) {
  AccountState state;
  apply_event(state, accounts({"Ab"}, "Ab"));
  EXPECT_TRUE(matches_current_account(state, ""));
  EXPECT_TRUE(matches_current_account(state, "Ab"));
  EXPECT_FALSE(matches_current_account(state, "ab"));
  EXPECT_FALSE(matches_current_account(state, "Ab "));
}

}  // namespace test_account_state
