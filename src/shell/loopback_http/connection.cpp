#include "shell/loopback_http/connection.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstring>

#include <fmt/format.h>

#include "shell/loopback_http/limits.hpp"
#include "util/http_status.hpp"

namespace velmora::http1 {
namespace {

using std::chrono::milliseconds;

}  // namespace

std::shared_ptr<BodyReservation> BodyReservation::take(
    const std::shared_ptr<std::atomic<std::uint64_t>>& used, std::uint64_t bytes,
    std::uint64_t bound) {
  std::uint64_t now = used->load();
  do {
    if (bytes > bound || now > bound - bytes) return nullptr;
  } while (!used->compare_exchange_weak(now, now + bytes));
  return std::shared_ptr<BodyReservation>(new BodyReservation(used, bytes));
}

bool BodyReservation::grow(std::uint64_t more, std::uint64_t bound) {
  std::uint64_t now = used_->load();
  do {
    if (more > bound || now > bound - more) return false;
  } while (!used_->compare_exchange_weak(now, now + more));
  bytes_ += more;
  return true;
}

bool ServerState::close_oldest_awaiting_body() {
  if (awaiting_body.empty()) return false;
  awaiting_body.front()->close();  // takes itself off the list
  return true;
}

Connection::Connection(ServerState& server, tcp::socket socket)
    : server_(server), socket_(std::move(socket)), timer_(server.io), reply_timer_(server.io) {}

Connection::~Connection() {
  proven();
  body_arrived();
  server_.connections.erase(this);
}

void Connection::proven() {
  if (!unproven_id_) return;
  server_.unproven->proven(*unproven_id_);
  unproven_id_.reset();
}

void Connection::body_arrived() {
  if (!awaiting_body_at_) return;
  server_.awaiting_body.erase(*awaiting_body_at_);
  awaiting_body_at_.reset();
}

void Connection::start() {
  server_.connections.insert(this);
  // Past the bound the oldest unproven connection is closed, this one when the bound is 0.
  unproven_id_ = server_.unproven->add([this] { close(); });
  if (closed_) return;
  asio::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  arm(server_.limits.header_deadline);
  read_head();
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  proven();  // no longer a connection that could be closed to make room
  body_arrived();
  auto keep = std::move(held_self_);  // released when this function is done with the members
  request_hold_.reset();
  if (auto stream = std::move(stream_)) stream->closed();
  asio::error_code ignored;
  ++timer_generation_;
  timer_.cancel();
  reply_timer_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// Closes the connection when `after` passes before the timer is armed again or cancelled.
void Connection::arm(milliseconds after) {
  when_timer(after, [](Connection& self) { self.close(); });
}

// Runs `then` after `after` unless the timer is set again or stopped first. A wait that has
// already ended but not yet run is recognised by its generation.
template <class F>
void Connection::when_timer(milliseconds after, F then) {
  const std::uint64_t generation = ++timer_generation_;
  timer_.expires_after(after);
  timer_.async_wait([weak = weak_from_this(), generation, then](const asio::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->closed_ || self->timer_generation_ != generation) return;
    then(*self);
  });
}

void Connection::stop_timer() {
  ++timer_generation_;
  timer_.cancel();
}

void Connection::read_head() {
  if (closed_) return;
  if (!line_screened_ && !screen_request_line()) return;
  if (auto end = find_head_end(in_)) {
    stop_timer();
    std::string head = in_.substr(0, *end);
    in_.erase(0, *end);
    handle_head(head);
    return;
  }
  if (in_.size() > kMaxRequestHeadBytes) return refuse(431, "the request head is too large");
  auto buffer = std::make_shared<std::array<char, kSocketReadBytes>>();
  socket_.async_read_some(asio::buffer(*buffer), [self = shared_from_this(), buffer](
                                                     const asio::error_code& ec, std::size_t n) {
    if (ec || self->closed_) return self->close();
    if (self->in_.empty() && self->idle_) {
      // The first byte of the next request: from now on its head has to arrive in time.
      self->idle_ = false;
      self->arm(self->server_.limits.header_deadline);
    }
    self->in_.append(buffer->data(), n);
    self->read_head();
  });
}

// Once the request line is in, the handler may refuse the request or count the connection as a
// client's before the rest of the head has come. False when the request has been refused.
bool Connection::screen_request_line() {
  auto end = in_.find('\n');
  if (end == std::string::npos) return true;
  line_screened_ = true;
  std::string_view line(in_.data(), end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return true;  // malformed: the head's parser answers it
  bool shown = false;
  auto refusal =
      server_.handler.admit_line(line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1), shown);
  if (refusal) {
    refuse(*refusal);
    return false;
  }
  if (shown) proven();
  return true;
}

void Connection::handle_head(std::string_view text) {
  line_screened_ = false;  // the next request's line is screened again
  head_only_ = false;
  reply_fields_.clear();
  auto parsed = parse_request_head(text);
  if (!parsed) return refuse(parsed.error().status, parsed.error().reason);
  request_ = std::move(*parsed);
  head_only_ = request_.method == "HEAD";
  keep_open_ = request_.keep_alive;
  if (auto refusal = server_.handler.admit(request_, reply_fields_)) return refuse(*refusal);
  request_hold_ = server_.handler.hold_admitted(request_);
  proven();
  body_.clear();
  reservation_.reset();
  const std::uint64_t declared = request_.content_length.value_or(0);
  if (declared == 0 && !request_.chunked) return serve();
  const auto& limits = server_.limits;
  if (declared > limits.max_request_body) return refuse(413, "the request body is too large");
  // A chunked body is counted as its bytes arrive.
  reservation_ = BodyReservation::take(server_.bodies_in_flight, request_.chunked ? 0 : declared,
                                       limits.max_bodies_in_flight);
  if (!reservation_) return refuse(503, "too many request bodies at once");
  awaiting_body_at_ = server_.awaiting_body.insert(server_.awaiting_body.end(), this);
  if (server_.awaiting_body.size() > limits.max_connections_awaiting_body)
    server_.close_oldest_awaiting_body();
  if (closed_) return;
  if (request_.expect_continue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kContinue),
                      [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                        if (ec) return self->close();
                        self->start_body();
                      });
    return;
  }
  start_body();
}

void Connection::start_body() {
  body_begun_ = body_moved_ = std::chrono::steady_clock::now();
  body_samples_.assign(1, {body_begun_, 0});
  const std::size_t length =
      request_.chunked ? in_.size() : static_cast<std::size_t>(*request_.content_length);
  const std::size_t buffered = std::min(length, in_.size());
  body_received_ = buffered;
  check_body();
  if (closed_) return;
  if (request_.chunked) return read_chunked();
  // The body's one copy, which moves on to the handler. Its whole length is reserved, but pages
  // that nothing has been written to cost no memory: what is resident grows with what arrives.
  body_.reserve(length);
  body_.assign(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(buffered));
  in_.erase(0, buffered);
  read_body(buffered);
}

void Connection::body_progress(std::size_t n) {
  body_received_ += n;
  if (n > 0) body_moved_ = std::chrono::steady_clock::now();
}

// Closes the connection when the body stalls, when it has not arrived by its deadline (the grace
// time and one second per minimum rate of its size, declared or received when chunked), or when
// it falls below the minimum rate over its rate window; else looks again a tenth of the window
// later. Each look leaves a sample of what had arrived by then, from which a later look measures.
void Connection::check_body() {
  using std::chrono::steady_clock;
  const auto& limits = server_.limits;
  const auto now = steady_clock::now();
  const std::uint64_t size = request_.chunked ? body_.size() : *request_.content_length;
  const std::uint64_t rate = std::max<std::uint64_t>(limits.body_minimum_rate, 1);
  const auto deadline = body_begun_ + limits.body_grace +
                        milliseconds(size / rate * 1000 + size % rate * 1000 / rate);
  const auto stalled = body_moved_ + limits.body_stall_timeout;
  if (now >= deadline || now >= stalled) return close();
  const auto window = std::max(limits.body_rate_window, milliseconds(10));
  const auto tick = window / 10;
  // The newest sample at least a window old is where the window begins (the first one while the
  // body is younger than a window).
  while (body_samples_.size() > 1 && body_samples_[1].first <= now - window)
    body_samples_.pop_front();
  if (now - body_begun_ >= limits.body_rate_start) {
    const auto& [since, received_then] = body_samples_.front();
    const auto span = std::chrono::duration_cast<milliseconds>(now - since) - tick;
    if (span > milliseconds(0)) {
      const auto wanted =
          static_cast<unsigned __int128>(rate) * static_cast<std::uint64_t>(span.count()) / 1000;
      if (body_received_ - received_then < wanted) return close();
    }
  }
  // A sample at most every half tick: looks at the deadline or the stall time add none.
  if (now - body_samples_.back().first >= tick / 2) body_samples_.emplace_back(now, body_received_);
  const auto next = std::min({now + tick, deadline, stalled});
  when_timer(std::chrono::ceil<milliseconds>(next - now),
             [](Connection& self) { self.check_body(); });
}

void Connection::read_body(std::size_t have) {
  const std::size_t length = static_cast<std::size_t>(*request_.content_length);
  if (have == length) {
    stop_timer();
    body_arrived();
    return serve();
  }
  std::size_t piece = std::min(length - have, kMaxBodyReadBytes);
  body_.resize(have + piece);  // within the reserved capacity: nothing moves
  socket_.async_read_some(
      asio::buffer(body_.data() + have, piece),
      [self = shared_from_this(), have](const asio::error_code& ec, std::size_t n) {
        if (ec || self->closed_) return self->close();
        self->body_.resize(have + n);
        self->body_progress(n);
        self->read_body(have + n);
      });
}

void Connection::read_chunked() {
  const std::size_t before = body_.size();
  const auto status = chunked_.feed(in_, body_, server_.limits.max_request_body);
  if (!reservation_->grow(body_.size() - before, server_.limits.max_bodies_in_flight))
    return refuse(503, "too many request bodies at once");
  switch (status) {
    case ChunkedDecoder::Status::Done:
      stop_timer();
      body_arrived();
      chunked_ = {};
      return serve();
    case ChunkedDecoder::Status::Malformed:
      return refuse(400, "malformed chunked body");
    case ChunkedDecoder::Status::TooLarge:
      return refuse(413, "the request body is too large");
    case ChunkedDecoder::Status::TrailerTooLarge:
      return refuse(431, "the trailer section is too large");
    case ChunkedDecoder::Status::NeedMore:
      break;
  }
  auto buffer = std::make_shared<std::array<char, kSocketReadBytes>>();
  socket_.async_read_some(asio::buffer(*buffer), [self = shared_from_this(), buffer](
                                                     const asio::error_code& ec, std::size_t n) {
    if (ec || self->closed_) return self->close();
    self->in_.append(buffer->data(), n);
    self->body_progress(n);
    self->read_chunked();
  });
}

void Connection::serve() {
  const std::uint64_t id = ++requests_;
  serving_ = id;
  // Nothing else holds the connection while the handler works on its answer.
  held_self_ = shared_from_this();
  Request request{std::move(request_), std::move(body_), std::move(reservation_)};
  body_ = {};
  server_.handler.serve(std::move(request),
                        Responder(server_.weak_from_this(), weak_from_this(), id));
}

void Connection::answer(std::uint64_t id, Reply reply) {
  if (closed_ || id != serving_) return;
  serving_ = 0;
  reply_timer_.cancel();
  auto keep = std::move(held_self_);
  respond(std::move(reply));
}

void Connection::answer_by(std::uint64_t id, milliseconds after, Reply fallback) {
  if (closed_ || id != serving_) return;
  reply_timer_.expires_after(after);
  reply_timer_.async_wait([weak = weak_from_this(), id,
                           fallback = std::move(fallback)](const asio::error_code& ec) mutable {
    if (ec) return;
    if (auto self = weak.lock()) self->answer(id, std::move(fallback));
  });
}

// Answers and shuts the connection: its send side at once, the rest when the client has gone or
// after a short linger, so that a client still sending can read the refusal.
void Connection::refuse(int status, std::string_view reason) {
  refuse(server_.handler.refusal(status, reason));
}

void Connection::refuse(Reply reply) {
  body_arrived();  // a body that is refused is no longer awaited
  reply.close = true;
  respond(std::move(reply));
}

std::string Connection::head_of(const Reply& reply, std::optional<std::uint64_t> length) const {
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\n", reply.status, http::reason_phrase(reply.status));
  if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  for (const auto& [name, value] : reply_fields_) head += name + ": " + value + "\r\n";
  if (length) head += fmt::format("Content-Length: {}\r\n", *length);
  if (close_after_) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

void Connection::respond(Reply reply) {
  if (closed_) return;
  close_after_ = reply.close || !keep_open_;
  const std::uint64_t length = reply.source ? reply.source->length() : reply.body.size();
  std::string head = head_of(reply, length);
  if (head_only_) return send(std::move(head), nullptr, 0);
  if (!reply.source) {
    head += reply.body;  // one write for head and body
    return send(std::move(head), nullptr, 0);
  }
  // The first piece of the file goes out with the head.
  read_piece(std::move(head), std::move(reply.source), 0);
}

void Connection::read_piece(std::string prefix, std::shared_ptr<const BodySource> body,
                            std::uint64_t offset) {
  asio::post(server_.workers, [self = shared_from_this(), prefix = std::move(prefix),
                               body = std::move(body), offset]() mutable {
    auto bytes = body->read(offset, kFileBodyPieceBytes);
    asio::io_context& io = self->server_.io;
    asio::post(io, [self = std::move(self), prefix = std::move(prefix), body = std::move(body),
                    offset, bytes = std::move(bytes)]() mutable {
      if (self->closed_) return;
      if (!bytes || bytes->empty()) {
        // The file changed under the answer: its length is promised, so only closing is left.
        self->server_.handler.body_failed(bytes ? "the file ended early" : bytes.error());
        return self->close();
      }
      std::uint64_t next = offset + bytes->size();
      self->send(prefix + *bytes, next < body->length() ? body : nullptr, next);
    });
  });
}

// Writes `data`; then the rest of `body` from `offset`, or the next request.
void Connection::send(std::string data, std::shared_ptr<const BodySource> body,
                      std::uint64_t offset) {
  auto buffer = std::make_shared<std::string>(std::move(data));
  asio::async_write(socket_, asio::buffer(*buffer),
                    [self = shared_from_this(), buffer, body = std::move(body), offset](
                        const asio::error_code& ec, std::size_t) mutable {
                      if (ec || self->closed_) return self->close();
                      if (body) return self->read_piece({}, std::move(body), offset);
                      self->finished();
                    });
}

void Connection::finished() {
  request_hold_.reset();  // the answer has been written
  if (close_after_) return linger();
  // Kept alive: the next request may be in the buffer already, else it must come in time.
  idle_ = in_.empty();
  arm(idle_ ? server_.limits.idle_timeout : server_.limits.header_deadline);
  read_head();
}

void Connection::linger() {
  asio::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  lingered_ = 0;
  arm(kMaxLingerTime);
  drain();
}

void Connection::drain() {
  auto buffer = std::make_shared<std::array<char, kSocketReadBytes>>();
  socket_.async_read_some(asio::buffer(*buffer), [self = shared_from_this(), buffer](
                                                     const asio::error_code& ec, std::size_t n) {
    self->lingered_ += n;
    if (ec || self->closed_ || self->lingered_ > kMaxLingerBytes) return self->close();
    self->drain();
  });
}

void Connection::answer_with_stream(std::uint64_t id, Reply head,
                                    std::shared_ptr<ReplyStream> stream, KeepAlive keep_alive) {
  if (closed_ || id != serving_) return;
  serving_ = 0;
  reply_timer_.cancel();
  auto keep = std::move(held_self_);
  stop_timer();
  close_after_ = true;
  // A HEAD answer has no body: the stream's head goes out alone, and the connection ends.
  if (head_only_) return send(head_of(head, std::nullopt), nullptr, 0);
  stream_ = std::move(stream);
  keep_alive_ = std::move(keep_alive);
  // Opened before its head is written: whatever the stream has once the client sees the head
  // reaches the client.
  auto weak_server = server_.weak_from_this();
  auto weak = weak_from_this();
  stream_->opened([weak_server, weak] {
    if (auto server = weak_server.lock())
      asio::post(server->io, [weak] {
        if (auto self = weak.lock()) self->stream_ready();
      });
  });
  write_stream(head_of(head, std::nullopt) + head.body);
  // The client sends nothing more; a read ends when it goes away.
  watch_client();
}

void Connection::stream_ready() {
  if (closed_ || !stream_) return;
  if (stream_->cut()) return close();
  pump_stream();
}

void Connection::watch_client() {
  auto buffer = std::make_shared<std::array<char, 512>>();
  socket_.async_read_some(asio::buffer(*buffer), [self = shared_from_this(), buffer](
                                                     const asio::error_code& ec, std::size_t) {
    if (ec || self->closed_) return self->close();
    self->watch_client();
  });
}

void Connection::pump_stream() {
  if (writing_) return;
  bool ended = false;
  std::string data = stream_->take(ended);
  if (data.empty()) {
    if (ended) close();
    return;
  }
  write_stream(std::move(data));
}

void Connection::write_stream(std::string data) {
  writing_ = true;
  stream_out_ = std::move(data);
  stream_sent_ = 0;
  write_stream_piece();
}

// Writes what the socket takes now; a client that takes nothing for the stall time-out is
// closed, so what is queued for it cannot grow while it does not read.
void Connection::write_stream_piece() {
  const std::uint64_t piece = ++stream_pieces_;
  reply_timer_.expires_after(server_.limits.stream_stall_timeout);
  reply_timer_.async_wait([weak = weak_from_this(), piece](const asio::error_code& ec) {
    auto self = weak.lock();
    if (!ec && self && self->writing_ && self->stream_pieces_ == piece) self->close();
  });
  std::string_view rest = std::string_view(stream_out_).substr(stream_sent_);
  socket_.async_write_some(asio::buffer(rest.data(), rest.size()),
                           [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                             if (ec || self->closed_) return self->close();
                             self->stream_sent_ += n;
                             if (self->stream_sent_ < self->stream_out_.size())
                               return self->write_stream_piece();
                             self->reply_timer_.cancel();
                             self->writing_ = false;
                             std::string().swap(self->stream_out_);
                             if (self->stream_) self->stream_->written();
                             self->keep_alive_later();
                             self->pump_stream();
                           });
}

void Connection::keep_alive_later() {
  if (keep_alive_.text.empty() || keep_alive_.every <= milliseconds(0)) return;
  when_timer(keep_alive_.every, [](Connection& self) {
    if (!self.writing_) self.write_stream(self.keep_alive_.text);
  });
}

}  // namespace velmora::http1
