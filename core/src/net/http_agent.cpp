#include "net/http_agent.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/http_token.h"
#include "base/utf8.h"
#include "net/content_coding.h"
#include "net/url.h"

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

std::vector<std::string> HttpReply::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [header, value] : headers) {
    if (iequals_ascii(header, name)) values.push_back(value);
  }
  return values;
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
    const std::string body = body_text(*status).value_or("");
    return BrokerError::http(fmt::format("HTTP {} from {}: {}", status->status, status->url, body));
  }
  return BrokerError::http(error.transport_error()->message);
}

Result<std::string_view> body_bytes(const HttpReply& reply) {
  if (reply.body_error) return fail(BrokerError(BrokerError::Io{*reply.body_error}));
  return std::string_view(reply.body);
}

Result<std::string> body_text(const HttpReply& reply) {
  const auto bytes = body_bytes(reply);
  if (!bytes) return fail(bytes.error());
  if (!is_valid_utf8(*bytes)) {
    return fail(BrokerError::io(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return std::string(*bytes);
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

// Header values come partly from what servers sent (the CSRF token of a page,
// cookie values), and a line break there would start a header of the
// server's choosing. Tab is the one control character a value may hold.
std::optional<std::string> header_refusal(std::string_view name, std::string_view value) {
  if (!is_http_token(name)) {
    return fmt::format("refused to send the header {:?}: the name is not a token", name);
  }
  if (!is_safe_header_value(value)) {
    return fmt::format(
        "refused to send the header {:?}: its value holds a line break or control character", name);
  }
  return std::nullopt;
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
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The caller's headers as curl lines, checked before anything is sent.
std::expected<HeaderList, HttpError> header_list(const HttpHeaders& headers) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : headers) {
    if (auto refusal = header_refusal(name, value)) return std::unexpected(HttpTransportError{std::move(*refusal)});
    // "Name;" is curl's way to send a header with an empty value ("Name:" would drop it).
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  // "Name:" keeps curl from adding its own header: no "Expect: 100-continue"
  // round trip, and no Accept, Accept-Encoding or form Content-Type the
  // caller did not ask for.
  for (const char* name : {"Expect", "Accept", "Accept-Encoding", "Content-Type"}) {
    const bool given = std::any_of(headers.begin(), headers.end(),
                                   [&](const auto& header) { return iequals_ascii(header.first, name); });
    if (!given) lines.push_back(fmt::format("{}:", name));
  }
  HeaderList list;
  for (const std::string& line : lines) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return std::unexpected(HttpTransportError{"out of memory building the request headers"});
    (void)list.release();
    list.reset(grown);
  }
  return list;
}

// What one transfer collects. curl reports every reply of the exchange,
// interim and redirect replies included; a status line starts a new reply,
// so only the last one's headers and body stay.
struct Transfer {
  explicit Transfer(std::size_t body_limit) : body_limit(body_limit) {}

  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  HttpHeaders headers;
  std::string body;
  int status = 0;
  bool has_location = false;
  // The header block of the reply curl hands over as the result has ended:
  // a failure after this point is a failure to read that reply's body.
  bool final_headers_done = false;
  std::size_t body_limit;
  // Why a callback stopped the transfer: a body over the limit, or memory
  // that ran out (no exception may pass through curl).
  bool body_too_large = false;
  bool out_of_memory = false;

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    const std::size_t bytes = size * count;
    if (bytes > transfer.body_limit - transfer.body.size()) {
      transfer.body_too_large = true;
      return 0;
    }
    try {
      transfer.body.append(data, bytes);
    } catch (const std::bad_alloc&) {
      transfer.out_of_memory = true;
      return 0;
    }
    return bytes;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    try {
      transfer.header_line(std::string_view(data, size * count));
    } catch (const std::bad_alloc&) {
      transfer.out_of_memory = true;
      return 0;
    }
    return size * count;
  }

  void header_line(std::string_view line) {
    if (final_headers_done) return;  // trailers of a chunked body
    if (line.starts_with("HTTP/")) {
      headers.clear();
      body.clear();
      has_location = false;
      const auto blank = line.find(' ');
      status = blank == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(blank + 1, 3)).c_str());
    } else if (trim_ascii_space(line).empty()) {
      // Interim replies and redirects that curl follows are not the result.
      const bool followed = status >= 300 && status < 400 && has_location;
      final_headers_done = status >= 200 && !followed;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name(trim_ascii_space(line.substr(0, colon)));
      has_location = has_location || iequals_ascii(name, "location");
      headers.emplace_back(std::move(name), std::string(trim_ascii_space(line.substr(colon + 1))));
    }
  }
};

// "64 MiB", "4 KiB", or a count of bytes.
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = 1024 * kKiB;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

HttpTransportError body_too_large(std::string_view url, std::size_t limit, std::string_view coding) {
  std::string text = fmt::format("the reply body from {} passes the {} limit on reply bodies", url,
                                 size_text(limit));
  if (!coding.empty()) text += fmt::format(" once {}-decoded", coding);
  return HttpTransportError{std::move(text)};
}

HttpTransportError out_of_memory(std::string_view url) {
  return HttpTransportError{fmt::format("ran out of memory on the request to {}", url)};
}

IoErrorKind body_error_kind(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return IoErrorKind::TimedOut;
    case CURLE_PARTIAL_FILE: return IoErrorKind::UnexpectedEof;
    default: return IoErrorKind::Other;
  }
}

class CurlAgent final : public HttpAgent {
 public:
  explicit CurlAgent(HttpAgentOptions options)
      : options_(std::move(options)), pool_(static_cast<std::size_t>(options_.max_idle_connections)) {
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle) {
      ca_bundle_ = bundle;
    }
  }

  HttpResult send(const HttpRequest& request) override {
    try {
      return perform(request);
    } catch (const std::bad_alloc&) {
      return std::unexpected(HttpError(out_of_memory(request.url)));
    } catch (const std::exception& e) {
      return std::unexpected(HttpError(HttpTransportError{e.what()}));
    }
  }

 private:
  HttpResult perform(const HttpRequest& request) {
    auto headers = header_list(request.headers);
    if (!headers) return std::unexpected(std::move(headers.error()));
    const PooledHandle easy(pool_);
    if (easy.get() == nullptr) return std::unexpected(HttpError(HttpTransportError{"failed to create an HTTP handle"}));
    CURL* h = easy.get();
    const std::string url = wire_url(request.url);
    // Taken apart here, the URL goes to curl as its parser writes it back, so
    // that the transfer reads exactly what was checked.
    const auto parts = url_parts(url, UrlReading::Transfer);
    if (!parts) return std::unexpected(HttpError(HttpTransportError{"URL rejected: " + parts.error()}));
    Transfer transfer(options_.max_body_size);
    set_agent_options(h, transfer);
    set_request(h, request, parts->url);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
    const CURLcode code = curl_easy_perform(h);
    return reply_of(h, code, url, transfer);
  }

  // The settings every request of the agent shares.
  void set_agent_options(CURL* h, Transfer& transfer) const {
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, transfer.error_buffer.data());
    curl_easy_setopt(h, CURLOPT_SHARE, share_.handle());
    // Switches the cookie engine on; the store itself lives in the share.
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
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
    // Bodies arrive as sent and are decoded here: curl would fail the whole
    // request on a coding it does not know, where such a body is to be
    // passed on as it came.
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // A body announced as larger than the limit is refused before it comes.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.body_limit));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca_bundle_) curl_easy_setopt(h, CURLOPT_CAINFO, ca_bundle_->c_str());
#ifdef _WIN32
    // On Windows curl runs on OpenSSL as the stream's TLS does, and like it
    // trusts the Windows root store unless SSL_CERT_FILE names a bundle.
    if (!ca_bundle_) curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  }

  static void set_request(CURL* h, const HttpRequest& request, const std::string& url) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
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
  }

  // A failure before the final reply's headers had all come is a transport
  // failure; one after it leaves a reply whose body did not come whole. A
  // body over the limit, as received or decoded, fails the request.
  HttpResult reply_of(CURL* h, CURLcode code, const std::string& url, Transfer& transfer) const {
    const auto curl_text = [&] {
      return transfer.error_buffer[0] != '\0' ? std::string(transfer.error_buffer.data())
                                              : std::string(curl_easy_strerror(code));
    };
    HttpReply reply;
    const char* effective_url = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective_url);
    reply.url = effective_url != nullptr ? effective_url : url;
    if (transfer.out_of_memory) return std::unexpected(HttpError(out_of_memory(reply.url)));
    if (transfer.body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected(HttpError(body_too_large(reply.url, transfer.body_limit, "")));
    }
    if (code != CURLE_OK && !transfer.final_headers_done) {
      return std::unexpected(HttpError(HttpTransportError{curl_text()}));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    reply.status = static_cast<int>(status);
    long redirects = 0;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
    if (redirects > 0) reply.redirected_from = url;
    reply.headers = std::move(transfer.headers);
    reply.body = std::move(transfer.body);
    if (code != CURLE_OK) {
      reply.body_error = IoError{body_error_kind(code), curl_text()};
    } else {
      const std::string encoding = fmt::format("{}", fmt::join(reply.header_values("content-encoding"), ","));
      if (auto failed = decode_content(encoding, reply.body, transfer.body_limit)) {
        if (failed->kind == ContentDecodeError::Kind::TooLarge) {
          return std::unexpected(HttpError(body_too_large(reply.url, transfer.body_limit, failed->coding)));
        }
        reply.body_error = IoError{IoErrorKind::InvalidData,
                                   fmt::format("could not decode the {} reply body: {}", failed->coding,
                                               failed->detail)};
      }
    }
    if (reply.status >= 400) return std::unexpected(HttpError(std::move(reply)));
    return reply;
  }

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
