/*
 * Carries a TLS session over one TCP socket without blocking: the plain calls report would_block,
 * and the coroutines around them wait for the socket and try again. Without kernel TLS, OpenSSL's
 * records pass through two buffers of the channel, out_ (sent by flush()) and in_ (filled by large
 * receives). After the handshake startSealing() can switch to the channel's own records, with keys
 * taken from the session. Output then goes through seal(), endRecord() and flush(); input goes
 * through haveRecord() and finishRecord(), with beginRecord() before the latter when the caller
 * wants to see a record's head first.
 */
#include "tls_channel.h"

#include "wire.h"

#include <openssl/err.h>
#include <asio/ssl/error.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef TCP_ULP
#define TCP_ULP 31
#endif

namespace plenvik::net {

// The probe runs once, on the first call; later calls return the stored answer.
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
      // This fails when the kernel has no "tls" upper layer to attach. No keys are set; the
      // sockets are closed either way.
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
        // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
        BIO_set_init(b, 1);
        return 1;
      });
      return m;
    }();
    return m;
  }

  // Receives only when the buffer is empty, so a request may get fewer bytes than it asked for and
  // OpenSSL asks again. With 1000 bytes buffered, a request for 5 moves inStart_ from 0 to 5 and
  // makes no system call.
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
          // With errno at 0, sslError() turns a resulting SSL_ERROR_SYSCALL into eof; a stale
          // errno would be reported instead.
          errno = 0;  // the peer closed: OpenSSL tells a close_notify from a cut itself
          return 0;
        }
        if (errno == EINTR) continue;
        // Without the retry flag OpenSSL would take an empty socket for a fatal error.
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

  // Takes all the bytes and does not touch the socket, so OpenSSL sees no would-block here. What
  // it appends stays in out_ until flush() sends it.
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

  // Flush must answer 1 although nothing is sent here, because OpenSSL's handshake takes 0 for a
  // flush that did not finish. Commands not handled here get 0.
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

// One direction of sealed records: its AEAD (keyed), the nonce base, and how many records it
// sealed or opened with the current key.
struct TlsChannel::Sealer {
  // The nonce of the next record: the base with the record's number in its last 8 bytes.
  const std::uint8_t* nonce() {
    sealNonce(next, iv, seq);
    return next;
  }

  Aead aead;
  std::uint8_t iv[12]{};
  std::uint8_t next[12]{};
  std::uint64_t seq = 0;
  // Counts the key changes of this direction. Both ends must reach the same value at the same
  // record, since the keys are derived from it.
  std::uint64_t epoch = 0;
};

namespace {

// The sealed form of the session's own suite: the same AEAD, with keys of its own.
Aead::Suite sealSuite(SSL* ssl) {
  // There is no cipher before the handshake has chosen one; the result is then None, and canSeal()
  // is false.
  const SSL_CIPHER* c = ssl ? SSL_get_current_cipher(ssl) : nullptr;
  if (!c) return Aead::Suite::None;
  switch (SSL_CIPHER_get_cipher_nid(c)) {
    case NID_aes_128_gcm:
      return Aead::Suite::Aes128Gcm;
    case NID_aes_256_gcm:
      return Aead::Suite::Aes256Gcm;
    case NID_chacha20_poly1305:
      return Aead::Suite::ChaCha20Poly1305;
    default:
      return Aead::Suite::None;
  }
}

// Both ends must use the same label, or their keys differ and each record fails its check.
constexpr char kSealLabel[] = "EXPORTER-plenvik-sealed-records";

std::error_code badRecord() { return std::make_error_code(std::errc::bad_message); }

}  // namespace

// The BIOs keep a plain pointer to this channel, so it must stay at its address for as long as
// ssl_ lives.
TlsChannel::TlsChannel(asio::ip::tcp::socket socket, SSL_CTX* ctx, Role role, bool kernelTls)
    : role_(role), socket_(std::move(socket)), ssl_(SSL_new(ctx)), kernelTls_(kernelTls) {
  asio::error_code ec;
  socket_.non_blocking(true, ec);
  const int fd = socket_.native_handle();
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
  if (kernelTls_) {
    SSL_set_options(ssl_, SSL_OP_ENABLE_KTLS);
    SSL_set_fd(ssl_, fd);
    // A write may take only part of the data, and a repeated write may come from another address.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  } else {
    BIO* in = BIO_new(ChannelBio::method());
    BIO* out = BIO_new(ChannelBio::method());
    BIO_set_data(in, this);
    BIO_set_data(out, this);
    // The session owns both BIOs from here on, so SSL_free() in the destructor releases them too.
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
  // Having asked for kernel TLS is not enough: this is true only once OpenSSL has handed the
  // sending keys to the kernel.
  return kernelTls_ && BIO_get_ktls_send(SSL_get_wbio(ssl_));
#else
  return false;
#endif
}

// Must follow the failed call directly, as it reads errno and OpenSSL's error queue. Callers clear
// that queue before the call, so that an older error is not taken for this one.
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
      // The fallback 1 keeps the result an error, since a code of 0 would read as success.
      return std::error_code(int(e ? e : 1), asio::error::get_ssl_category());
    }
  }
}

Task<std::error_code> TlsChannel::handshake() {
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    // The last handshake message may still be in out_, so success is reported only after it is
    // sent.
    if (r == 1) co_return co_await flushAll();
    int code = 0;
    std::error_code ec = sslError(r, code);
    if (ec != asio::error::would_block) co_return ec;
    // Our message must leave before we wait to read, or each side would wait for the other.
    if (pending()) {
      ec = co_await flushAll();
      if (ec) co_return ec;
    }
    ec = code == SSL_ERROR_WANT_WRITE ? co_await waitWritable() : co_await waitReadable();
    if (ec) co_return ec;
  }
}

// Tries once and does not wait: without data it returns 0 with would_block. Once open_ is set,
// OpenSSL is bypassed.
std::size_t TlsChannel::read(std::uint8_t* p, std::size_t n, std::error_code& ec) {
  if (open_) return readSealed(p, n, ec);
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
      // An error of the read itself comes first. When only the flush failed, its error is returned
      // together with the count of bytes read.
      if (fec && !ec) ec = fec;
    }
    if (ec != asio::error::would_block) co_return std::make_pair(ec, got);
    ec = co_await waitReadable();
    if (ec) co_return std::make_pair(ec, std::size_t(0));
  }
}

// On an error the bytes read so far are in `p`, but their count is not reported.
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

// True means that all queued bytes were sent. False with an empty `ec` means the socket is full,
// false with a set one that it failed. An open sealed record is not sent: endRecord() must close
// it first.
bool TlsChannel::flush(std::error_code& ec) {
  ec = {};
  if (seal_ && !flushSealed(ec)) return false;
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
    // Nothing was taken, so the same bytes are offered again once the socket is writable.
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
  if (!seal_) {
    SSL_set_shutdown(ssl_, SSL_RECEIVED_SHUTDOWN);
    ERR_clear_error();
    SSL_shutdown(ssl_);
  }
  // The result is ignored: the socket is closed whether or not the rest could be sent.
  co_await flushAll();
  close();
}

void TlsChannel::close() {
  asio::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_both, ec);
  socket_.close(ec);
}

// ---- Sealed records: [length (4, big-endian)][ciphertext][tag (16)], the length as the
// additional data, the nonce the direction's base with the record's number in its last 8
// bytes, the keys exported from the TLS session for each key epoch (the epoch's 8 bytes as the
// exporter's context; the client's direction first).

bool TlsChannel::canSeal() const { return !kernelTls_ && Aead::usable(sealSuite(ssl_)); }

Aead::Suite TlsChannel::aead() const { return sealSuite(ssl_); }

// Both ends export the same bytes and split them the same way. With a 16-byte key and a 12-byte
// nonce base, 56 bytes are exported: 0 to 27 for the client's direction and 28 to 55 for the
// server's, each with the key first.
bool TlsChannel::keyDirection(const char* label, const std::uint8_t* context,
                              std::size_t contextLength, bool clientsDirection, Aead& aead,
                              std::uint8_t* base) const {
  const Aead::Suite suite = sealSuite(ssl_);
  const std::size_t keyLength = Aead::keyLength(suite);
  const std::size_t half = keyLength + Aead::kNonce;
  std::uint8_t material[2 * (Aead::kMaxKey + Aead::kNonce)];
  if (keyLength == 0 || keyLength > Aead::kMaxKey ||
      SSL_export_keying_material(ssl_, material, 2 * half, label, std::strlen(label), context,
                                 contextLength, context != nullptr) != 1)
    return false;
  const std::uint8_t* key = material + (clientsDirection ? 0 : half);
  const bool ok = aead.setKey(suite, key);
  std::memcpy(base, key + keyLength, Aead::kNonce);
  OPENSSL_cleanse(material, sizeof material);
  return ok;
}

// The comparison picks the client's half when a client sends and when a server receives, so the
// two ends of a direction agree. The record number can restart at 0 because key and base are new.
bool TlsChannel::rekey(Sealer& s, bool sending) {
  std::uint8_t context[8];
  for (int i = 0; i < 8; ++i) context[i] = std::uint8_t(s.epoch >> (56 - 8 * i));
  s.seq = 0;
  return keyDirection(kSealLabel, context, sizeof context, (role_ == Role::Client) == sending,
                      s.aead, s.iv);
}

bool TlsChannel::startSealing() {
  // TLS bytes still in out_ would be sent after the first sealed records, since flush() sends
  // those first, so they must have left before the switch.
  if (seal_ || !canSeal() || pending()) return false;
  auto seal = std::make_unique<Sealer>();
  auto open = std::make_unique<Sealer>();
  // Both directions are keyed before either is installed, so a failure leaves the channel on TLS.
  if (!rekey(*seal, true) || !rekey(*open, false)) return false;
  seal_ = std::move(seal);
  open_ = std::move(open);
  // What came after the last TLS record is already the first sealed records.
  if (!in_) in_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBatch);
  plainStart_ = plainEnd_ = inStart_;
  return true;
}

// Queues the bytes without copying them. They are encrypted in place later, so the caller must not
// use that memory again. With room for 100 bytes in the open record, a slice of 250 fills and
// closes it, and 150 start the next. Call this only after startSealing() has succeeded, as
// endRecord() does nothing before that.
void TlsChannel::seal(Slice s) {
  while (s.length > 0) {
    const std::size_t room = kMaxRecord - unsealedBytes_;
    const std::uint32_t part = std::uint32_t(std::min<std::size_t>(room, s.length));
    unsealed_.push_back(Slice{s.block, s.offset, part});
    unsealedBytes_ += part;
    s.offset += part;
    s.length -= part;
    if (unsealedBytes_ == kMaxRecord) endRecord();
  }
}

void TlsChannel::endRecord() {
  if (unsealed_.empty() || !seal_) return;
  // Head and tag take 20 bytes per record and share one block among many records. Slices already
  // queued hold their own reference to the old block.
  if (!meta_ || metaUsed_ + kRecordHead + kRecordTag > kBlockSize) {
    meta_ = BlockRef::take();
    metaUsed_ = 0;
  }
  std::uint8_t* head = meta_.data() + metaUsed_;
  std::uint8_t* tag = head + kRecordHead;
  // Only the payload is counted. The length is authenticated along with it, so a changed one fails
  // the receiver's check.
  putU32(head, std::uint32_t(unsealedBytes_));
  Sealer& s = *seal_;
  bool ok = s.aead.begin(s.nonce(), head, kRecordHead);
  for (const Slice& u : unsealed_) ok = ok && s.aead.seal(u.data(), u.data(), u.length);
  // The failure is kept until flushSealed(), which then reports it and sends nothing more.
  if (!(ok && s.aead.tag(tag))) sealFailed_ = true;
  // Head, payload and tag are queued in the order they have on the wire.
  sealed_.push_back(Slice{meta_, metaUsed_, std::uint32_t(kRecordHead)});
  for (Slice& u : unsealed_) sealed_.push_back(std::move(u));
  sealed_.push_back(
      Slice{meta_, std::uint32_t(metaUsed_ + kRecordHead), std::uint32_t(kRecordTag)});
  metaUsed_ += std::uint32_t(kRecordHead + kRecordTag);
  sealedBytes_ += unsealedBytes_ + kRecordHead + kRecordTag;
  unsealed_.clear();
  unsealedBytes_ = 0;
  // The receiver counts the same records in finishRecord() and changes keys at the same point.
  // With a limit of 3, records 0, 1 and 2 use one key and the fourth is number 0 of the next
  // epoch.
  if (++s.seq == recordsPerKey_) {
    ++s.epoch;
    if (!rekey(s, true)) sealFailed_ = true;
  }
}

bool TlsChannel::flushSealed(std::error_code& ec) {
  if (sealFailed_) {
    ec = badRecord();
    return false;
  }
  const int fd = socket_.native_handle();
  while (sealedHead_ < sealed_.size()) {
    constexpr std::size_t kMaxPieces = 128;
    iovec iov[kMaxPieces];
    std::size_t k = 0;
    for (std::size_t i = sealedHead_; i < sealed_.size() && k < kMaxPieces; ++i, ++k) {
      // Only the first piece can have been sent in part; sealedBegun_ says how much of it.
      const std::size_t skip = i == sealedHead_ ? sealedBegun_ : 0;
      iov[k].iov_base = sealed_[i].data() + skip;
      iov[k].iov_len = sealed_[i].length - skip;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = k;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        ec = std::error_code(errno, std::system_category());
      return false;
    }
    sealedBytes_ -= std::size_t(n);
    // Advances past what the kernel took. If 504 bytes went out of pieces of 4, 1000 and 16, the
    // first is released and sealedBegun_ becomes 500 in the second.
    while (n > 0) {
      Slice& first = sealed_[sealedHead_];
      const std::size_t left = first.length - sealedBegun_;
      if (std::size_t(n) < left) {
        sealedBegun_ += std::size_t(n);
        break;
      }
      n -= ssize_t(left);
      first.block.reset();
      ++sealedHead_;
      sealedBegun_ = 0;
    }
  }
  sealed_.clear();
  sealedHead_ = 0;
  sealedBegun_ = 0;
  return true;
}

// True when a whole record lies at inStart_. Otherwise it receives until one does, or returns
// false with the reason in `ec`. kReadBatch must hold the largest record with head and tag: a
// receive without room would return 0 and look like the end of the stream.
bool TlsChannel::haveRecord(std::error_code& ec) {
  // Only once the opened records are read: the unread rest may then move to the front.
  for (;;) {
    const std::size_t have = inEnd_ - inStart_;
    // Until the head is here, the largest possible record is assumed.
    std::size_t need = kRecordHead + kMaxRecord + kRecordTag;
    if (have >= kRecordHead) {
      const std::uint32_t n = getU32(in_.get() + inStart_);
      // Checked before waiting for the rest, so a wrong length cannot ask for more than the buffer
      // holds.
      if (n == 0 || n > kMaxRecord) {
        ec = badRecord();
        return false;
      }
      need = kRecordHead + n + kRecordTag;
      if (have >= need) return true;
    }
    if (have == 0) {
      inStart_ = inEnd_ = 0;
    } else if (inStart_ + need > kReadBatch) {
      std::memmove(in_.get(), in_.get() + inStart_, have);
      inStart_ = 0;
      inEnd_ = have;
    }
    // Moving the bytes has made the old plaintext positions meaningless, so the range is set to
    // empty.
    plainStart_ = plainEnd_ = inStart_;
    const ssize_t got =
        ::recv(socket_.native_handle(), in_.get() + inEnd_, kReadBatch - inEnd_, MSG_DONTWAIT);
    if (got > 0) {
      inEnd_ += std::size_t(got);
      continue;
    }
    if (got == 0) {
      ec = asio::error::eof;
      return false;
    }
    if (errno == EINTR) continue;
    ec = errno == EAGAIN || errno == EWOULDBLOCK ? std::error_code(asio::error::would_block)
                                                 : std::error_code(errno, std::system_category());
    return false;
  }
}

// Decrypts the first `n` payload bytes, so that the caller can choose where the other `rest` bytes
// go. They are not authenticated until openRestInto() or openRestInPlace() has returned true, so
// nothing final may be done with them before.
bool TlsChannel::beginRecord(std::uint8_t* head, std::size_t n, std::size_t& rest,
                             std::error_code& ec) {
  ec = {};
  if (!atRecordStart() || !haveRecord(ec)) return false;
  std::uint8_t* record = in_.get() + inStart_;
  const std::uint32_t length = getU32(record);
  // Too short for a head and a rest. The record stays untouched and `ec` empty, so it can still be
  // read the usual way.
  if (length <= n) return false;
  Sealer& o = *open_;
  if (!o.aead.begin(o.nonce(), record, kRecordHead) ||
      !o.aead.open(head, record + kRecordHead, n)) {
    ec = badRecord();
    return false;
  }
  begunHead_ = n;
  rest = length - n;
  return true;
}

// Needs the whole record in the buffer, as haveRecord() ensures. With a payload of 1000 and a head
// of 16 already opened, 984 bytes are written to `to`. They are there before the tag is checked,
// so they must be dropped when this returns false.
bool TlsChannel::finishRecord(std::uint8_t* to, std::error_code& ec) {
  // The begun record (or, with begunHead_ 0, the whole next one) from begunHead_ on: opened
  // into `to`, or in place when null, and checked.
  std::uint8_t* record = in_.get() + inStart_;
  const std::uint32_t n = getU32(record);
  const std::size_t skip = begunHead_;
  std::uint8_t* body = record + kRecordHead;
  Sealer& o = *open_;
  const bool ok = (skip > 0 || o.aead.begin(o.nonce(), record, kRecordHead)) &&
                  o.aead.open(to ? to : body + skip, body + skip, n - skip) &&
                  o.aead.check(body + n);
  begunHead_ = 0;
  if (!ok) {
    ec = badRecord();
    return false;
  }
  // Set only after the check, so readSealed() does not hand out unchecked bytes. For a payload of
  // 1000 at offset 0, the plaintext ends at 1004 and the next record starts at 1020.
  plainStart_ = plainEnd_ = inStart_ + kRecordHead + n;
  if (!to) plainStart_ = inStart_ + kRecordHead + skip;
  inStart_ += kRecordHead + n + kRecordTag;
  if (++o.seq == recordsPerKey_) {
    ++o.epoch;
    if (!rekey(o, false)) {
      ec = badRecord();
      return false;
    }
  }
  return true;
}

bool TlsChannel::openRestInto(std::uint8_t* to, std::error_code& ec) {
  return finishRecord(to, ec);
}

bool TlsChannel::openRestInPlace(std::error_code& ec) { return finishRecord(nullptr, ec); }

bool TlsChannel::openRecord(std::error_code& ec) {
  begunHead_ = 0;
  return finishRecord(nullptr, ec);
}

// Opened bytes are used up before the next record is looked for, as haveRecord() may overwrite
// them. One call returns bytes of one record at most.
std::size_t TlsChannel::readSealed(std::uint8_t* p, std::size_t n, std::error_code& ec) {
  ec = {};
  for (;;) {
    if (plainStart_ < plainEnd_) {
      const std::size_t part = std::min(n, plainEnd_ - plainStart_);
      std::memcpy(p, in_.get() + plainStart_, part);
      plainStart_ += part;
      return part;
    }
    if (!haveRecord(ec) || !openRecord(ec)) return 0;
  }
}

}  // namespace plenvik::net
