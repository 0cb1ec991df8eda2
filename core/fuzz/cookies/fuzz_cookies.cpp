// The sign-in as the platform's two replies drive it: the login page gives
// cookies and the CSRF token, the credentials' reply more cookies and the
// verdict; then the Cookie header that every later request carries. The input
// is the two replies, separated by a NUL byte, each written as header lines,
// an empty line and the body; header lines are split at the first ':' and
// trimmed as the HTTP agent does.

#include <algorithm>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "dxtrade/auth/cookie_jar.h"
#include "dxtrade/auth/login.h"
#include "dxtrade/auth/session.h"
#include "net/http_agent.h"

namespace {

namespace net = vexmoril::net;

net::HttpReply reply_from(std::string_view text) {
  net::HttpReply reply;
  reply.status = 200;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(vexmoril::trim_ascii_space(line.substr(0, colon)));
    std::string value(vexmoril::trim_ascii_space(line.substr(colon + 1)));
    reply.headers.emplace_back(std::move(name), std::move(value));
  }
  if (start < text.size()) reply.body = text.substr(start);
  return reply;
}

// Answers the page request and then the login request with the two replies.
class ScriptedAgent final : public net::HttpAgent {
 public:
  ScriptedAgent(std::string_view page, std::string_view answer)
      : replies_{reply_from(page), reply_from(answer)} {}

  net::HttpResult send(const net::HttpRequest& request) override {
    if (next_ == 2)
      return std::unexpected(net::HttpTransportError{"no reply left for " + request.url});
    net::HttpReply reply = std::move(replies_[next_++]);
    reply.url = request.url;
    return reply;
  }

 private:
  net::HttpReply replies_[2];
  std::size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = std::min(input.find('\0'), input.size());
  vexmoril::dxtrade::Session session;
  session.agent = std::make_shared<ScriptedAgent>(input.substr(0, split),
                                                  input.substr(std::min(split + 1, input.size())));
  session.base_url = "https://platform.test";
  (void)vexmoril::dxtrade::auth::login(session, "user", "secret");
  (void)vexmoril::dxtrade::auth::cookie_header(*session.cookies.lock());
  return 0;
}
