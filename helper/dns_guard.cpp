/*
 * Saves, restores and clears the DNS servers of network services by running the network-setup tool
 * and reading its text output. snapshotDns() records the enabled services in a JSON file, and
 * restoreDns() compares that file with what the tool reports now and changes only what differs.
 * The file's existence is the state that links the calls: while it is there, no new snapshot
 * replaces it. A tool failure travels up as an empty optional or false, which keeps the file for
 * another try.
 */
#include "dns_guard.h"

#include "platform/process/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace helper {

namespace {

using Json = nlohmann::ordered_json;

// Decodes each sequence and checks the value as well as the byte pattern. For the bytes C3 A9, the
// lead byte gives extra = 1 and cp = 3, and the next byte makes cp = (3 << 6) | 0x29 = 0xE9, which
// is accepted.
bool validUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    int extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte would be at i + extra, so a sequence cut off by the end of the
    // text is refused before it is read.
    if (i + extra >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses values written with more bytes than they need (C0 80 decodes to 0, below 0x80),
    // values above 0x10FFFF and the surrogate range.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    const std::string piece =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!piece.empty()) out.push_back(piece);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::string trimSpacesTabs(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Creates missing parents first, by recursion. EEXIST counts as success because another process
// may create the folder between the stat and the mkdir.
bool mkdirs(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !mkdirs(path.substr(0, slash))) return false;
  return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// The temporary file lies beside the target, so the rename stays within one folder and a reader
// sees either the old content or the new. The fsync comes before the rename so that the new name
// does not point at data that has not reached the disk.
bool writeAtomically(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Tells addresses from the tool's sentences by their characters alone. "There aren't any DNS
// Servers" fails at the "T", and "beef" fails for want of a separator; a line such as "1.2"
// passes, so this is no proof of a valid address.
bool isAddressLine(const std::string& line) {
  if (line.empty()) return false;
  bool separator = false;
  for (char c : line) {
    if (c == '.' || c == ':') {
      separator = true;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return separator;
}

DnsGuard::DnsGuard(std::string tool, std::string snapshotPath, std::string tunnelResolver)
    : tool_(std::move(tool)),
      snapshotPath_(std::move(snapshotPath)),
      tunnelResolver_(std::move(tunnelResolver)) {}

DnsGuard::Output DnsGuard::runCommand(const std::vector<std::string>& arguments,
                                      platform::dispatch::Duration timeout) {
  const auto result = platform::process::run(tool_, arguments, timeout);
  Output out;
  out.ok = result.launchError == 0 && !result.timedOut && result.exitStatus == 0;
  if (validUtf8(result.output)) out.text = result.output;
  return out;
}

namespace {}  // namespace

std::optional<std::vector<std::pair<std::string, bool>>> DnsGuard::listAllNetworkServices() {
  // A header line, then one service a line, "*" before a disabled one.
  const Output out = runCommand({"-listallnetworkservices"}, kTimeout);
  if (!out.ok) return std::nullopt;
  std::vector<std::string> lines = nonEmptyLines(out.text);
  std::vector<std::pair<std::string, bool>> services;
  // Starts at 1 to skip the header line. Empty lines were dropped earlier, so reading the first
  // character is within bounds.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i][0] != '*')
      services.emplace_back(lines[i], true);
    else if (lines[i].size() > 1)
      services.emplace_back(lines[i].substr(1), false);
  }
  return services;
}

std::optional<std::vector<std::string>> DnsGuard::listNetworkServices() {
  const auto all = listAllNetworkServices();
  if (!all) return std::nullopt;
  std::vector<std::string> enabled;
  for (const auto& [name, on] : *all)
    if (on) enabled.push_back(name);
  return enabled;
}

// When no servers are set the tool prints a sentence and still succeeds. The filter drops that
// sentence, so the result is an empty list, which is distinct from the empty optional of a failed
// run.
std::optional<std::vector<std::string>> DnsGuard::getDnsServers(const std::string& service) {
  const Output out = runCommand({"-getdnsservers", service}, kTimeout);
  if (!out.ok) return std::nullopt;
  std::vector<std::string> servers;
  for (const std::string& line : nonEmptyLines(out.text)) {
    const std::string t = trimSpacesTabs(line);
    if (isAddressLine(t)) servers.push_back(t);
  }
  return servers;
}

bool DnsGuard::setDnsServers(const std::vector<std::string>& servers, const std::string& service) {
  std::vector<std::string> args{"-setdnsservers", service};
  // The tool needs at least one word after the service name, and "Empty" is its word for clearing
  // the list.
  if (servers.empty())
    args.emplace_back("Empty");
  else
    args.insert(args.end(), servers.begin(), servers.end());
  return runCommand(args, kTimeout).ok;
}

bool DnsGuard::snapshotDns() {
  struct stat st {};
  // A snapshot taken now could record the tunnel's resolver as if the user had chosen it, so an
  // existing file is kept. lstat also counts a symbolic link whose target is missing.
  if (::lstat(snapshotPath_.c_str(), &st) == 0) return true;  // the pending one holds the truth
  const auto services = listNetworkServices();
  if (!services) return false;
  Json entries = Json::array();
  for (const std::string& service : *services) {
    const auto servers = getDnsServers(service);
    if (!servers) return false;  // "no servers" would be recorded for servers that are set
    entries.push_back(Json{{"name", service}, {"servers", *servers}});
  }
  const auto slash = snapshotPath_.rfind('/');
  return slash != std::string::npos && mkdirs(snapshotPath_.substr(0, slash)) &&
         writeAtomically(snapshotPath_, Json{{"services", entries}}.dump());
}

// Also works without a snapshot: the saved map is then empty and only services that list the
// tunnel resolver are changed.
void DnsGuard::restoreDns() {
  std::map<std::string, std::vector<std::string>> saved;
  const bool hadSnapshot = ::access(snapshotPath_.c_str(), F_OK) == 0;
  if (hadSnapshot) {
    std::ifstream in(snapshotPath_, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const Json j = Json::parse(buffer.str(), nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.contains("services") && j["services"].is_array()) {
      for (const Json& entry : j["services"]) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
            !entry.contains("servers") || !entry["servers"].is_array())
          continue;
        std::vector<std::string> servers;
        bool texts = true;
        for (const Json& s : entry["servers"]) {
          if (!s.is_string()) {
            texts = false;
            break;
          }
          servers.push_back(s.get<std::string>());
        }
        if (texts) saved[entry["name"].get<std::string>()] = std::move(servers);
      }
    }
  }
  const auto services = listAllNetworkServices();
  bool restored = services.has_value();
  std::size_t found = 0;
  for (const auto& [service, enabled] :
       services.value_or(std::vector<std::pair<std::string, bool>>{})) {
    auto it = saved.find(service);
    // Counts the saved services that still exist. With A and B saved and only A listed, found is 1
    // against 2, so the snapshot stays.
    found += it != saved.end();
    // A disabled service is put back when it was saved (it was disabled after the snapshot),
    // and otherwise left alone.
    if (!enabled && it == saved.end()) continue;
    const auto current = getDnsServers(service);
    if (!current) {
      restored = false;
      continue;
    }
    if (it != saved.end()) {
      // Runs the tool only when the lists differ; the comparison includes order, since the order
      // of servers matters.
      if (*current != it->second && !setDnsServers(it->second, service)) restored = false;
    } else if (std::find(current->begin(), current->end(), tunnelResolver_) != current->end()) {
      if (!setDnsServers({}, service)) restored = false;
    }
  }
  // A saved service that is gone (renamed, removed) has not been restored.
  if (found != saved.size()) restored = false;
  if (hadSnapshot && restored) ::unlink(snapshotPath_.c_str());
}

bool DnsGuard::resetDns() {
  const auto services = listNetworkServices();
  bool reset = services.has_value();
  // A failure does not stop the loop: the remaining services are still set, but the snapshot stays
  // and the result is false.
  for (const std::string& service : services.value_or(std::vector<std::string>{}))
    if (!setDnsServers({}, service)) reset = false;
  if (reset) ::unlink(snapshotPath_.c_str());
  return reset;
}

}  // namespace helper
