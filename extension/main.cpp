// PacketTunnel.appex: the packet-tunnel extension. The tunnel-provider layer
// (platform/networkextension) starts it in a session of its own with the path of its control
// socket; it runs the tunnel core that it embeds:
//   start    the start options: the device texts go to TunnelInit, the node, credentials,
//            routing and DNS settings to TunnelOption, then TunnelOn
//   message  a provider message: "sethive", "settoken", "setforce" set the core's options;
//            "stun" answers the address a STUN server saw ({"id", "ip", "port"} or {"id", "error"})
//   stop     TunnelOff, TunnelClose, and the extension ends
//   status   the connection status; "watch" streams every change
// It needs the right to configure the network: a file capability from its install step, or
// root in a test's namespace.
//
//   PacketTunnel.appex --socket PATH

#include "stun.h"

#include "core/include/core.h"
#include "platform/networkextension/line_socket.h"
#include "platform/networkextension/tunnel_provider.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using platform::networkextension::Json;
using platform::networkextension::VPNStatus;
using namespace std::chrono_literals;

std::mutex mutex;  // the core, the status and the watchers
VPNStatus status = VPNStatus::Connecting;
bool loopStarted = false;
std::vector<int> watchers;
int listenFd = -1;
std::string socketPath;

std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void setStatusLocked(VPNStatus s) {
  status = s;
  const Json line{{"status", static_cast<int>(s)}};
  watchers.erase(std::remove_if(watchers.begin(), watchers.end(),
                                [&](int fd) {
                                  if (platform::networkextension::writeLine(fd, line)) return false;
                                  ::close(fd);
                                  return true;
                                }),
                 watchers.end());
}

void option(const char* key, const std::string& value) { TunnelOption(key, value.c_str()); }

// The comma-separated items of a list, trimmed, empty ones dropped.
std::vector<std::string> items(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto comma = list.find(',', start);
    std::string item =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    item.erase(0, item.find_first_not_of(" \t\r\n"));
    item.erase(item.find_last_not_of(" \t\r\n") + 1);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

constexpr std::array<std::pair<const char*, const char*>, 7> kHiveOptions{
    {{"ip", "HiveIP"},
     {"port", "HivePort"},
     {"hive", "Hive"},
     {"dnsProtocol", "DNSProtocol"},
     {"uploadSpeedLimit", "LinkupLimit"},
     {"downloadSpeedLimit", "LinkdownLimit"},
     {"ipv6Enable", "IPv6"}}};
constexpr std::array<std::pair<const char*, const char*>, 5> kTokenOptions{
    {{"app", "App"},
     {"token", "Token"},
     {"uid", "UID"},
     {"device", "Device"},
     {"version", "Version"}}};

template <std::size_t N>
void setOptions(const Json& values,
                const std::array<std::pair<const char*, const char*>, N>& table) {
  for (const auto& [key, core] : table) option(core, text(values, key));
}

Json start(const Json& options) {
  std::lock_guard lock(mutex);
  if (!loopStarted) {
    TunnelInit(text(options, "deviceApp").c_str(), text(options, "deviceName").c_str(),
               text(options, "deviceBrand").c_str(), text(options, "deviceModel").c_str(),
               text(options, "deviceOsVersion").c_str());
    TunnelAndProxyNewLoopWithoutStatus();
    loopStarted = true;
  }
  setOptions(options, kHiveOptions);
  setOptions(options, kTokenOptions);
  option("ForceRouting", text(options, "force"));
  if (options.contains("tlsMode")) option("TLSMode", text(options, "tlsMode"));
  if (options.contains("dnsServer")) option("DNSServer", text(options, "dnsServer"));
  if (options.contains("domainWhitelist"))
    option("DomainWhitelist", text(options, "domainWhitelist"));
  if (options.contains("domainBlacklist"))
    option("DomainBlacklist", text(options, "domainBlacklist"));
  for (const std::string& item : items(text(options, "cidrWhitelist")))
    option("CIDRWhitelist", item);
  for (const std::string& item : items(text(options, "cidrBlacklist")))
    option("CIDRBlacklist", item);
  setStatusLocked(VPNStatus::Connecting);
  TunnelOn();
  setStatusLocked(VPNStatus::Connected);
  return Json{{"ok", true}};
}

std::string providerMessage(const std::string& data) {
  const Json message = Json::parse(data, nullptr, false);
  if (!message.is_object()) return Json{{"error", "the message is not a JSON object"}}.dump();
  const std::string cmd = text(message, "cmd");
  if (cmd == "stun") {
    const auto r = extension::stunBinding(text(message, "server"), text(message, "port"),
                                          message.value("prefer_ipv6", false));
    Json reply{{"id", text(message, "id")}};
    if (r.ok) {
      reply["ip"] = r.ip;
      reply["port"] = r.port;
    } else {
      reply["error"] = r.error;
    }
    return reply.dump();
  }
  std::lock_guard lock(mutex);
  if (cmd == "sethive")
    setOptions(message, kHiveOptions);
  else if (cmd == "settoken")
    setOptions(message, kTokenOptions);
  else if (cmd == "setforce")
    option("ForceRouting", text(message, "state"));
  else
    return Json{{"error", "unknown command"}}.dump();
  return Json{{"ok", true}}.dump();
}

[[noreturn]] void stopAndExit(int replyFd) {
  {
    std::lock_guard lock(mutex);
    setStatusLocked(VPNStatus::Disconnecting);
    TunnelOff();
    TunnelClose();
    platform::networkextension::writeLine(replyFd, Json{{"ok", true}});
    setStatusLocked(VPNStatus::Disconnected);
    ::unlink(socketPath.c_str());
  }
  std::fflush(nullptr);
  ::_exit(0);
}

void serve(int fd) {
  if (!platform::networkextension::peerIsSameUser(fd)) {
    ::close(fd);
    return;
  }
  auto line = platform::networkextension::readLine(fd, 10000ms);
  if (!line || !line->is_object()) {
    ::close(fd);
    return;
  }
  const std::string type = text(*line, "type");
  if (type == "watch") {
    std::lock_guard lock(mutex);
    if (platform::networkextension::writeLine(fd, Json{{"status", static_cast<int>(status)}}))
      watchers.push_back(fd);
    else
      ::close(fd);
    return;
  }
  if (type == "stop") stopAndExit(fd);
  Json answer;
  if (type == "start" && line->contains("options") && (*line)["options"].is_object())
    answer = start((*line)["options"]);
  else if (type == "message")
    answer = Json{{"data", providerMessage(text(*line, "data"))}};
  else if (type == "status") {
    std::lock_guard lock(mutex);
    answer = Json{{"status", static_cast<int>(status)}};
  } else
    answer = Json{{"error", "unknown request"}};
  platform::networkextension::writeLine(fd, answer);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--socket") != 0) {
    std::fprintf(stderr, "usage: %s --socket PATH\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  socketPath = argv[2];
  listenFd = platform::networkextension::listenLineSocket(socketPath);
  if (listenFd < 0) {
    std::perror("PacketTunnel.appex: cannot listen");
    return 1;
  }
  struct stat own {};
  ::stat(socketPath.c_str(), &own);
  for (;;) {
    pollfd p{listenFd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 2000);
    if (ready == 0) {
      // Nobody can reach an extension whose socket is gone (its folder was removed, or another
      // one took the path): it stops the tunnel and ends.
      struct stat now {};
      if (::stat(socketPath.c_str(), &now) != 0 || now.st_ino != own.st_ino ||
          now.st_dev != own.st_dev) {
        std::lock_guard lock(mutex);
        if (loopStarted) {
          TunnelOff();
          TunnelClose();
        }
        ::_exit(0);
      }
      continue;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return 1;
    }
    std::thread(serve, fd).detach();
  }
}
