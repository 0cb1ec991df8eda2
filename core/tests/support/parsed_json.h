#pragma once
// A parsed JSON document for tests that read records from simdjson elements.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "domain/json_fields.h"

namespace vexmoril::testing {

// Parses `text` into a document that lives as long as the object.
class ParsedJson {
 public:
  explicit ParsedJson(std::string_view text) {
    auto root = parser_.parse(text.data(), text.size());
    EXPECT_FALSE(root.error()) << text;
    if (!root.error()) root_ = root.value_unsafe();
  }
  json::Element root() const { return root_; }

 private:
  simdjson::dom::parser parser_;
  json::Element root_;
};

// A result's error text, or "(no error)".
template <class R>
std::string error_of(const R& result) {
  return result ? std::string("(no error)") : result.error().message;
}

}  // namespace vexmoril::testing
