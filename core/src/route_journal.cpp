/*
 * Each added route is appended and flushed to disk at once, and clear unlinks the file. If it is
 * still there at the next start, removeLeftovers reads it back and deletes the listed routes
 * through Netlink. One mutex orders appends and the unlink; removeLeftovers is static and takes no
 * lock, so it belongs before the first append to that path.
 */
#include "route_journal.h"

#include "../proto/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>

namespace plenvik::core {

void RouteJournal::added(const RouteSpec& r) {
  if (path_.empty()) return;
  nlohmann::json line{{"dst", r.dst.text()}, {"ifindex", r.ifindex}};
  if (r.gateway) line["gateway"] = r.gateway->to_string();
  const std::string text = line.dump() + "\n";
  std::lock_guard lock(mutex_);
  const int fd =
      ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The tests short-circuit: fsync runs only after a complete write, and a failure at any step is
  // logged without stopping the caller.
  if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size()) || ::fsync(fd) != 0)
    net::log("the route journal ", path_, " cannot be written");
  if (fd >= 0) ::close(fd);
}

void RouteJournal::clear() {
  if (path_.empty()) return;
  std::lock_guard lock(mutex_);
  ::unlink(path_.c_str());
}

bool RouteJournal::removeLeftovers(const std::string& path, Netlink& netlink) {
  std::ifstream in(path);
  if (path.empty() || !in) return true;
  bool all = true;
  std::size_t removed = 0;
  std::string text;
  while (std::getline(in, text)) {
    // Parsing without exceptions yields a discarded value for bad text, which is_object rejects.
    const auto line = nlohmann::json::parse(text, nullptr, false);
    if (!line.is_object() || !line.contains("dst") || !line["dst"].is_string() ||
        !line.contains("ifindex") || !line["ifindex"].is_number_integer())
      continue;  // a line cut short by the crash names no route that was added
    const auto dst = net::parseCidr(line["dst"].get<std::string>());
    if (!dst) continue;
    RouteSpec r{*dst, line["ifindex"].get<int>(), std::nullopt};
    if (line.contains("gateway") && line["gateway"].is_string())
      r.gateway = net::parseAddress(line["gateway"].get<std::string>());
    if (netlink.deleteRoute(r))
      ++removed;
    else
      all = false;
  }
  if (all) ::unlink(path.c_str());
  net::log("routes left by an earlier run: ", removed, " removed", all ? "" : ", some remain");
  return all;
}

}  // namespace plenvik::core
