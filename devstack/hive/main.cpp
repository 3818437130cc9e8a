// plenvik-hive: the node server of the development stack and the tests.
//
//   plenvik-hive make-ca DIR
//   plenvik-hive --host NAME (--cert F --key F | --ca-cert F --ca-key F) [options]
//
// Options: --listen ADDR (0.0.0.0), --port N (8443; 0 picks one), --tokens FILE (lines "token",
// "uid token" or "uid sha256:HEX", read at every hello), --probe FILE
// (read at every probe: {"answer": {members laid over the answer}, "hold_ms": N, "close": bool}),
// --dns ADDR,
// --tun NAME (tunnel sessions through this TUN device), --pool CIDR, --no-nat,
// --linkup-limit KIB/S, --linkdown-limit KIB/S (reported by the probe and enforced per session),
// --max-failures N, --allow-loopback, --ip6, --log FILE, --ready FILE (the port, once listening),
// --threads N (loops serving sessions; the cores, at most 8), --max-window BYTES (how far a
// stream's receive window grows; 16 MiB), --no-offload (no checksum or segmentation offload
// on the TUN device), --no-datagrams (tunnel sessions carry their packets in the session only).

#include "certs.h"
#include "hive.h"

#include "../../core/proto/log.h"
#include "../../core/proto/loops.h"

#include <asio/signal_set.hpp>

#include <sys/stat.h>
#include <algorithm>
#include <cstdlib>
#include <iostream>

using namespace plenvik;

namespace {

int usage() {
  std::cerr << "usage: plenvik-hive make-ca DIR | --host NAME (--cert F --key F | --ca-cert F "
               "--ca-key F) [options]\n";
  return 2;
}

std::uint64_t kibPerSecond(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  return (end && *end == '\0' && v > 0) ? std::uint64_t(v * 1024.0) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "make-ca") {
    mkdir(args[1].c_str(), 0755);
    const auto ca = hive::makeCa("Plenvik development CA");
    if (!hive::writeFile(args[1] + "/ca.pem", ca.cert, false) ||
        !hive::writeFile(args[1] + "/ca.key", ca.key, true)) {
      std::cerr << "cannot write the CA into " << args[1] << "\n";
      return 1;
    }
    return 0;
  }

  hive::HiveConfig config;
  config.threads = net::defaultLoopCount();
  std::string cert, key, caCert, caKey, logFile, readyFile;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::cerr << a << " needs a value\n";
        std::exit(2);
      }
      return args[++i];
    };
    if (a == "--listen")
      config.listen = value();
    else if (a == "--port")
      config.port = std::uint16_t(std::stoi(value()));
    else if (a == "--host")
      config.host = value();
    else if (a == "--cert")
      cert = value();
    else if (a == "--key")
      key = value();
    else if (a == "--ca-cert")
      caCert = value();
    else if (a == "--ca-key")
      caKey = value();
    else if (a == "--tokens")
      config.tokensFile = value();
    else if (a == "--probe")
      config.probeFile = value();
    else if (a == "--dns")
      config.dns = value();
    else if (a == "--tun")
      config.tun = value();
    else if (a == "--pool")
      config.pool = value();
    else if (a == "--no-nat")
      config.nat = false;
    else if (a == "--linkup-limit") {
      config.linkupLimit = value();
      config.uploadLimit = kibPerSecond(config.linkupLimit);
    } else if (a == "--linkdown-limit") {
      config.linkdownLimit = value();
      config.downloadLimit = kibPerSecond(config.linkdownLimit);
    } else if (a == "--max-failures")
      config.maxFailures = std::stoi(value());
    else if (a == "--threads")
      config.threads = unsigned(std::max(1, std::stoi(value())));
    else if (a == "--max-window")
      config.maxWindow = std::uint32_t(std::stoul(value()));
    else if (a == "--no-offload")
      config.offload = false;
    else if (a == "--no-datagrams")
      config.datagrams = false;
    else if (a == "--allow-loopback")
      config.allowLoopback = true;
    else if (a == "--ip6")
      config.ip6 = true;
    else if (a == "--log")
      logFile = value();
    else if (a == "--ready")
      readyFile = value();
    else
      return usage();
  }
  if (config.host.empty()) return usage();
  net::setLogName("hive");
  if (!logFile.empty()) net::setLogFile(logFile);
  if (!cert.empty()) {
    config.certPem = hive::readFile(cert);
    config.keyPem = hive::readFile(key);
  } else if (!caCert.empty()) {
    const hive::Pem ca{hive::readFile(caCert), hive::readFile(caKey)};
    std::vector<std::string> ips;
    if (config.listen != "0.0.0.0" && config.listen != "::") ips.push_back(config.listen);
    const auto leaf = hive::issue(ca, config.host, ips);
    config.certPem = leaf.cert;
    config.keyPem = leaf.key;
  } else {
    return usage();
  }

  asio::io_context io(1);
  auto node = std::make_shared<hive::Hive>(io, config);
  std::string error;
  if (!node->start(error)) {
    net::log("cannot start: ", error);
    node->stop();
    return 1;
  }
  if (!readyFile.empty()) hive::writeFile(readyFile, std::to_string(node->port()) + "\n", false);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code&, int) {
    node->stop();
    io.stop();
  });
  io.run();
  node->stop();
  return 0;
}
