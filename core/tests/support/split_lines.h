#pragma once
// Captured output split into lines, for tests that check what was written.

#include <string>
#include <vector>

namespace vexmoril::testing {

// The lines of `text`, without their '\n'; a last line without one counts too.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace vexmoril::testing
