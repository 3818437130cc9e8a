#include "tls_channel.h"

#include <openssl/err.h>
#include <asio/ssl/error.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef TCP_ULP
#define TCP_ULP 31
#endif

namespace plenvik::net {

bool kernelTlsOffered() {
  static const bool offered = [] {
    // The upper layer attaches only to a connected socket, so try it on a loopback pair.
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int a = -1;
    bool ok = false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (l >= 0 && c >= 0 && ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(l, 1) == 0 && ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      a = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      ok = ::setsockopt(c, SOL_TCP, TCP_ULP, "tls", 3) == 0;
    }
    for (int fd : {a, c, l})
      if (fd >= 0) ::close(fd);
    return ok;
  }();
  return offered;
}

// A channel without kernel TLS: OpenSSL's records are appended to the channel's buffer, which
// flush() sends in as few calls as the socket allows, and its reads are served from the
// channel's own buffer, which one receive fills with as many records as the socket holds.
// (OpenSSL's read-ahead would read as much, but it moves the unread rest of its buffer to the
// front before every record: with a large buffer that copies each byte many times over.)
struct ChannelBio {
  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "plenvik records");
      BIO_meth_set_write_ex(m, &write);
      BIO_meth_set_read_ex(m, &read);
      BIO_meth_set_ctrl(m, &ctrl);
      BIO_meth_set_create(m, [](BIO* b) {
        BIO_set_init(b, 1);
        return 1;
      });
      return m;
    }();
    return m;
  }

  static int read(BIO* b, char* data, std::size_t n, std::size_t* readbytes) {
    auto* ch = static_cast<TlsChannel*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    *readbytes = 0;
    if (ch->inStart_ == ch->inEnd_) {
      ch->inStart_ = ch->inEnd_ = 0;
      if (!ch->in_)
        ch->in_ = std::make_unique_for_overwrite<std::uint8_t[]>(TlsChannel::kReadBatch);
      for (;;) {
        const ssize_t got = ::recv(ch->socket_.native_handle(), ch->in_.get(),
                                   TlsChannel::kReadBatch, MSG_DONTWAIT);
        if (got > 0) {
          ch->inEnd_ = std::size_t(got);
          break;
        }
        if (got == 0) {
          errno = 0;  // the peer closed: OpenSSL tells a close_notify from a cut itself
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
        return 0;
      }
    }
    const std::size_t part = std::min(n, ch->inEnd_ - ch->inStart_);
    std::memcpy(data, ch->in_.get() + ch->inStart_, part);
    ch->inStart_ += part;
    *readbytes = part;
    return 1;
  }

  static int write(BIO* b, const char* data, std::size_t n, std::size_t* written) {
    auto* ch = static_cast<TlsChannel*>(BIO_get_data(b));
    auto& out = ch->out_;
    if (ch->outStart_ == out.size()) {
      out.clear();
      ch->outStart_ = 0;
    } else if (ch->outStart_ > 0 && out.size() + n > out.capacity()) {
      // Move the unsent rest to the front instead of growing behind sent bytes.
      out.erase(out.begin(), out.begin() + std::ptrdiff_t(ch->outStart_));
      ch->outStart_ = 0;
    }
    if (out.capacity() == 0) out.reserve(256 * 1024);
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + n);
    *written = n;
    return 1;
  }

  static long ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_WPENDING:
        return long(static_cast<TlsChannel*>(BIO_get_data(b))->pending());
      case BIO_CTRL_PENDING: {
        const auto* ch = static_cast<TlsChannel*>(BIO_get_data(b));
        return long(ch->inEnd_ - ch->inStart_);
      }
      default:
        return 0;
    }
  }
};

TlsChannel::TlsChannel(asio::ip::tcp::socket socket, SSL_CTX* ctx, Role role, bool kernelTls)
    : socket_(std::move(socket)), ssl_(SSL_new(ctx)), kernelTls_(kernelTls) {
  asio::error_code ec;
  socket_.non_blocking(true, ec);
  const int fd = socket_.native_handle();
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
  if (kernelTls_) {
    SSL_set_options(ssl_, SSL_OP_ENABLE_KTLS);
    SSL_set_fd(ssl_, fd);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  } else {
    BIO* in = BIO_new(ChannelBio::method());
    BIO* out = BIO_new(ChannelBio::method());
    BIO_set_data(in, this);
    BIO_set_data(out, this);
    SSL_set_bio(ssl_, in, out);
  }
  if (role == Role::Client)
    SSL_set_connect_state(ssl_);
  else
    SSL_set_accept_state(ssl_);
}

TlsChannel::~TlsChannel() { SSL_free(ssl_); }

bool TlsChannel::kernelSending() const {
#ifndef OPENSSL_NO_KTLS
  return kernelTls_ && BIO_get_ktls_send(SSL_get_wbio(ssl_));
#else
  return false;
#endif
}

std::error_code TlsChannel::sslError(int ret, int& code) {
  code = SSL_get_error(ssl_, ret);
  switch (code) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return asio::error::would_block;
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL:
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        code = SSL_ERROR_WANT_READ;
        return asio::error::would_block;
      }
      return errno ? std::error_code(errno, std::system_category())
                   : std::error_code(asio::error::eof);
    default: {
      const unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return asio::ssl::error::stream_truncated;
      return std::error_code(int(e ? e : 1), asio::error::get_ssl_category());
    }
  }
}

Task<std::error_code> TlsChannel::handshake() {
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) co_return co_await flushAll();
    int code = 0;
    std::error_code ec = sslError(r, code);
    if (ec != asio::error::would_block) co_return ec;
    if (pending()) {
      ec = co_await flushAll();
      if (ec) co_return ec;
    }
    ec = code == SSL_ERROR_WANT_WRITE ? co_await waitWritable() : co_await waitReadable();
    if (ec) co_return ec;
  }
}

std::size_t TlsChannel::read(std::uint8_t* p, std::size_t n, std::error_code& ec) {
  ERR_clear_error();
  std::size_t got = 0;
  const int r = SSL_read_ex(ssl_, p, n, &got);
  if (r == 1) {
    ec = {};
    return got;
  }
  int code = 0;
  ec = sslError(r, code);
  return 0;
}

Task<std::error_code> TlsChannel::waitReadable() {
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, useTuple);
  co_return ec;
}

Task<std::error_code> TlsChannel::waitWritable() {
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, useTuple);
  co_return ec;
}

Task<std::pair<std::error_code, std::size_t>> TlsChannel::readSome(std::uint8_t* p, std::size_t n) {
  for (;;) {
    std::error_code ec;
    const std::size_t got = read(p, n, ec);
    // Reading may have produced records of its own (a key update, session tickets).
    if (pending()) {
      const auto fec = co_await flushAll();
      if (fec && !ec) ec = fec;
    }
    if (ec != asio::error::would_block) co_return std::make_pair(ec, got);
    ec = co_await waitReadable();
    if (ec) co_return std::make_pair(ec, std::size_t(0));
  }
}

Task<std::error_code> TlsChannel::readExact(std::uint8_t* p, std::size_t n) {
  std::size_t have = 0;
  while (have < n) {
    auto [ec, got] = co_await readSome(p + have, n - have);
    if (ec) co_return ec;
    have += got;
  }
  co_return std::error_code();
}

std::size_t TlsChannel::write(const std::uint8_t* p, std::size_t n, std::error_code& ec) {
  ec = {};
  if (n == 0) return 0;
  ERR_clear_error();
  std::size_t done = 0;
  const int r = SSL_write_ex(ssl_, p, n, &done);
  if (r == 1) return done;
  int code = 0;
  ec = sslError(r, code);
  return 0;
}

bool TlsChannel::flush(std::error_code& ec) {
  ec = {};
  while (pending()) {
    const ssize_t n = ::send(socket_.native_handle(), out_.data() + outStart_, pending(),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        ec = std::error_code(errno, std::system_category());
      return false;
    }
    outStart_ += std::size_t(n);
  }
  out_.clear();
  outStart_ = 0;
  return true;
}

Task<std::error_code> TlsChannel::flushAll() {
  for (;;) {
    std::error_code ec;
    if (flush(ec)) co_return std::error_code();
    if (ec) co_return ec;
    ec = co_await waitWritable();
    if (ec) co_return ec;
  }
}

Task<std::error_code> TlsChannel::writeAll(const std::uint8_t* p, std::size_t n) {
  std::size_t at = 0;
  while (at < n) {
    std::error_code ec;
    at += write(p + at, n - at, ec);
    if (ec == asio::error::would_block) {
      ec = co_await waitWritable();
      if (ec) co_return ec;
      continue;
    }
    if (ec) co_return ec;
  }
  co_return co_await flushAll();
}

Task<void> TlsChannel::shutdown() {
  // Our close_notify only: a peer that waits for the close itself would otherwise wait on us
  // while we wait on it.
  SSL_set_shutdown(ssl_, SSL_RECEIVED_SHUTDOWN);
  ERR_clear_error();
  SSL_shutdown(ssl_);
  co_await flushAll();
  close();
}

void TlsChannel::close() {
  asio::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace plenvik::net
