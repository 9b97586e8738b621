#include "http/server.hpp"

#include <atomic>
#include <chrono>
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
  asio::mutable_buffer prepare(std::size_t limit) {
    if (begin_ > 0) {
      std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (data_.size() - end_ < 1024 && data_.size() < limit)
      data_.resize(std::min(limit, std::max(initialBufferBytes, data_.size() * 2)));
    return asio::buffer(data_.data() + end_, data_.size() - end_);
  }
  void commit(std::size_t count) { end_ += count; }
  bool full() const { return end_ == data_.size(); }
  std::size_t size() const { return data_.size(); }

 private:
  std::vector<char> data_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

class Connection {
 public:
  Connection(tcp::socket socket, const RequestRouter& router)
      : socket_(std::move(socket)), router_(router) {}

  asio::awaitable<void> run();

 private:
  asio::awaitable<bool> readMore(std::size_t limit);
  asio::awaitable<void> refuse(Refusal refusal);
  asio::awaitable<bool> sendReply(const Framing& framing);
  asio::awaitable<bool> discardBody(const ParseResult& parsed, std::uint64_t limit);
  asio::awaitable<bool> writeAll(std::string_view bytes, int flags = 0);

  tcp::socket socket_;
  const RequestRouter& router_;
  ReadBuffer buffer_;
  Request request_;
  Reply reply_;
  std::string head_;
};

asio::awaitable<bool> Connection::readMore(std::size_t limit) {
  auto space = buffer_.prepare(limit);
  if (space.size() == 0) co_return false;
  auto [ec, n] = co_await socket_.async_read_some(space, asTuple);
  if (ec || n == 0) co_return false;
  buffer_.commit(n);
  co_return true;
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
      if (buffer_.pending().empty() && !co_await readMore(initialBufferBytes * 16)) co_return false;
      auto take = std::min<std::uint64_t>(remaining, buffer_.pending().size());
      buffer_.consume(static_cast<std::size_t>(take));
      remaining -= take;
    }
    co_return true;
  }
  if (parsed.body.kind == BodyFraming::Kind::chunked) {
    ChunkedBodySkipper skipper;
    std::uint64_t seen = 0;
    for (;;) {
      if (buffer_.pending().empty() && !co_await readMore(initialBufferBytes * 16)) co_return false;
      auto step = skipper.feed(buffer_.pending());
      buffer_.consume(step.consumed);
      seen += step.consumed;
      if (step.malformed || seen > limit) co_return false;
      if (step.done) co_return true;
    }
  }
  co_return true;
}

asio::awaitable<bool> Connection::sendReply(const Framing& framing) {
  const bool chunked = framing.body == Framing::Body::chunked;
  const bool sendBody = framing.body != Framing::Body::none;
  std::int64_t budget = framing.body == Framing::Body::exact ? framing.length : INT64_MAX;

  // The head and the in-memory bytes after it go out together; a file section follows with
  // the head held back until it joins the file's first packet.
  std::string& out = head_;
  bool clean = true;
  if (sendBody) {
    for (const BodySegment& segment : reply_.segments()) {
      std::int64_t length = std::min(segment.length, budget);
      if (length <= 0) break;
      budget -= length;
      if (chunked) {
        char size[32];
        int written = std::snprintf(size, sizeof size, "%llx\r\n",
                                    static_cast<unsigned long long>(length));
        out.append(size, static_cast<std::size_t>(written));
      }
      if (segment.file == nullptr) {
        out.append(reply_.bytesOf(segment).substr(0, static_cast<std::size_t>(length)));
      } else {
        if (!co_await writeAll(out, platform::moreDataFlag())) co_return false;
        out.clear();
        auto outcome =
            co_await platform::sendFileSection(socket_, *segment.file, segment.offset, length);
        if (outcome != platform::SendOutcome::complete) co_return false;
      }
      if (chunked) out.append("\r\n");
    }
    if (chunked) out.append("0\r\n\r\n");
    if (framing.body == Framing::Body::exact && budget > 0) clean = false;
  }
  if (!out.empty() && !co_await writeAll(out)) co_return false;
  co_return clean;
}

asio::awaitable<void> Connection::run() {
  platform::tuneAcceptedSocket(socket_);
  for (;;) {
    ParseResult parsed;
    HeaderScan scan;
    for (;;) {
      parsed = parseRequest(buffer_.pending(), request_, scan);
      if (parsed.status != ParseResult::Status::needMore) break;
      if (!co_await readMore(maxHeaderBytes + headerSlackBytes + 1)) {
        asio::error_code ec;
        socket_.close(ec);
        co_return;
      }
    }
    if (parsed.status == ParseResult::Status::refused) {
      co_await refuse(parsed.refusal);
      co_return;
    }

    const std::size_t headerBytes = parsed.consumed;
    const std::uint64_t bufferedBody = buffer_.pending().size() - headerBytes;
    bool keepAlive = parsed.keepAlive;
    std::uint64_t bodyLimit = maxDiscardedBody;
    reply_.clear();
    if (request_.method == "OPTIONS" && request_.target == "*") {
      bodyLimit = maxOptionsBody;
      reply_.setHeader("Content-Length", "0");
      reply_.sendStatus(200);
    } else {
      router_(request_, reply_);
    }
    if (reply_.abandoned()) {
      log::printf("http: %s", *reply_.abandoned());
      break;
    }
    // A body the client has not sent yet, because it waits for 100 Continue, or one too large
    // to throw away, ends the connection after the reply.
    if (parsed.body.kind == BodyFraming::Kind::length &&
        parsed.body.length > bufferedBody &&
        (parsed.expectContinue || parsed.body.length - bufferedBody > bodyLimit))
      keepAlive = false;
    if (parsed.body.kind == BodyFraming::Kind::chunked && parsed.expectContinue) keepAlive = false;

    RequestFacts facts{request_.method == "HEAD", request_.atLeastHttp11(), keepAlive};
    Framing framing = frameReply(reply_, facts, currentDateText(), head_);
    bool sent = co_await sendReply(framing);
    reply_.clear();  // closes the entries the reply held
    if (!sent || !framing.keepAlive) break;

    buffer_.consume(headerBytes);
    if (!co_await discardBody(parsed, bodyLimit)) break;
  }
  asio::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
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

// Serves one connection on its own coroutine. A failure inside it ends only that connection.
void spawnConnection(asio::io_context& context, tcp::socket socket, const RequestRouter& router) {
  auto connection = std::make_shared<Connection>(std::move(socket), router);
  asio::co_spawn(
      context, [connection]() { return connection->run(); },
      [](std::exception_ptr error) {
        if (!error) return;
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          log::printf("http: panic serving connection: %s", e.what());
        } catch (...) {
          log::printf("http: panic serving connection");
        }
      });
}

}  // namespace

struct Server::Impl {
  explicit Impl(RequestRouter r) : router(std::move(r)) {
    unsigned threads = platform::usableProcessorCount();
    for (unsigned i = 0; i < threads; ++i)
      contexts.push_back(std::make_unique<asio::io_context>(1));
  }

  asio::awaitable<void> acceptLoop();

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
    spawnConnection(target, std::move(socket), router);
  }
}

Server::Server(RequestRouter router) : impl_(std::make_unique<Impl>(std::move(router))) {}
Server::~Server() = default;

Result<void, std::string> Server::listen(std::uint16_t port) {
  impl_->acceptor = std::make_unique<tcp::acceptor>(*impl_->contexts[0]);
  auto opened = platform::openListener(*impl_->acceptor, port);
  if (!opened.ok())
    return fail(describe("listen", opened.error().step, ":" + std::to_string(port),
                         opened.error().code));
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
  spawnConnection(target, std::move(socket), impl_->router);
}

}  // namespace cobaltine::http
