// TLS over one TCP connection, driven by hand so that many records travel per system call.
//
// Without kernel TLS, one receive fills this channel's read buffer with as many records as the
// socket holds (OpenSSL takes them from there), and OpenSSL writes its records into this
// channel's write buffer, which goes out in one send once a batch of writes is done. Where the
// kernel offers TLS (the "tls" TCP upper layer), OpenSSL is given the socket both ways with
// SSL_OP_ENABLE_KTLS and the kernel encrypts and decrypts. Everything runs on the socket's
// executor; nothing is thread-safe.
#pragma once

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
  std::size_t pending() const { return out_.size() - outStart_; }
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

  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  bool kernelTls_ = false;
  std::vector<std::uint8_t> out_;  // records not yet sent: [outStart_, size)
  std::size_t outStart_ = 0;
  std::unique_ptr<std::uint8_t[]> in_;  // received records not yet read: [inStart_, inEnd_)
  std::size_t inStart_ = 0;
  std::size_t inEnd_ = 0;
};

}  // namespace plenvik::net
