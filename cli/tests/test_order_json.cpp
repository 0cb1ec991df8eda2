/*
 * Checks the JSON written for an Order: members come out in one fixed order with two-space
 * indentation, absent optionals become null, legs tell absent apart from empty, non-finite numbers
 * become null, control characters are escaped, and text that cannot be encoded gives an empty
 * string. order_to_json yields the ordered JSON value and order_json_text its dumped text.
 */
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "order_json.h"

namespace vexmoril::cli::test_order_json {
namespace {

// The expected text also pins number formatting: whole doubles keep a trailing .0, 1e21 is written
// 1e+21, and the sign of negative zero survives.
TEST(OrderJson, EveryMemberInDeclaredOrder) {
  Order order;
  order.account = "ACC-1";
  order.orderId = "12345";
  order.orderCode = "OC-1";
  order.version = 3;
  order.clientOrderId = "gwt-uid-1234-ab";
  order.actionCode = "NEW";
  order.legCount = 1;
  order.type = "LIMIT";
  order.instrument = "AAPL";
  order.status = "WORKING";
  order.finalStatus = false;
  order.side = "BUY";
  order.tif = "GTC";
  // averagePrice is left unset on both the leg and the order, so each prints as null while its
  // neighbours carry values.
  OrderLeg leg;
  leg.instrument = "AAPL";
  leg.positionEffect = "OPENING";
  leg.price = 187.25;
  leg.legRatio = 1.0;
  leg.quantity = 100.0;
  leg.filledQuantity = 0.0;
  leg.remainingQuantity = 100.0;
  order.legs = std::vector<OrderLeg>{leg};
  order.issueTime = "2026-12-16T14:30:00Z";
  order.transactionTime = "2026-12-16T14:30:01Z";
  order.orderChainId = "chain-9";
  order.quantity = 100.0;
  order.limitPrice = 0.1;
  order.filledQuantity = 1e21;
  order.remainingQuantity = -0.0;
  order.timeInForce = "GTC";
  // Never part of the dump.
  order.instruments = nlohmann::json::array({"AAPL"});
  order.createdTime = 1;
  order.modifiedTime = 2;
  order.lastFillTime = 3;

  EXPECT_EQ(order_json_text(order), R"({
  "account": "ACC-1",
  "orderId": "12345",
  "orderCode": "OC-1",
  "version": 3,
  "clientOrderId": "gwt-uid-1234-ab",
  "actionCode": "NEW",
  "legCount": 1,
  "type": "LIMIT",
  "instrument": "AAPL",
  "status": "WORKING",
  "finalStatus": false,
  "side": "BUY",
  "tif": "GTC",
  "legs": [
    {
      "instrument": "AAPL",
      "positionEffect": "OPENING",
      "price": 187.25,
      "legRatio": 1.0,
      "quantity": 100.0,
      "filledQuantity": 0.0,
      "remainingQuantity": 100.0,
      "averagePrice": null
    }
  ],
  "issueTime": "2026-12-16T14:30:00Z",
  "transactionTime": "2026-12-16T14:30:01Z",
  "orderChainId": "chain-9",
  "quantity": 100.0,
  "limitPrice": 0.1,
  "averagePrice": null,
  "filledQuantity": 1e+21,
  "remainingQuantity": -0.0,
  "timeInForce": "GTC"
})");
}

// A default Order has every dumped member absent, so each prints null; setting legs to an empty
// vector then changes only that member, to an empty array.
TEST(OrderJson, AbsentLegsAreNullAndAnEmptyListIsAnEmptyArray) {
  Order order;
  const std::string all_null = R"({
  "account": null,
  "orderId": null,
  "orderCode": null,
  "version": null,
  "clientOrderId": null,
  "actionCode": null,
  "legCount": null,
  "type": null,
  "instrument": null,
  "status": null,
  "finalStatus": null,
  "side": null,
  "tif": null,
  "legs": null,
  "issueTime": null,
  "transactionTime": null,
  "orderChainId": null,
  "quantity": null,
  "limitPrice": null,
  "averagePrice": null,
  "filledQuantity": null,
  "remainingQuantity": null,
  "timeInForce": null
})";
  EXPECT_EQ(order_json_text(order), all_null);

  order.legs = std::vector<OrderLeg>{};
  // The search includes the newline, the indentation and the trailing comma, so it matches the
  // member in its place and not a value somewhere else.
  EXPECT_NE(order_json_text(order).find("\n  \"legs\": [],\n"), std::string::npos);
}

TEST(OrderJson, NonFiniteNumbersAreNullAndTextsAreEscaped) {
  Order order;
  order.instrument = "A\"B\\C\n\x01";
  order.quantity = std::numeric_limits<double>::quiet_NaN();
  order.limitPrice = std::numeric_limits<double>::infinity();
  OrderLeg leg;
  leg.price = -std::numeric_limits<double>::infinity();
  order.legs = std::vector<OrderLeg>{leg};
  const nlohmann::ordered_json json = order_to_json(order);
  EXPECT_TRUE(json["quantity"].is_null());
  EXPECT_TRUE(json["limitPrice"].is_null());
  EXPECT_TRUE(json["legs"][0]["price"].is_null());
  EXPECT_NE(order_json_text(order).find(R"("instrument": "A\"B\\C\n\u0001",)"), std::string::npos)
      << order_json_text(order);
}

// Two bytes that are not valid UTF-8 make the whole text empty; the test expects this return value
// and no exception.
TEST(OrderJson, AnOrderThatCannotBeWrittenGivesAnEmptyText) {
  Order order;
  order.instrument = std::string("\xff\xfe", 2);
  EXPECT_EQ(order_json_text(order), "");
}

}  // namespace
}  // namespace vexmoril::cli::test_order_json
