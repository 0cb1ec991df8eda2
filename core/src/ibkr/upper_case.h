#pragma once
// Upper-casing of whole texts by the Unicode default case mapping, for the
// order statuses TWS may send in any script.

#include <string>
#include <string_view>

namespace vexmoril::ibkr {

// Every character of valid UTF-8 becomes its full upper-case form (one
// character may become several, as "ß" becomes "SS"); characters without one
// stay as they are, and so do bytes that are not valid UTF-8.
std::string to_upper_unicode(std::string_view text);

}  // namespace vexmoril::ibkr
