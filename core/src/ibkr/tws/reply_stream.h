#pragma once
// ReplyStream<Reply>: the replies of one request (or one subscription), in
// arrival order. The client's reader thread fills it; the owner takes them
// with next(), next_for() or try_next(). A stream ends with an Error: the
// gateway's error for the request, a lost connection ("connection reset"),
// the client being dropped, a cancel, Finished after its last reply, or a
// Timeout when its request's answer did not come within the client's bound.
// Replies that arrived before the end are still handed out first.
//
// Dropping the stream cancels it: the request's cancel message is sent where
// the request has one, and later replies are discarded.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ibkr/tws/error.h"

namespace vexmoril::ibkr::tws {

namespace detail {

// The queue shared by a stream and the client's router.
template <class Reply>
class ReplyQueue {
 public:
  explicit ReplyQueue(std::size_t limit) : limit_(limit) {}

  // Called by the reader thread. False when the reply was not kept because
  // the stream has ended. A reader
  // that outruns its consumer by more than `limit` replies ends the stream
  // rather than holding an unbounded backlog.
  bool push(Reply reply) {
    bool kept = true;
    {
      std::lock_guard lock(mutex_);
      if (end_) return false;
      if (queue_.size() >= limit_) {
        end_ = Error{ErrorKind::Protocol, 0,
                     "too many unread replies; the reply stream was ended"};
        kept = false;
      } else {
        queue_.push_back(std::move(reply));
      }
    }
    ready_.notify_all();
    return kept;
  }

  // Ends the stream; the first end wins.
  void end(Error error) {
    {
      std::lock_guard lock(mutex_);
      if (end_) return;
      end_ = std::move(error);
    }
    ready_.notify_all();
  }

  bool ended() const {
    std::lock_guard lock(mutex_);
    return end_.has_value();
  }

  // Bounds the wait for the request's answer: a stream that has neither had
  // answered() nor ended by `deadline` ends with `timeout` once its queued
  // replies are taken. Without effect once answered (the answer may have come
  // before the bound was set).
  void answer_by(std::chrono::steady_clock::time_point deadline, Error timeout) {
    std::lock_guard lock(mutex_);
    if (answered_ || end_) return;
    answer_deadline_ = deadline;
    answer_timeout_ = std::move(timeout);
  }

  // The answer is complete; what follows (updates) is waited for without a bound.
  void answered() {
    std::lock_guard lock(mutex_);
    answered_ = true;
    answer_deadline_.reset();
  }

  // Takes the next reply, or the end. Waits until `deadline` when given and
  // `wait` is set; std::nullopt when nothing is available by then.
  std::optional<TwsResult<Reply>> take(bool wait,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    while (queue_.empty() && !end_) {
      auto now = std::chrono::steady_clock::now();
      if (answer_deadline_ && now >= *answer_deadline_) {
        end_ = answer_timeout_;
        break;
      }
      if (!wait || (deadline && now >= *deadline)) break;
      auto until = deadline;
      if (answer_deadline_ && (!until || *answer_deadline_ < *until)) until = answer_deadline_;
      if (until) {
        ready_.wait_until(lock, *until);
      } else {
        ready_.wait(lock);
      }
    }
    // The result is built in place: moving a finished TwsResult into the
    // optional makes g++ 12 see a maybe-uninitialized read of the reply.
    std::optional<TwsResult<Reply>> out;
    if (!queue_.empty()) {
      out.emplace(std::in_place, std::move(queue_.front()));
      queue_.pop_front();
    } else if (end_) {
      out.emplace(std::unexpect, *end_);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Reply> queue_;
  std::optional<Error> end_;
  std::size_t limit_;
  bool answered_ = false;
  std::optional<std::chrono::steady_clock::time_point> answer_deadline_;
  Error answer_timeout_;
};

}  // namespace detail

template <class Reply>
class ReplyStream {
 public:
  // Built by the client: `on_cancel` unregisters the route and sends the
  // cancel message; it runs at most once.
  ReplyStream(std::shared_ptr<detail::ReplyQueue<Reply>> queue, std::function<void()> on_cancel)
      : queue_(std::move(queue)), on_cancel_(std::move(on_cancel)) {}
  // A stream that has already ended (also what a moved-from stream becomes).
  ReplyStream() = default;
  ReplyStream(const ReplyStream&) = delete;
  ReplyStream& operator=(const ReplyStream&) = delete;
  ReplyStream(ReplyStream&& other) noexcept
      : queue_(std::move(other.queue_)), on_cancel_(std::exchange(other.on_cancel_, nullptr)) {}
  ReplyStream& operator=(ReplyStream&& other) noexcept {
    if (this != &other) {
      cancel();
      queue_ = std::move(other.queue_);
      on_cancel_ = std::exchange(other.on_cancel_, nullptr);
    }
    return *this;
  }
  ~ReplyStream() { cancel(); }

  // Waits without limit for the next reply or the end of the stream.
  TwsResult<Reply> next() {
    if (!queue_) return std::unexpected(no_stream());
    return *queue_->take(true, std::nullopt);
  }

  // Waits at most `timeout`; std::nullopt when nothing arrived in time.
  std::optional<TwsResult<Reply>> next_for(std::chrono::steady_clock::duration timeout) {
    if (!queue_) return TwsResult<Reply>(std::unexpected(no_stream()));
    return queue_->take(true, std::chrono::steady_clock::now() + timeout);
  }

  // Takes a reply that is already there, without waiting.
  std::optional<TwsResult<Reply>> try_next() {
    if (!queue_) return TwsResult<Reply>(std::unexpected(no_stream()));
    return queue_->take(false, std::nullopt);
  }

  // Ends the stream (replies already queued are still handed out) and sends
  // the request's cancel message if it has one and the connection is up.
  // Safe to call more than once.
  void cancel() {
    if (!queue_) return;
    if (auto on_cancel = std::exchange(on_cancel_, nullptr)) on_cancel();
    queue_->end(Error{ErrorKind::Closed, 0, "reply stream cancelled"});
  }

  // True once the end has been reached or set (replies may still be queued).
  bool ended() const { return !queue_ || queue_->ended(); }

 private:
  static Error no_stream() { return Error{ErrorKind::Closed, 0, "reply stream closed"}; }

  std::shared_ptr<detail::ReplyQueue<Reply>> queue_;
  std::function<void()> on_cancel_;
};

}  // namespace vexmoril::ibkr::tws
