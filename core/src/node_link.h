// The core's link to its node: one TLS session at a time, opened with the hello, kept alive
// with pings and opened again after a loss. Lives on the core's loop thread; `state` may be
// read from any thread.
#pragma once

#include "../proto/mux.h"
#include "options.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace plenvik::core {

struct NodeConfig {
  std::string address;  // the node's IP address (or a name, resolved here)
  std::uint16_t port = 0;
  std::string
      host;  // the node's host name: the server name and the name its certificate must carry
  unsigned tlsBits = 31;
  net::Hello hello;
  std::string trustedCaFile;
};

class NodeLink : public std::enable_shared_from_this<NodeLink> {
 public:
  NodeLink(asio::io_context& io, NodeConfig config);

  // Tunnel mode's hooks, set before start.
  std::function<void(std::span<const std::uint8_t>)> onPacket;
  std::function<void(std::uint32_t, std::vector<std::uint8_t>)> onDnsAnswer;

  void start();
  void stop();
  // The open session, waiting for one at most `wait`; null when there is none by then.
  net::Task<std::shared_ptr<net::Mux>> session(std::chrono::milliseconds wait);
  // The open session now, or null.
  std::shared_ptr<net::Mux> current() const;

  // "connecting", "connected", "refused: <reason>", "failed: <reason>" or "stopped".
  std::string state() const;

 private:
  net::Task<void> run();
  net::Task<std::string> connectOnce();
  net::Task<void> keepAlive(std::shared_ptr<net::Mux> mux);
  void setState(std::string s);

  asio::io_context& io_;
  NodeConfig config_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::shared_ptr<net::Mux> mux_;
  bool stopped_ = false;
  net::Signal changed_;
  asio::steady_timer backoff_;
  SSL_SESSION* resume_ = nullptr;
  mutable std::mutex stateMutex_;
  std::string state_ = "connecting";
};

}  // namespace plenvik::core
