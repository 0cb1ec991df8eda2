#include "net/http_agent.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/text.h"

namespace vexmoril::net {

std::string_view method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Delete: return "DELETE";
  }
  return "GET";
}

std::string HttpError::display() const {
  if (const auto* status = status_error()) {
    std::string text = fmt::format("{}: status code {}", status->url, status->status);
    if (status->redirected_from) text += fmt::format(" (redirected from {})", *status->redirected_from);
    return text;
  }
  return transport_error()->message;
}

BrokerError from_http_error(const HttpError& error) {
  if (const auto* status = error.status_error()) {
    const std::string_view body = is_valid_utf8(status->body) ? std::string_view(status->body) : "";
    return BrokerError::http(fmt::format("HTTP {} from {}: {}", status->status, status->url, body));
  }
  return BrokerError::http(error.transport_error()->message);
}

Result<std::string> body_text(const HttpReply& reply) {
  if (!is_valid_utf8(reply.body)) {
    return fail(BrokerError::io(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return reply.body;
}

namespace {

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// URLs reach the agent with user text inserted unescaped. Blanks, control
// characters and non-ASCII bytes are not URL syntax, so they go out
// percent-encoded, as a browser sends them; everything else is left alone.
std::string wire_url(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) {
      out += fmt::format("%{:02X}", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The DNS cache, TLS sessions and cookie store that every request of one
// agent shares, with the locks curl asks for. Connections are not shared
// here: curl does not support one connection cache across concurrent
// threads, so idle connections stay with the pooled handles instead.
class Share {
 public:
  Share() : handle_(curl_share_init()) {
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(handle_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  CURLSH* handle() const { return handle_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mutex_for(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mutex_for(data).unlock();
  }
  std::mutex& mutex_for(curl_lock_data data) {
    const auto index = static_cast<std::size_t>(data);
    return mutexes_[index < mutexes_.size() ? index : 0];
  }

  CURLSH* handle_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// Idle request handles, each keeping its open connections for reuse.
class HandlePool {
 public:
  explicit HandlePool(std::size_t capacity) : capacity_(capacity) {}
  ~HandlePool() {
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
  }
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  CURL* acquire() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* handle) {
    // Reset keeps the handle's live connections; every option is set anew per
    // request. The cookie file list goes first: the reset loses it unfreed.
    // (Dropping it leaves the shared cookies alone.)
    curl_easy_setopt(handle, CURLOPT_COOKIEFILE, nullptr);
    curl_easy_reset(handle);
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < capacity_) {
        idle_.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

// Gives the handle back to the pool when the request is done.
class PooledHandle {
 public:
  explicit PooledHandle(HandlePool& pool) : pool_(pool), handle_(pool.acquire()) {}
  ~PooledHandle() {
    if (handle_ != nullptr) pool_.release(handle_);
  }
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;
  CURL* get() const { return handle_; }

 private:
  HandlePool& pool_;
  CURL* handle_;
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct ReplyCollector {
  HttpHeaders headers;
  std::string body;

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    static_cast<ReplyCollector*>(self)->body.append(data, size * count);
    return size * count;
  }

  // Called once per header line of every reply, interim and redirect replies
  // included; a status line starts a new reply, so only the last one's stay.
  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto& collector = *static_cast<ReplyCollector*>(self);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      collector.headers.clear();
      collector.body.clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      collector.headers.emplace_back(std::string(trim_ascii_space(line.substr(0, colon))),
                                     std::string(trim_ascii_space(line.substr(colon + 1))));
    }
    return size * count;
  }
};

class CurlAgent final : public HttpAgent {
 public:
  explicit CurlAgent(HttpAgentOptions options)
      : options_(std::move(options)), pool_(static_cast<std::size_t>(options_.max_idle_connections)) {
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle) {
      ca_bundle_ = bundle;
    }
  }

  HttpResult send(const HttpRequest& request) override {
    const PooledHandle easy(pool_);
    if (easy.get() == nullptr) return std::unexpected(HttpError(HttpTransportError{"failed to create an HTTP handle"}));
    CURL* h = easy.get();
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    ReplyCollector collector;

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
    curl_easy_setopt(h, CURLOPT_SHARE, share_.handle());
    // Switches the cookie engine on; the store itself lives in the share.
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    const std::string url = wire_url(request.url);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.max_redirects);
    // An empty proxy turns proxies off, environment variables included.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    // One idle connection per pooled handle: the pool's size bounds them all.
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Decoding on; the caller's own Accept-Encoding header is what is sent.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca_bundle_) curl_easy_setopt(h, CURLOPT_CAINFO, ca_bundle_->c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &ReplyCollector::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &collector);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ReplyCollector::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &collector);

    switch (request.method) {
      case HttpMethod::Get: curl_easy_setopt(h, CURLOPT_HTTPGET, 1L); break;
      case HttpMethod::Post: curl_easy_setopt(h, CURLOPT_POST, 1L); break;
      case HttpMethod::Put: curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT"); break;
      case HttpMethod::Delete: curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
    }
    if (request.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    } else if (request.method == HttpMethod::Post) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    bool headers_complete = true;
    const auto append = [&](const std::string& line) {
      curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
      if (grown == nullptr) {
        headers_complete = false;
        return;
      }
      (void)header_list.release();
      header_list.reset(grown);
    };
    for (const auto& [name, value] : request.headers) {
      // "Name;" is curl's way to send a header with an empty value ("Name:" would drop it).
      append(value.empty() ? name + ";" : name + ": " + value);
    }
    // "Name:" keeps curl from adding its own header: no "Expect: 100-continue"
    // round trip, and no Accept, Accept-Encoding or form Content-Type the
    // caller did not ask for.
    const auto has_header = [&](std::string_view wanted) {
      for (const auto& header : request.headers) {
        if (iequals_ascii(header.first, wanted)) return true;
      }
      return false;
    };
    for (const char* name : {"Expect", "Accept", "Accept-Encoding", "Content-Type"}) {
      if (!has_header(name)) {
        append(fmt::format("{}:", name));
      }
    }
    if (!headers_complete) return std::unexpected(HttpError(HttpTransportError{"out of memory building the request headers"}));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
      std::string message = error_buffer[0] != '\0' ? std::string(error_buffer.data())
                                                     : std::string(curl_easy_strerror(code));
      return std::unexpected(HttpError(HttpTransportError{std::move(message)}));
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    const char* effective_url = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective_url);
    long redirects = 0;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);

    std::vector<std::string> set_cookies;
    for (const auto& [name, value] : collector.headers) {
      if (iequals_ascii(name, "set-cookie")) set_cookies.push_back(value);
    }
    std::string final_url = effective_url != nullptr ? effective_url : url;

    if (status >= 400) {
      HttpStatusError error;
      error.status = static_cast<int>(status);
      error.url = std::move(final_url);
      if (redirects > 0) error.redirected_from = url;
      error.headers = std::move(collector.headers);
      error.set_cookies = std::move(set_cookies);
      error.body = std::move(collector.body);
      return std::unexpected(HttpError(std::move(error)));
    }
    HttpReply reply;
    reply.status = static_cast<int>(status);
    reply.url = std::move(final_url);
    reply.headers = std::move(collector.headers);
    reply.set_cookies = std::move(set_cookies);
    reply.body = std::move(collector.body);
    return reply;
  }

 private:
  HttpAgentOptions options_;
  std::optional<std::string> ca_bundle_;
  Share share_;
  HandlePool pool_;  // declared after share_: pooled handles go before the share
};

}  // namespace

std::shared_ptr<HttpAgent> make_http_agent(HttpAgentOptions options) {
  ensure_curl_initialised();
  return std::make_shared<CurlAgent>(std::move(options));
}

}  // namespace vexmoril::net
