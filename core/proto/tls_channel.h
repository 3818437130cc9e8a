// TLS over one TCP connection, driven by hand so that many records travel per system call.
//
// Without kernel TLS, one receive fills this channel's read buffer with as many records as the
// socket holds (OpenSSL takes them from there), and OpenSSL writes its records into this
// channel's write buffer, which goes out in one send once a batch of writes is done. Where the
// kernel offers TLS (the "tls" TCP upper layer), OpenSSL is given the socket both ways with
// SSL_OP_ENABLE_KTLS and the kernel encrypts and decrypts.
//
// Once both ends agreed on it (in the hello), a session may leave TLS's record layer for sealed
// records of its own: keys exported from the TLS session (one per direction, a new pair every
// kRecordsPerKey records), records of up to 64 KiB sealed in place in the senders' blocks and
// sent from there by reference (no copy before the kernel's), and opened in place in the
// channel's read buffer. Everything runs on the socket's executor; nothing is thread-safe.
#pragma once

#include "aead.h"
#include "buffer.h"

#include <openssl/ssl.h>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace plenvik::net {

template <typename T>
using Task = asio::awaitable<T>;
inline constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Whether this kernel can take TLS sessions over (tested once per process on a loopback pair).
bool kernelTlsOffered();

class TlsChannel {
 public:
  enum class Role { Client, Server };
  // `kernelTls`: hand the socket to OpenSSL for kernel TLS (used only where it is offered).
  TlsChannel(asio::ip::tcp::socket socket, SSL_CTX* ctx, Role role, bool kernelTls);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  SSL* native() const { return ssl_; }
  asio::ip::tcp::socket& socket() { return socket_; }
  asio::any_io_executor executor() { return socket_.get_executor(); }
  // True once the handshake put the kernel in charge of sending.
  bool kernelSending() const;

  Task<std::error_code> handshake();

  // Plaintext from the peer, at most n bytes, without waiting: would_block when nothing is
  // ready, eof at the peer's close.
  std::size_t read(std::uint8_t* p, std::size_t n, std::error_code& ec);
  Task<std::error_code> waitReadable();
  Task<std::error_code> readExact(std::uint8_t* p, std::size_t n);
  Task<std::pair<std::error_code, std::size_t>> readSome(std::uint8_t* p, std::size_t n);

  // Takes plaintext to send; the bytes taken (fewer, even none, only with kernel TLS when the
  // socket is full: wait for writability and offer the rest again).
  std::size_t write(const std::uint8_t* p, std::size_t n, std::error_code& ec);
  // Records made but not yet sent.
  std::size_t pending() const { return out_.size() - outStart_ + sealedBytes_; }

  // Sealed records: whether this session's cipher has a sealed form here, and the switch to it
  // (both ends, right after the hello's answer); false when the keys cannot be had.
  bool canSeal() const;
  bool startSealing();
  bool sealing() const { return seal_ != nullptr; }
  // The session's AEAD in its sealed form (None when it has none here), and one direction's
  // keys of it exported from the session under `label` (and `context`, when given): key and
  // 12-byte nonce base for the client's direction first, then the node's. Keys `aead` and fills
  // `base`; false when they cannot be had.
  Aead::Suite aead() const;
  bool keyDirection(const char* label, const std::uint8_t* context, std::size_t contextLength,
                    bool clientsDirection, Aead& aead, std::uint8_t* base) const;
  // Queues the slice's bytes for the next sealed records, by reference: they are encrypted in
  // place, so the slice's bytes belong to the channel until sent. endRecord() seals what is
  // queued (records are also sealed whenever 64 KiB are queued).
  void seal(Slice s);
  void endRecord();
  // Sealed records, for a reader that places what it reads itself: once the opened records are
  // read, beginRecord() receives until the next record is whole and opens its first n bytes
  // into `head` (false, `ec` maybe set, when it cannot: nothing then begun); `rest` is what
  // follows. Exactly one of openRestInto (the rest straight to `to`) or openRestInPlace (the
  // rest then read as usual) must follow; either checks the record before it returns true, and
  // nothing of it may be acted on before.
  bool beginRecord(std::uint8_t* head, std::size_t n, std::size_t& rest, std::error_code& ec);
  bool openRestInto(std::uint8_t* to, std::error_code& ec);
  bool openRestInPlace(std::error_code& ec);
  bool atRecordStart() const { return open_ && plainStart_ == plainEnd_; }
  // Sends what the socket takes now; true when nothing is left.
  bool flush(std::error_code& ec);
  Task<std::error_code> waitWritable();
  Task<std::error_code> flushAll();
  Task<std::error_code> writeAll(const std::uint8_t* p, std::size_t n);

  // Sends close_notify (best effort, without waiting for the peer's) and closes.
  Task<void> shutdown();
  void close();

 private:
  friend struct ChannelBio;
  std::error_code sslError(int ret, int& code);

  static constexpr std::size_t kReadBatch = 256 * 1024;

 public:
  // The largest sealed record's plaintext (room for the largest frame); a longer length ends
  // the session.
  static constexpr std::size_t kMaxRecord = 68 * 1024;
  static constexpr std::size_t kRecordHead = 4, kRecordTag = 16;
  // Records sealed with one key before both ends move to the next (64 GiB of full records,
  // far inside AES-GCM's limits for one key).
  static constexpr std::uint64_t kRecordsPerKey = 1u << 20;
  // Another count for both ends (before startSealing), for tests of the key change.
  void setRecordsPerKey(std::uint64_t n) { recordsPerKey_ = n ? n : kRecordsPerKey; }

 private:
  struct Sealer;
  bool rekey(Sealer& s, bool sending);
  bool haveRecord(std::error_code& ec);
  bool openRecord(std::error_code& ec);
  bool finishRecord(std::uint8_t* to, std::error_code& ec);
  std::size_t readSealed(std::uint8_t* p, std::size_t n, std::error_code& ec);
  bool flushSealed(std::error_code& ec);

  Role role_;
  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  bool kernelTls_ = false;
  std::vector<std::uint8_t> out_;  // records not yet sent: [outStart_, size)
  std::size_t outStart_ = 0;
  std::unique_ptr<std::uint8_t[]> in_;  // received records not yet read: [inStart_, inEnd_)
  std::size_t inStart_ = 0;
  std::size_t inEnd_ = 0;

  // Sealed records: the two directions' keys; slices queued for the next record, records
  // sealed and not yet sent (head and tag slices around their bytes); the opened record's
  // plaintext [plainStart_, plainEnd_) in in_, the next record from inStart_.
  std::unique_ptr<Sealer> seal_, open_;
  std::vector<Slice> unsealed_;
  std::size_t unsealedBytes_ = 0;
  std::vector<Slice> sealed_;
  std::size_t sealedHead_ = 0;
  std::size_t sealedBegun_ = 0;
  std::size_t sealedBytes_ = 0;
  bool sealFailed_ = false;
  std::uint64_t recordsPerKey_ = kRecordsPerKey;
  BlockRef meta_;  // where record heads and tags are written
  std::uint32_t metaUsed_ = 0;
  std::size_t plainStart_ = 0, plainEnd_ = 0;
  std::size_t begunHead_ = 0;  // bytes of a begun record opened into the reader's head
};

}  // namespace plenvik::net
