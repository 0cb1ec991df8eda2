/*
 * Reads the debug switch from the environment once, writes each diagnostic line to standard error
 * with a single write, and renders texts, flags, numbers, JSON values and locate statuses in their
 * debug form. The header's templates for optionals, lists and maps build on these forms.
 */
#include "domain/debug.h"

#include <cstdlib>
#include <iostream>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/number_text.h"
#include "base/utf8.h"
#include "domain/records.h"
#include "platform/environment.h"

namespace vexmoril {

bool debug_enabled() {
  // A function-local static is initialised once, even under concurrent first use.
  static const bool enabled = platform::environment_text("VEXMORIL_DEBUG").has_value();
  return enabled;
}

void write_line(std::string_view line) {
  // One write per line so lines from several threads do not interleave.
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  // Flushing after every line makes each line visible at once, even if the process ends abnormally
  // right after.
  std::fwrite(buffer.data(), 1, buffer.size(), stderr);
  std::fflush(stderr);
}

std::string debug_repr(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_repr(bool value) { return value ? "true" : "false"; }

std::string debug_repr(double value) { return format_double(value); }

std::string debug_repr(const nlohmann::json& value) {
  // An indent of -1 gives compact one-line text. The replace handler substitutes invalid UTF-8
  // instead of throwing, and non-ASCII text is kept rather than escaped.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string debug_repr(const JsonValue& value) { return value.dump(); }

std::string debug_repr(ShortLocateStatus status) { return to_string(status); }

}  // namespace vexmoril
