#pragma once
// Inside of the test stream endpoint: the shared record and one scripted
// session over a plain or TLS stream. Every session runs on the executor of
// its stream, one handler at a time.

#include <array>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "test_ws_endpoint.h"

namespace vexmoril::testing {

struct WsEndpoint::State {
  struct Stream {
    std::vector<std::string> texts;
    std::optional<WsClientClose> close;
    std::vector<std::string> pongs;
    bool ended = false;
    std::function<void()> stopper;
    std::function<void(std::string)> pusher;
  };
  struct Admission {
    std::size_t index = 0;
    WsScript script;
  };

  // Records the handshake; on acceptance a new stream and its script.
  std::optional<Admission> admit(WsHandshake handshake);
  void set_stopper(std::size_t index, std::function<void()> stopper,
                   std::function<void(std::string)> pusher);
  void record_text(std::size_t index, std::string text);
  void record_close(std::size_t index, WsClientClose close);
  void record_pong(std::size_t index, std::string payload);
  void record_end(std::size_t index);

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Expect expected;
  std::vector<WsScript> scripts;
  std::vector<WsHandshake> handshakes;
  std::vector<Stream> streams;
  bool stopping = false;
};

using WsUpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Runs the I/O context of stream sessions until it stops or runs out of work.
// A handler that throws costs its session only: the others are served on.
inline void run_serving(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
    }
  }
}

template <class Next>
class WsSession : public std::enable_shared_from_this<WsSession<Next>> {
 public:
  template <class... Args>
  explicit WsSession(std::shared_ptr<WsEndpoint::State> state, Args&&... args)
      : state_(std::move(state)), ws_(std::forward<Args>(args)...), timer_(ws_.get_executor()) {}

  ~WsSession() {
    {
      // From here on the stoppers of this stream post nothing: the I/O context
      // that serves it may be gone as soon as this session is.
      std::lock_guard lock(link_->mutex);
      link_->alive = false;
    }
    if (index_) state_->record_end(*index_);
  }

  // For a connection whose upgrade request another server has read already.
  void start(WsUpgradeRequest request) {
    request_ = std::move(request);
    admit();
  }

  void start_reading_request() {
    boost::beast::http::async_read(
        ws_.next_layer(), http_buffer_, request_,
        [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          if (!ec) self->admit();
        });
  }

  void start_tls_and_read_request() {
    ws_.next_layer().async_handshake(
        boost::asio::ssl::stream_base::server,
        [self = this->shared_from_this()](const boost::system::error_code& ec) {
          if (!ec) self->start_reading_request();
        });
  }

 private:
  void admit() {
    WsHandshake handshake;
    handshake.target = std::string(request_.target());
    for (const auto& field : request_) {
      handshake.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    std::optional<WsEndpoint::State::Admission> admission;
    if (boost::beast::websocket::is_upgrade(request_)) {
      admission = state_->admit(std::move(handshake));
    } else {
      handshake.refusal = "not a WebSocket upgrade";
      state_->admit(std::move(handshake));
    }
    if (!admission) {
      refuse();
      return;
    }
    index_ = admission->index;
    actions_ = std::move(admission->script.actions);
    if (admission->script.tracking_id) {
      actions_.insert(actions_.begin(), WsAction::frame(*admission->script.tracking_id));
    }
    std::weak_ptr<WsSession> weak = this->shared_from_this();
    const auto executor = ws_.get_executor();
    state_->set_stopper(
        *index_,
        [weak, executor, link = link_] {
          std::lock_guard lock(link->mutex);
          if (!link->alive) return;
          boost::asio::post(executor, [weak] {
            if (auto self = weak.lock()) self->drop();
          });
        },
        [weak, executor, link = link_](std::string text) {
          std::lock_guard lock(link->mutex);
          if (!link->alive) return;
          boost::asio::post(executor, [weak, text = std::move(text)]() mutable {
            if (auto self = weak.lock()) self->write(std::move(text), WriteKind::Text, false);
          });
        });
    if (admission->script.hold_upgrade) {
      hold();
      return;
    }
    // The client's close is recorded when its frame arrives: a client that
    // drops the connection right after sending it never sees the answer, and
    // the read then ends with the failed answer rather than a clean close.
    ws_.control_callback([this](boost::beast::websocket::frame_type kind,
                                boost::beast::string_view payload) {
      if (kind == boost::beast::websocket::frame_type::pong) {
        state_->record_pong(*index_, std::string(payload.data(), payload.size()));
      }
      if (kind == boost::beast::websocket::frame_type::close) {
        const auto& reason = ws_.reason();
        state_->record_close(*index_, WsClientClose{static_cast<std::uint16_t>(reason.code),
                                                    std::string(reason.reason.data(), reason.reason.size())});
      }
    });
    if (!admission->script.answer_headers.empty()) {
      ws_.set_option(boost::beast::websocket::stream_base::decorator(
          [headers = admission->script.answer_headers](boost::beast::websocket::response_type& answer) {
            for (const auto& [name, value] : headers) answer.insert(name, value);
          }));
    }
    ws_.async_accept(request_, [self = this->shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      self->accepted_ = true;
      self->read_next();
      self->step();
      self->write_next();
    });
  }

  // Reads whatever comes and answers nothing, until the client goes.
  void hold() {
    ws_.next_layer().async_read_some(
        boost::asio::buffer(hold_buffer_),
        [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          if (ec) {
            self->drop();
            return;
          }
          self->hold();
        });
  }

  void refuse() {
    auto response = std::make_shared<boost::beast::http::response<boost::beast::http::string_body>>(
        boost::beast::http::status::forbidden, request_.version());
    response->set(boost::beast::http::field::content_type, "text/plain");
    response->body() = "stream request refused";
    response->keep_alive(false);
    response->prepare_payload();
    boost::beast::http::async_write(
        ws_.next_layer(), *response,
        [self = this->shared_from_this(), response](const boost::system::error_code&, std::size_t) {
          self->drop();
        });
  }

  void read_next() {
    ws_.async_read(read_buffer_, [self = this->shared_from_this()](
                                     const boost::system::error_code& ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void on_read(const boost::system::error_code& ec) {
    if (ec) {
      finished_ = true;
      timer_.cancel();
      return;
    }
    if (ws_.got_text()) {
      ++texts_seen_;
      state_->record_text(*index_, boost::beast::buffers_to_string(read_buffer_.data()));
    }
    read_buffer_.consume(read_buffer_.size());
    if (awaiting_ && texts_seen_ >= actions_[step_].count) {
      awaiting_ = false;
      advance();
    }
    read_next();
  }

  void step() {
    if (finished_ || step_ >= actions_.size()) return;
    timer_.expires_after(actions_[step_].delay);
    timer_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->perform();
    });
  }

  void advance() {
    ++step_;
    step();
  }

  void perform() {
    if (finished_) return;
    const WsAction& action = actions_[step_];
    auto self = this->shared_from_this();
    auto after_write = [self](const boost::system::error_code& ec, std::size_t = 0) {
      if (ec) return;
      self->advance();
    };
    switch (action.kind) {
      case WsAction::Kind::Text:
      case WsAction::Kind::Binary:
        write(action.payload,
              action.kind == WsAction::Kind::Text ? WriteKind::Text : WriteKind::Binary, true);
        break;
      case WsAction::Kind::Ping:
        ws_.async_ping(boost::beast::websocket::ping_data(action.payload.c_str()),
                       [after_write](const boost::system::error_code& ec) { after_write(ec); });
        break;
      case WsAction::Kind::Close:
        step_ = actions_.size();
        ws_.async_close(boost::beast::websocket::close_code::normal,
                        [self](const boost::system::error_code&) {});
        break;
      case WsAction::Kind::Drop:
        step_ = actions_.size();
        drop();
        break;
      case WsAction::Kind::Burst:
        write(action.payload, WriteKind::Wire, true);
        break;
      case WsAction::Kind::Raw:
        boost::asio::async_write(ws_.next_layer(), boost::asio::buffer(action.payload), after_write);
        break;
      case WsAction::Kind::AwaitClientText:
        if (texts_seen_ >= action.count) {
          advance();
        } else {
          awaiting_ = true;
        }
        break;
    }
  }

  // Writes go out one at a time, scripted ones and pushed ones alike. A
  // scripted write moves the script on once it is on the wire.
  enum class WriteKind { Text, Binary, Wire };  // Wire: frames already made

  void write(std::string payload, WriteKind kind, bool advances_script) {
    writes_.push_back(PendingWrite{std::move(payload), kind, advances_script});
    if (writes_.size() == 1 && accepted_) write_next();
  }

  void write_next() {
    if (writes_.empty() || finished_) return;
    auto on_written = [self = this->shared_from_this()](const boost::system::error_code& ec,
                                                         std::size_t) {
      if (ec) return;
      const bool advances_script = self->writes_.front().advances_script;
      self->writes_.pop_front();
      if (advances_script) self->advance();
      self->write_next();
    };
    const PendingWrite& next = writes_.front();
    if (next.kind == WriteKind::Wire) {
      boost::asio::async_write(ws_.next_layer(), boost::asio::buffer(next.payload),
                               std::move(on_written));
      return;
    }
    ws_.text(next.kind == WriteKind::Text);
    ws_.async_write(boost::asio::buffer(next.payload), std::move(on_written));
  }

  void drop() {
    finished_ = true;
    timer_.cancel();
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(ws_).shutdown(boost::asio::ip::tcp::socket::shutdown_both,
                                                 ignored);
    boost::beast::get_lowest_layer(ws_).close(ignored);
  }

  // Shared with the stoppers, which other threads call: they may post to this
  // session's executor only while the session (and so its I/O context) lives.
  struct Link {
    std::mutex mutex;
    bool alive = true;
  };
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
  std::shared_ptr<WsEndpoint::State> state_;
  // Without permessage-deflate, which the endpoint never offers: its code
  // would only add to the compile.
  boost::beast::websocket::stream<Next, false> ws_;
  boost::asio::steady_timer timer_;
  boost::beast::flat_buffer http_buffer_;
  std::array<char, 512> hold_buffer_{};
  boost::beast::flat_buffer read_buffer_;
  WsUpgradeRequest request_;
  std::optional<std::size_t> index_;
  // Holds no handler: the session must not own a reference to itself, or a
  // write still in flight when its I/O context goes away would keep it alive
  // with a stopper that posts to the dead context.
  struct PendingWrite {
    std::string payload;
    WriteKind kind = WriteKind::Text;
    bool advances_script = false;
  };
  std::deque<PendingWrite> writes_;
  bool accepted_ = false;
  std::vector<WsAction> actions_;
  std::size_t step_ = 0;
  std::size_t texts_seen_ = 0;
  bool awaiting_ = false;
  bool finished_ = false;
};

}  // namespace vexmoril::testing
