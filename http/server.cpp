#include "http/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <span>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "http/framing.hpp"
#include "http/http_date.hpp"
#include "http/request_parser.hpp"
#include "log/process_log.hpp"
#include "platform/network.hpp"
#include "platform/system_message.hpp"

namespace cobaltine::http {
namespace {

using asio::ip::tcp;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Body bytes the server reads and throws away after a reply before it prefers to close.
constexpr std::uint64_t maxDiscardedBody = 256 * 1024;
// Body bytes thrown away after OPTIONS * before the connection is closed instead.
constexpr std::uint64_t maxOptionsBody = 4096;
constexpr std::size_t initialBufferBytes = 4096;

// The Date value, formatted once per second per thread.
std::string_view currentDateText() {
  thread_local std::int64_t cachedSecond = -1;
  thread_local std::string cachedText;
  auto now = std::chrono::system_clock::now();
  auto second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second != cachedSecond) {
    cachedSecond = second;
    cachedText = formatHttpDate(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
  }
  return cachedText;
}

// The bytes received on one connection: [begin, end) not yet consumed.
class ReadBuffer {
 public:
  std::string_view pending() const { return {data_.data() + begin_, end_ - begin_}; }
  void consume(std::size_t count) {
    begin_ += count;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for the next read, moving pending bytes to the front and growing up to `limit`.
  // At least `minimum` bytes of room unless that would pass `limit`.
  asio::mutable_buffer prepare(std::size_t limit, std::size_t minimum = 1024) {
    if (begin_ > 0) {
      std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (data_.size() - end_ < minimum && data_.size() < limit)
      data_.resize(std::min(
          limit, std::max({initialBufferBytes, data_.size() * 2, end_ + minimum})));
    return asio::buffer(data_.data() + end_, data_.size() - end_);
  }
  void reset() { begin_ = end_ = 0; }
  void commit(std::size_t count) { end_ += count; }
  bool full() const { return end_ == data_.size(); }
  std::size_t size() const { return data_.size(); }

 private:
  std::vector<char> data_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// What a connection needs only while a request is in flight. Idle connections hand it back
// to a per-thread pool, so thousands of idle keep-alive connections cost almost nothing.
struct RequestState {
  ReadBuffer buffer;
  Request request;
  Reply reply;
  std::string head;
  std::vector<asio::const_buffer> pieces;
  std::string chunkSizes;
};

class RequestStatePool {
 public:
  static std::unique_ptr<RequestState> acquire() {
    auto& pool = instance();
    if (pool.empty()) return std::make_unique<RequestState>();
    auto state = std::move(pool.back());
    pool.pop_back();
    return state;
  }
  static void release(std::unique_ptr<RequestState> state) {
    auto& pool = instance();
    if (pool.size() >= maxPooled || state->buffer.size() > maxPooledBuffer) return;
    state->reply.clear();
    state->buffer.reset();
    pool.push_back(std::move(state));
  }

 private:
  static constexpr std::size_t maxPooled = 32;
  static constexpr std::size_t maxPooledBuffer = 64 * 1024;
  static std::vector<std::unique_ptr<RequestState>>& instance() {
    thread_local std::vector<std::unique_ptr<RequestState>> pool;
    return pool;
  }
};

// One accepted connection. While it waits for a request it holds no coroutine and no
// request buffer: just a pending read of the first few bytes. Those bytes start a coroutine
// that serves requests for as long as they keep coming without a pause.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const RequestRouter& router)
      : socket_(std::move(socket)), router_(router) {}

  void awaitRequest();

 private:
  asio::awaitable<void> run(std::size_t firstByteCount);
  asio::awaitable<bool> readMore(std::size_t limit);
  asio::awaitable<void> refuse(Refusal refusal);
  asio::awaitable<bool> sendReply(const Framing& framing);
  asio::awaitable<bool> discardBody(const ParseResult& parsed, std::uint64_t limit);
  asio::awaitable<bool> writeAll(std::string_view bytes, int flags = 0);
  asio::awaitable<bool> writePieces(std::vector<asio::const_buffer>& pieces, int flags);
  asio::awaitable<void> lingerBeforeClose();
  ReadBuffer& buffer() { return state_->buffer; }

  tcp::socket socket_;
  const RequestRouter& router_;
  std::unique_ptr<RequestState> state_;
  std::array<char, 128> firstBytes_;  // enough for most requests a load tool sends
};

// Reads more of the current request into its buffer. Asio tries the read at once and waits
// for readiness only when nothing has arrived.
asio::awaitable<bool> Connection::readMore(std::size_t limit) {
  auto space = buffer().prepare(limit);
  if (space.size() == 0) co_return false;
  auto [ec, n] = co_await socket_.async_read_some(space, asTuple);
  if (ec || n == 0) co_return false;
  buffer().commit(n);
  co_return true;
}

void logConnectionFailure(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log::printf("http: panic serving connection: %s", e.what());
  } catch (...) {
    log::printf("http: panic serving connection");
  }
}

void Connection::awaitRequest() {
  socket_.async_read_some(
      asio::buffer(firstBytes_), [self = shared_from_this()](asio::error_code ec, std::size_t n) {
        if (ec || n == 0) {
          asio::error_code ignored;
          self->socket_.close(ignored);
          return;
        }
        // A failure inside the handling of one request ends only this connection.
        asio::co_spawn(
            self->socket_.get_executor(), [self, n]() { return self->run(n); },
            logConnectionFailure);
      });
}

asio::awaitable<bool> Connection::writeAll(std::string_view bytes, int flags) {
  while (!bytes.empty()) {
    auto [ec, n] = co_await socket_.async_send(asio::buffer(bytes.data(), bytes.size()),
                                               flags, asTuple);
    if (ec) co_return false;
    bytes.remove_prefix(n);
  }
  co_return true;
}

asio::awaitable<void> Connection::refuse(Refusal refusal) {
  co_await writeAll(refusalBytes(refusal));
  asio::error_code ec;
  if (refusal == Refusal::headerTooLarge) {
    // Let the client read the refusal before the connection goes away under it.
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    asio::steady_timer linger(socket_.get_executor(), std::chrono::milliseconds(500));
    co_await linger.async_wait(asTuple);
  }
  socket_.close(ec);
}

asio::awaitable<bool> Connection::discardBody(const ParseResult& parsed, std::uint64_t limit) {
  if (parsed.body.kind == BodyFraming::Kind::length) {
    std::uint64_t remaining = parsed.body.length;
    if (remaining > limit) co_return false;
    while (remaining > 0) {
      if (buffer().pending().empty() && !co_await readMore(initialBufferBytes * 16)) co_return false;
      auto take = std::min<std::uint64_t>(remaining, buffer().pending().size());
      buffer().consume(static_cast<std::size_t>(take));
      remaining -= take;
    }
    co_return true;
  }
  if (parsed.body.kind == BodyFraming::Kind::chunked) {
    ChunkedBodySkipper skipper;
    std::uint64_t seen = 0;
    for (;;) {
      if (buffer().pending().empty() && !co_await readMore(initialBufferBytes * 16)) co_return false;
      auto step = skipper.feed(buffer().pending());
      buffer().consume(step.consumed);
      seen += step.consumed;
      if (step.malformed || seen > limit) co_return false;
      if (step.done) co_return true;
    }
  }
  co_return true;
}

asio::awaitable<bool> Connection::writePieces(std::vector<asio::const_buffer>& pieces,
                                              int flags) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    auto [ec, sent] = co_await socket_.async_send(
        std::span(pieces.data() + first, pieces.size() - first), flags, asTuple);
    if (ec) co_return false;
    while (sent > 0 && first < pieces.size()) {
      std::size_t take = std::min(sent, pieces[first].size());
      pieces[first] += take;
      sent -= take;
      if (pieces[first].size() == 0) ++first;
    }
    while (first < pieces.size() && pieces[first].size() == 0) ++first;
  }
  pieces.clear();
  co_return true;
}

// The head and every in-memory body piece go out in one gathered write; before a file section
// they are sent marked as "more to come", so the head shares a packet with the file's bytes.
asio::awaitable<bool> Connection::sendReply(const Framing& framing) {
  RequestState& state = *state_;
  const Reply& reply = state.reply;
  const bool chunked = framing.body == Framing::Body::chunked;
  std::int64_t budget = framing.body == Framing::Body::exact ? framing.length : INT64_MAX;
  auto& pieces = state.pieces;
  auto& chunkSizes = state.chunkSizes;
  pieces.clear();
  chunkSizes.clear();
  // Reserved up front so the views below stay valid while it fills.
  chunkSizes.reserve(reply.segments().size() * 20 + 8);
  pieces.push_back(asio::buffer(state.head));

  if (framing.body != Framing::Body::none) {
    for (const BodySegment& segment : reply.segments()) {
      std::int64_t length = std::min(segment.length, budget);
      if (length <= 0) break;
      budget -= length;
      if (chunked) {
        char size[24];
        auto end = std::to_chars(size, size + sizeof size, length, 16).ptr;
        std::size_t at = chunkSizes.size();
        chunkSizes.append(size, end);
        chunkSizes.append("\r\n");
        pieces.push_back(asio::buffer(chunkSizes.data() + at, chunkSizes.size() - at));
      }
      if (segment.file == nullptr) {
        auto bytes = reply.bytesOf(segment);
        pieces.push_back(asio::buffer(bytes.data(), static_cast<std::size_t>(length)));
      } else {
        if (!co_await writePieces(pieces, platform::moreDataFlag())) co_return false;
        auto outcome =
            co_await platform::sendFileSection(socket_, *segment.file, segment.offset, length);
        if (outcome != platform::SendOutcome::complete) co_return false;
      }
      if (chunked) pieces.push_back(asio::buffer("\r\n", 2));
    }
    if (chunked) pieces.push_back(asio::buffer("0\r\n\r\n", 5));
  }
  if (!co_await writePieces(pieces, 0)) co_return false;
  // A body shorter than its announced length can only end with the connection.
  co_return !(framing.body == Framing::Body::exact && budget > 0);
}

asio::awaitable<void> Connection::run(std::size_t firstByteCount) {
  asio::error_code ec;
  state_ = RequestStatePool::acquire();
  auto space = buffer().prepare(maxHeaderBytes + headerSlackBytes + 1, firstByteCount);
  std::memcpy(space.data(), firstBytes_.data(), firstByteCount);
  buffer().commit(firstByteCount);
  for (;;) {
    ParseResult parsed;
    HeaderScan scan;
    for (;;) {
      parsed = parseRequest(buffer().pending(), state_->request, scan);
      if (parsed.status != ParseResult::Status::needMore) break;
      if (!co_await readMore(maxHeaderBytes + headerSlackBytes + 1)) {
        socket_.close(ec);
        co_return;
      }
    }
    if (parsed.status == ParseResult::Status::refused) {
      co_await refuse(parsed.refusal);
      co_return;
    }

    Request& request = state_->request;
    Reply& reply = state_->reply;
    const std::size_t headerBytes = parsed.consumed;
    const std::uint64_t bufferedBody = buffer().pending().size() - headerBytes;
    bool keepAlive = parsed.keepAlive;
    std::uint64_t bodyLimit = maxDiscardedBody;
    reply.clear();
    if (request.method == "OPTIONS" && request.target == "*") {
      bodyLimit = maxOptionsBody;
      reply.setHeader("Content-Length", "0");
      reply.sendStatus(200);
    } else {
      router_(request, reply);
    }
    if (reply.abandoned()) {
      log::printf("http: %s", *reply.abandoned());
      break;
    }
    // A body the client has not sent yet, because it waits for 100 Continue, or one too large
    // to throw away, ends the connection after the reply.
    if (parsed.body.kind == BodyFraming::Kind::length &&
        (parsed.body.length > bodyLimit ||
         (parsed.expectContinue && parsed.body.length > bufferedBody)))
      keepAlive = false;
    if (parsed.body.kind == BodyFraming::Kind::chunked && parsed.expectContinue) keepAlive = false;

    RequestFacts facts{request.method == "HEAD", request.atLeastHttp11(), keepAlive};
    Framing framing = frameReply(reply, facts, currentDateText(), state_->head);
    bool sent = co_await sendReply(framing);
    reply.clear();  // closes the entries the reply held
    // The request is answered: only bytes after it count as unread when the connection closes.
    buffer().consume(headerBytes);
    if (!sent || !framing.keepAlive) break;

    if (!co_await discardBody(parsed, bodyLimit)) break;
    if (buffer().pending().empty()) {
      // Nothing more has arrived: park the connection without its coroutine.
      RequestStatePool::release(std::move(state_));
      awaitRequest();
      co_return;
    }
  }
  const bool unreadInput =
      (state_ && !state_->buffer.pending().empty()) || platform::hasUnreadInput(socket_);
  if (state_) RequestStatePool::release(std::move(state_));
  if (unreadInput) co_await lingerBeforeClose();
  socket_.close(ec);
}

// Closing a socket that holds unread input resets the connection, and the reset destroys
// reply bytes still on their way to the client. So the sending side is shut first and input
// is read and dropped until the client closes too, for a bounded time and amount.
asio::awaitable<void> Connection::lingerBeforeClose() {
  asio::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  asio::steady_timer deadline(socket_.get_executor(), std::chrono::seconds(2));
  // The handler holds the connection: when the deadline passes in the same turn as the last
  // read completes, cancel() below comes too late and the handler still runs, after this
  // coroutine (and with it the last other owner) may have finished.
  deadline.async_wait([self = shared_from_this()](asio::error_code waitError) {
    if (!waitError) {
      asio::error_code ignored;
      self->socket_.cancel(ignored);
    }
  });
  std::array<char, 4096> sink;
  std::size_t dropped = 0;
  while (dropped < maxDiscardedBody) {
    auto [readError, n] = co_await socket_.async_read_some(asio::buffer(sink), asTuple);
    if (readError || n == 0) break;
    dropped += n;
  }
  deadline.cancel();
}

std::string describe(const char* operation, const char* step, std::string_view address,
                     int code) {
  std::string text = operation;
  text += " tcp ";
  text += address;
  text += ": ";
  text += step;
  text += ": ";
  text += platform::systemMessage(code);
  return text;
}

// Serves one connection until it closes.
void spawnConnection(tcp::socket socket, const RequestRouter& router) {
  platform::tuneAcceptedSocket(socket);
  std::make_shared<Connection>(std::move(socket), router)->awaitRequest();
}

}  // namespace

struct Server::Impl {
  explicit Impl(RequestRouter r) : router(std::move(r)) {
    unsigned threads = platform::usableProcessorCount();
    for (unsigned i = 0; i < threads; ++i)
      contexts.push_back(std::make_unique<asio::io_context>(1));
  }

  asio::awaitable<void> acceptLoop();
  void acceptWaiting();

  RequestRouter router;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::string failure;
  std::size_t next = 0;
};

asio::awaitable<void> Server::Impl::acceptLoop() {
  using namespace std::chrono_literals;
  auto pause = 0ms;
  for (;;) {
    asio::io_context& target = *contexts[next];
    next = (next + 1) % contexts.size();
    auto [ec, socket] = co_await acceptor->async_accept(target, asTuple);
    if (ec == asio::error::operation_aborted && !acceptor->is_open()) co_return;
    if (ec) {
      std::string text = describe("accept", "accept4",
                                  "[::]:" + std::to_string(port), ec.value());
      if (!platform::isTemporaryAcceptFailure(ec.value())) {
        failure = text;
        for (auto& context : contexts) context->stop();
        co_return;
      }
      pause = pause == 0ms ? 5ms : std::min<std::chrono::milliseconds>(pause * 2, 1s);
      log::printf("http: Accept error: %v; retrying in %v", text, pause);
      asio::steady_timer timer(acceptor->get_executor(), pause);
      co_await timer.async_wait(asTuple);
      continue;
    }
    pause = 0ms;
    spawnConnection(std::move(socket), router);
    acceptWaiting();
  }
}

// A busy server comes back to the accept loop only once per round of its event queue, so
// taking one connection per round would leave a crowd of new clients waiting for rounds on
// end. The connections already waiting are taken at once, up to a bound; a failure here is left
// for the next asynchronous accept, which meets it again and backs off.
void Server::Impl::acceptWaiting() {
  constexpr int mostAtOnce = 64;
  asio::error_code ec;
  if (!acceptor->non_blocking()) acceptor->non_blocking(true, ec);
  if (ec) return;
  for (int i = 0; i < mostAtOnce; ++i) {
    asio::io_context& target = *contexts[next];
    tcp::socket socket = acceptor->accept(target, ec);
    if (ec) return;
    next = (next + 1) % contexts.size();
    spawnConnection(std::move(socket), router);
  }
}

Server::Server(RequestRouter router) : impl_(std::make_unique<Impl>(std::move(router))) {}
Server::~Server() = default;

Result<void, std::string> Server::listen(std::uint16_t port) {
  impl_->acceptor = std::make_unique<tcp::acceptor>(*impl_->contexts[0]);
  auto opened = platform::openListener(*impl_->acceptor, port);
  if (!opened.ok()) {
    std::string address(1, ':');
    address += std::to_string(port);
    return fail(describe("listen", opened.error().step, address, opened.error().code));
  }
  impl_->port = impl_->acceptor->local_endpoint().port();
  return {};
}

std::uint16_t Server::port() const { return impl_->port; }

std::string Server::serve() {
  auto idle = asio::make_work_guard(*impl_->contexts[0]);
  if (impl_->acceptor) asio::co_spawn(*impl_->contexts[0], impl_->acceptLoop(), asio::detached);
  std::vector<std::thread> workers;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (std::size_t i = 1; i < impl_->contexts.size(); ++i) {
    guards.push_back(asio::make_work_guard(*impl_->contexts[i]));
    workers.emplace_back([context = impl_->contexts[i].get()] { context->run(); });
  }
  impl_->contexts[0]->run();
  for (auto& context : impl_->contexts) context->stop();
  for (auto& worker : workers) worker.join();
  return impl_->failure;
}

void Server::stop() {
  asio::post(*impl_->contexts[0], [this] {
    asio::error_code ec;
    if (impl_->acceptor) impl_->acceptor->close(ec);
    for (auto& context : impl_->contexts) context->stop();
  });
}

void Server::serveConnection(std::intptr_t nativeSocket) {
  asio::io_context& target = *impl_->contexts[0];
  tcp::socket socket(target);
  asio::error_code ec;
  socket.assign(tcp::v6(), static_cast<tcp::socket::native_handle_type>(nativeSocket), ec);
  if (ec) return;
  spawnConnection(std::move(socket), impl_->router);
}

}  // namespace cobaltine::http
