#include "mux.h"

#include "log.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <charconv>
#include <cstring>

namespace plenvik::net {

using namespace asio::experimental::awaitable_operators;

// ---- MuxStream

MuxStream::MuxStream(const std::shared_ptr<Mux>& mux, std::uint32_t id, bool open)
    : mux_(mux),
      id_(id),
      openState_(open ? OpenState::Open : OpenState::Pending),
      changed_(mux->executor()) {}

Task<std::string> MuxStream::opened() {
  while (openState_ == OpenState::Pending && !reset_) co_await changed_.wait();
  if (openState_ == OpenState::Open && !reset_) co_return std::string();
  co_return failReason_.empty() ? std::string("stream reset") : failReason_;
}

void MuxStream::accept() {
  if (auto m = mux_.lock(); m && !reset_) m->sendFrame(Frame::OpenOk, id_, nullptr, 0);
  openState_ = OpenState::Open;
}

void MuxStream::refuse(const std::string& reason) {
  if (auto m = mux_.lock(); m && !reset_)
    m->sendFrame(Frame::OpenFail, id_, reinterpret_cast<const std::uint8_t*>(reason.data()),
                 reason.size());
  openState_ = OpenState::Failed;
  reset_ = true;
  changed_.notify();
  forgetIfDone();
}

Task<std::size_t> MuxStream::credit() {
  for (;;) {
    auto m = mux_.lock();
    if (reset_ || finOut_ || !m || m->closed()) co_return 0;
    if (credit_ > 0) co_return std::size_t(credit_);
    co_await changed_.wait();
  }
}

void MuxStream::send(const std::uint8_t* data, std::size_t n) {
  auto m = mux_.lock();
  if (!m || reset_ || finOut_) return;
  while (n > 0) {
    const std::size_t part = std::min(n, kMaxFramePayload);
    m->sendFrame(Frame::Data, id_, data, part);
    credit_ -= std::int64_t(part);
    data += part;
    n -= part;
  }
}

Task<std::optional<std::vector<std::uint8_t>>> MuxStream::receive() {
  for (;;) {
    if (!inbox_.empty()) {
      std::vector<std::uint8_t> chunk = std::move(inbox_.front());
      inbox_.pop_front();
      co_return chunk;
    }
    if (reset_) co_return std::nullopt;
    if (finIn_) co_return std::vector<std::uint8_t>();
    co_await changed_.wait();
  }
}

void MuxStream::consumed(std::size_t n) {
  unacknowledged_ += n;
  if (unacknowledged_ < kStreamWindow / 4 || reset_) return;
  if (auto m = mux_.lock()) {
    std::uint8_t more[4];
    putU32(more, std::uint32_t(unacknowledged_));
    m->sendFrame(Frame::Window, id_, more, 4);
  }
  unacknowledged_ = 0;
}

void MuxStream::finish() {
  if (finOut_ || reset_) return;
  finOut_ = true;
  if (auto m = mux_.lock()) m->sendFrame(Frame::Fin, id_, nullptr, 0);
  changed_.notify();
  forgetIfDone();
}

void MuxStream::abort() {
  if (reset_) return;
  reset_ = true;
  if (auto m = mux_.lock()) m->sendFrame(Frame::Reset, id_, nullptr, 0);
  changed_.notify();
  forgetIfDone();
}

void MuxStream::deliver(const std::uint8_t* data, std::size_t n) {
  if (reset_ || finIn_) return;
  inbox_.emplace_back(data, data + n);
  changed_.notify();
}

void MuxStream::deliverFin() {
  finIn_ = true;
  changed_.notify();
  forgetIfDone();
}

void MuxStream::deliverReset() {
  reset_ = true;
  if (openState_ == OpenState::Pending) openState_ = OpenState::Failed;
  changed_.notify();
  forgetIfDone();
}

void MuxStream::deliverWindow(std::uint32_t more) {
  credit_ += more;
  changed_.notify();
}

void MuxStream::deliverOpen(bool ok, std::string reason) {
  if (openState_ != OpenState::Pending) return;
  openState_ = ok ? OpenState::Open : OpenState::Failed;
  if (!ok) {
    failReason_ = reason.empty() ? "refused" : std::move(reason);
    reset_ = true;
  }
  changed_.notify();
  forgetIfDone();
}

void MuxStream::forgetIfDone() {
  if (!gone()) return;
  if (auto m = mux_.lock()) m->forget(id_);
}

// ---- Mux

Mux::Mux(std::unique_ptr<Tls> tls, bool clientSide)
    : tls_(std::move(tls)),
      executor_(tls_->get_executor()),
      clientSide_(clientSide),
      writable_(executor_),
      sendPause_(executor_),
      receivePause_(executor_),
      lastReceived_(std::chrono::steady_clock::now()) {}

Mux::~Mux() = default;

void Mux::start(Handlers handlers, std::uint64_t sendRate, std::uint64_t receiveRate) {
  handlers_ = std::move(handlers);
  sendBucket_.setRate(sendRate);
  receiveBucket_.setRate(receiveRate);
  auto self = shared_from_this();
  asio::co_spawn(
      executor_, [self]() -> Task<void> { co_await self->readLoop(); }, asio::detached);
  asio::co_spawn(
      executor_, [self]() -> Task<void> { co_await self->writeLoop(); }, asio::detached);
}

void Mux::close(const std::string& why) {
  if (closed_) return;
  closed_ = true;
  asio::error_code ec;
  tls_->lowest_layer().shutdown(asio::socket_base::shutdown_both, ec);
  tls_->lowest_layer().close(ec);
  sendPause_.cancel();
  receivePause_.cancel();
  writable_.notify();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) s->deliverReset();
  if (handlers_.closed) {
    auto closed = std::move(handlers_.closed);
    closed(why);
  }
  handlers_ = {};
}

std::shared_ptr<MuxStream> Mux::openStream(const std::string& target) {
  const std::uint32_t id = nextId_;
  nextId_ += 2;  // the client's ids are odd
  auto s = std::make_shared<MuxStream>(shared_from_this(), id, false);
  if (closed_) {
    s->deliverReset();
    return s;
  }
  streams_[id] = s;
  sendFrame(Frame::Open, id, reinterpret_cast<const std::uint8_t*>(target.data()), target.size());
  return s;
}

bool Mux::sendPacket(const std::uint8_t* data, std::size_t n) {
  if (closed_ || n > kMaxFramePayload || outbox_.size() > kMaxQueuedPackets) return false;
  sendFrame(Frame::Packet, 0, data, n);
  return true;
}

void Mux::sendFrame(Frame type, std::uint32_t id, const std::uint8_t* data, std::size_t n) {
  if (closed_) return;
  const bool wasEmpty = outbox_.empty();
  const std::size_t at = outbox_.size();
  outbox_.resize(at + kFrameHeader + n);
  putHeader(outbox_.data() + at, type, id, std::uint32_t(n));
  if (n) std::memcpy(outbox_.data() + at + kFrameHeader, data, n);
  if (wasEmpty) writable_.notify();
}

Task<void> Mux::writeLoop() {
  auto self = shared_from_this();
  constexpr std::size_t kChunk = 256 * 1024;
  while (!closed_) {
    if (outbox_.empty()) {
      co_await writable_.wait();
      continue;
    }
    if (outbox_.size() <= kChunk) {
      writing_.swap(outbox_);
      outbox_.clear();
    } else {
      writing_.assign(outbox_.begin(), outbox_.begin() + kChunk);
      outbox_.erase(outbox_.begin(), outbox_.begin() + kChunk);
    }
    if (sendBucket_.limited()) {
      const auto wait = sendBucket_.take(writing_.size(), std::chrono::steady_clock::now());
      if (wait.count() > 0) {
        sendPause_.expires_after(wait);
        co_await sendPause_.async_wait(useTuple);
        if (closed_) break;
      }
    }
    auto [ec, n] = co_await asio::async_write(*tls_, asio::buffer(writing_), useTuple);
    if (ec) {
      close("write failed: " + ec.message());
      break;
    }
    writing_.clear();
  }
}

Task<void> Mux::readLoop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(256 * 1024);
  std::size_t have = 0;
  while (!closed_) {
    auto [ec, n] = co_await tls_->async_read_some(
        asio::buffer(buf.data() + have, buf.size() - have), useTuple);
    if (ec) {
      close(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                ? "closed by peer"
                : "read failed: " + ec.message());
      break;
    }
    lastReceived_ = std::chrono::steady_clock::now();
    have += n;
    std::size_t off = 0;
    while (have - off >= kFrameHeader && !closed_) {
      const FrameHeader h = getHeader(buf.data() + off);
      if (h.length > kMaxFramePayload) {
        close("frame too large");
        co_return;
      }
      if (have - off < kFrameHeader + h.length) break;
      dispatch(h, buf.data() + off + kFrameHeader);
      off += kFrameHeader + h.length;
    }
    if (closed_) break;
    if (off) {
      std::memmove(buf.data(), buf.data() + off, have - off);
      have -= off;
    }
    if (receiveBucket_.limited()) {
      const auto wait = receiveBucket_.take(n, std::chrono::steady_clock::now());
      if (wait.count() > 0) {
        receivePause_.expires_after(wait);
        co_await receivePause_.async_wait(useTuple);
      }
    }
  }
}

void Mux::dispatch(const FrameHeader& h, const std::uint8_t* p) {
  const auto find = [&]() -> std::shared_ptr<MuxStream> {
    const auto it = streams_.find(h.id);
    return it == streams_.end() ? nullptr : it->second;
  };
  switch (h.type) {
    case Frame::Packet:
      if (handlers_.packet) handlers_.packet({p, h.length});
      break;
    case Frame::Data:
      if (auto s = find()) s->deliver(p, h.length);
      break;
    case Frame::Window:
      if (auto s = find(); s && h.length == 4) s->deliverWindow(getU32(p));
      break;
    case Frame::Fin:
      if (auto s = find()) s->deliverFin();
      break;
    case Frame::Reset:
      if (auto s = find()) s->deliverReset();
      break;
    case Frame::Open: {
      if (clientSide_ || !handlers_.open || streams_.count(h.id) || h.length > 300) {
        sendFrame(Frame::Reset, h.id, nullptr, 0);
        break;
      }
      auto s = std::make_shared<MuxStream>(shared_from_this(), h.id, false);
      streams_[h.id] = s;
      handlers_.open(s, std::string(reinterpret_cast<const char*>(p), h.length));
      break;
    }
    case Frame::OpenOk:
      if (auto s = find()) s->deliverOpen(true, {});
      break;
    case Frame::OpenFail:
      if (auto s = find())
        s->deliverOpen(false, std::string(reinterpret_cast<const char*>(p), h.length));
      break;
    case Frame::DnsQuery:
      if (!clientSide_ && handlers_.dnsQuery)
        handlers_.dnsQuery(h.id, std::vector<std::uint8_t>(p, p + h.length));
      break;
    case Frame::DnsAnswer:
      if (clientSide_ && handlers_.dnsAnswer)
        handlers_.dnsAnswer(h.id, std::vector<std::uint8_t>(p, p + h.length));
      break;
    case Frame::Ping:
      sendFrame(Frame::Pong, h.id, p, h.length);
      break;
    case Frame::Pong:
      break;
    default:
      close("unknown frame");
      break;
  }
}

// ---- relays

namespace {

Task<void> socketToStream(asio::ip::tcp::socket& socket, std::shared_ptr<MuxStream> stream) {
  // One scratch buffer per thread: the bytes are copied into the session's queue before the
  // next wait, so idle connections hold no buffer of their own.
  static thread_local std::vector<std::uint8_t> scratch(64 * 1024);
  for (;;) {
    const std::size_t credit = co_await stream->credit();
    if (credit == 0) {
      asio::error_code ec;
      socket.shutdown(asio::socket_base::shutdown_receive, ec);
      co_return;
    }
    auto [waitEc] = co_await socket.async_wait(asio::socket_base::wait_read, useTuple);
    if (waitEc) {
      stream->abort();
      co_return;
    }
    asio::error_code ec;
    const std::size_t n =
        socket.read_some(asio::buffer(scratch.data(), std::min(credit, scratch.size())), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::eof) {
      stream->finish();
      co_return;
    }
    if (ec) {
      stream->abort();
      co_return;
    }
    stream->send(scratch.data(), n);
  }
}

Task<void> streamToSocket(asio::ip::tcp::socket& socket, std::shared_ptr<MuxStream> stream) {
  for (;;) {
    auto chunk = co_await stream->receive();
    asio::error_code ec;
    if (!chunk) {
      socket.close(ec);
      co_return;
    }
    if (chunk->empty()) {
      socket.shutdown(asio::socket_base::shutdown_send, ec);
      co_return;
    }
    auto [wec, n] = co_await asio::async_write(socket, asio::buffer(*chunk), useTuple);
    if (wec) {
      stream->abort();
      socket.close(ec);
      co_return;
    }
    stream->consumed(n);
  }
}

Task<void> oneWay(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
  std::vector<std::uint8_t> buf;
  for (;;) {
    auto [waitEc] = co_await from.async_wait(asio::socket_base::wait_read, useTuple);
    asio::error_code ec;
    if (waitEc) {
      to.close(ec);
      co_return;
    }
    if (buf.empty()) buf.resize(32 * 1024);
    const std::size_t n = from.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::eof) {
      to.shutdown(asio::socket_base::shutdown_send, ec);
      co_return;
    }
    if (ec) {
      to.close(ec);
      co_return;
    }
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), useTuple);
    if (wec) {
      from.close(ec);
      co_return;
    }
  }
}

}  // namespace

Task<void> relay(asio::ip::tcp::socket& socket, std::shared_ptr<MuxStream> stream) {
  socket.non_blocking(true);
  co_await (socketToStream(socket, stream) && streamToSocket(socket, stream));
}

Task<void> splice(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b) {
  a.non_blocking(true);
  b.non_blocking(true);
  co_await (oneWay(a, b) && oneWay(b, a));
}

std::optional<std::pair<std::string, std::uint16_t>> splitTarget(const std::string& target) {
  std::string host;
  std::string_view portText;
  if (!target.empty() && target.front() == '[') {
    const auto close = target.find(']');
    if (close == std::string::npos || close + 1 >= target.size() || target[close + 1] != ':')
      return std::nullopt;
    host = target.substr(1, close - 1);
    portText = std::string_view(target).substr(close + 2);
  } else {
    const auto colon = target.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = target.substr(0, colon);
    if (host.find(':') != std::string::npos) return std::nullopt;
    portText = std::string_view(target).substr(colon + 1);
  }
  unsigned port = 0;
  const auto r = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (host.empty() || portText.empty() || r.ec != std::errc() ||
      r.ptr != portText.data() + portText.size() || port == 0 || port > 65535)
    return std::nullopt;
  return std::make_pair(host, std::uint16_t(port));
}

std::string joinTarget(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace plenvik::net
