// plenvik-networksetup: the network-setup tool the helper (and the core) run as root, with
// the command line they use:
//   -listallnetworkservices              a header line, then one service a line ("*" = disabled)
//   -getdnsservers SERVICE               the manually set DNS servers, one a line, or a sentence
//   -setdnsservers SERVICE ADDRESS...    sets them; the single word "Empty" clears them
//
// It drives NetworkManager where it runs, else systemd-resolved, else /etc/resolv.conf.
// Inside a network namespace other than the first one the two services manage nothing of
// that namespace, so the file is used; `ip netns exec` puts /etc/netns/NAME/resolv.conf in its
// place. Programs are run with argument lists, never through a shell.

#include "platform/process/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
// The limit for one started program, not for the whole run: setting servers through NetworkManager
// starts several programs one after another.
constexpr auto kTimeout = std::chrono::seconds(4);
// The helper skips the first line of the listing whatever it says, so some header must be printed
// even when there are no services.
const char* kHeader = "An asterisk (*) denotes that a network service is disabled.";

// Keeps empty lines, so that a resolv.conf can be put back with its blank lines: "a\n\nb\n" gives
// "a", "" and "b". The final newline adds no further line.
Lines splitLines(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// The output is handed over even when the program failed, so callers must look at the result
// before using it.
bool run(const std::string& program, const Lines& args, std::string* output = nullptr) {
  const auto r = platform::process::run(program, args, kTimeout);
  if (output) *output = r.output;
  return r.launchError == 0 && r.exitStatus == 0;
}

// Looks in fixed system folders and ignores PATH, since this tool runs as root and its environment
// should not choose the program. Returns the empty text when nothing executable is found.
std::string which(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
    const std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Two processes share a network namespace when their ns/net entries have the same inode and
// device. If either cannot be read, the first namespace is assumed and the services are tried.
bool inFirstNetworkNamespace() {
  struct stat self {
  }, first{};
  if (::stat("/proc/self/ns/net", &self) != 0 || ::stat("/proc/1/ns/net", &first) != 0) return true;
  return self.st_ino == first.st_ino && self.st_dev == first.st_dev;
}

// Checks length and characters, not structure, so "1.2" passes. It does keep out spaces, line
// breaks and a leading "-", which could otherwise add a line to resolv.conf or be taken for an
// option by the programs started.
bool validAddress(const std::string& a) {
  if (a.empty() || a.size() > 45) return false;
  return std::all_of(a.begin(), a.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':';
  });
}

class Backend {
 public:
  // Backends are deleted through a pointer to this class, so the destructor must be virtual.
  virtual ~Backend() = default;
  // Services with their enabled flag.
  virtual bool services(std::vector<std::pair<std::string, bool>>& out) = 0;
  // Manual servers; false for an unknown service.
  virtual bool servers(const std::string& service, Lines& out) = 0;
  // An empty list means back to automatic servers. False covers an unknown service as well as a
  // change that failed.
  virtual bool setServers(const std::string& service, const Lines& servers) = 0;
};

// ---- /etc/resolv.conf: one service. Servers this tool set are manual; the file as it was
// before is kept inside the file, so that "Empty" puts it back.
class ResolvConf : public Backend {
 public:
  static constexpr const char* kService = "System";
  static constexpr const char* kPath = "/etc/resolv.conf";
  // This must be the very first line for the file to count as set by this tool. Changing the text
  // would make files already written look like originals.
  static constexpr const char* kMarker = "# plenvik-networksetup: manual DNS servers";
  static constexpr const char* kKept = "#| ";

  bool services(std::vector<std::pair<std::string, bool>>& out) override {
    out.push_back({kService, true});
    return true;
  }
  bool servers(const std::string& service, Lines& out) override {
    if (service != kService) return false;
    const Lines lines = read();
    // A file without the marker is not an error: its servers are not manual ones, so the list
    // stays empty and the call succeeds.
    if (lines.empty() || lines[0] != kMarker) return true;
    for (const std::string& l : lines)
      if (l.rfind("nameserver ", 0) == 0) out.push_back(trim(l.substr(11)));
    return true;
  }
  // Suppose the file holds "nameserver A" and B is set. The new file is the marker, "nameserver B"
  // and "#| nameserver A". Setting C later takes the original from the "#| " lines rather than
  // from the whole file, so B is not kept and the prefixes do not pile up. An empty list writes
  // back just "nameserver A".
  bool setServers(const std::string& service, const Lines& servers) override {
    if (service != kService) return false;
    const Lines lines = read();
    Lines original;
    if (!lines.empty() && lines[0] == kMarker) {
      for (const std::string& l : lines)
        if (l.rfind(kKept, 0) == 0) original.push_back(l.substr(std::strlen(kKept)));
    } else {
      original = lines;
    }
    std::string text;
    if (servers.empty()) {
      for (const std::string& l : original) text += l + "\n";
    } else {
      text = std::string(kMarker) + "\n";
      for (const std::string& s : servers) text += "nameserver " + s + "\n";
      for (const std::string& l : original) text += kKept + l + "\n";
    }
    return write(text);
  }

 private:
  // A file that is missing or cannot be opened reads as no lines, the same as an empty one.
  static Lines read() {
    std::ifstream in(kPath);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return splitLines(buffer.str());
  }
  // In place: the file may be a bind mount (ip netns exec), which cannot be renamed over.
  static bool write(const std::string& text) {
    FILE* f = std::fopen(kPath, "w");
    if (!f) return false;
    // fflush must come before fsync, which only covers data that has already left the stdio
    // buffer.
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() &&
                    std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
    // fclose stands first in the condition so that the file is closed even when writing failed.
    return std::fclose(f) == 0 && ok;
  }
};

// ---- NetworkManager: services are its connection profiles, active ones enabled.
class NetworkManager : public Backend {
 public:
  explicit NetworkManager(std::string nmcli) : nmcli_(std::move(nmcli)) {}

  // The empty path is tested first, so nothing is started when nmcli was not found.
  static bool running(const std::string& nmcli) {
    std::string out;
    return !nmcli.empty() && run(nmcli, {"-t", "-f", "RUNNING", "general"}, &out) &&
           trim(out) == "running";
  }

  bool services(std::vector<std::pair<std::string, bool>>& out) override {
    std::string text;
    if (!run(nmcli_, {"-t", "-f", "NAME,TYPE,ACTIVE", "connection", "show"}, &text)) return false;
    for (const std::string& line : splitLines(text)) {
      const Lines f = fields(line);
      // Skips lines without all three fields, and the loopback profile, whose DNS is of no
      // interest here.
      if (f.size() < 3 || f[1] == "loopback") continue;
      out.push_back({f[0], f[2] == "yes"});
    }
    return true;
  }
  bool servers(const std::string& service, Lines& out) override {
    std::string text;
    if (!run(nmcli_, {"-t", "-g", "ipv4.dns,ipv6.dns", "connection", "show", service}, &text))
      return false;
    for (const std::string& line : splitLines(text)) {
      std::istringstream items(line);
      std::string item;
      // Splits each line at its commas and drops empty items, so a property with no servers adds
      // nothing.
      while (std::getline(items, item, ','))
        if (!trim(item).empty()) out.push_back(trim(item));
    }
    return true;
  }
  // Servers containing ":" go to the IPv6 property and the others to the IPv4 one, each as a
  // comma-separated list whose last comma is removed. An empty list clears both properties and
  // lets learnt servers apply again. Otherwise learnt servers are ignored for both families, even
  // when servers of only one family were given, so that no learnt server remains in use beside the
  // manual ones.
  bool setServers(const std::string& service, const Lines& servers) override {
    std::string v4, v6;
    for (const std::string& s : servers)
      (s.find(':') != std::string::npos ? v6 : v4) += (s.empty() ? "" : s + ",");
    if (!v4.empty()) v4.pop_back();
    if (!v6.empty()) v6.pop_back();
    const bool manual = !servers.empty();
    if (!run(nmcli_, {"connection", "modify", service, "ipv4.dns", v4, "ipv4.ignore-auto-dns",
                      manual ? "yes" : "no", "ipv6.dns", v6, "ipv6.ignore-auto-dns",
                      manual ? "yes" : "no"}))
      return false;
    std::string devices;
    // Modifying changes the stored profile; devices already using it take up the change through a
    // reapply. An inactive profile has no devices to visit. The new servers are stored by now, so
    // a failure here does not change the result.
    run(nmcli_, {"-t", "-g", "GENERAL.DEVICES", "connection", "show", service}, &devices);
    for (const std::string& device : splitLines(devices))
      if (!trim(device).empty()) run(nmcli_, {"device", "reapply", trim(device)});
    return true;
  }

 private:
  // nmcli's terse fields: ":" separates, "\:" and "\\" are escapes.
  static Lines fields(const std::string& line) {
    // Starts with one empty field so that back() is valid from the first character. The line
    // Home\:5G:wifi:yes gives "Home:5G", "wifi" and "yes".
    Lines out{""};
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        out.back() += line[++i];
      } else if (line[i] == ':') {
        out.emplace_back();
      } else {
        out.back() += line[i];
      }
    }
    return out;
  }
  std::string nmcli_;
};

// ---- systemd-resolved: services are the network interfaces. Resolved does not tell manual
// servers from learnt ones, so the ones this tool set are recorded beside its socket.
class Resolved : public Backend {
 public:
  explicit Resolved(std::string resolvectl) : resolvectl_(std::move(resolvectl)) {}

  // Tests for resolved's socket instead of starting resolvectl.
  static bool running(const std::string& resolvectl) {
    struct stat st {};
    return !resolvectl.empty() && ::stat("/run/systemd/resolve/io.systemd.Resolve", &st) == 0;
  }

  bool services(std::vector<std::pair<std::string, bool>>& out) override {
    std::error_code error;
    Lines names;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", error))
      names.push_back(entry.path().filename().string());
    if (error) return false;
    // Directory order is unspecified; sorting gives the same listing on every run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (name == "lo") continue;
      std::ifstream state("/sys/class/net/" + name + "/operstate");
      std::string s;
      state >> s;
      // Only "down" counts as disabled. Some interfaces, virtual ones among them, report "unknown"
      // while working, and an unreadable state also counts as enabled.
      out.push_back({name, s != "down"});
    }
    return true;
  }
  bool servers(const std::string& service, Lines& out) override {
    if (!known(service)) return false;
    // No record file means this tool has set nothing, so the list stays empty and the call still
    // succeeds.
    std::ifstream in(record(service));
    std::string line;
    while (std::getline(in, line))
      if (!trim(line).empty()) out.push_back(trim(line));
    return true;
  }
  bool setServers(const std::string& service, const Lines& servers) override {
    if (!known(service)) return false;
    if (servers.empty()) {
      ::unlink(record(service).c_str());
      return run(resolvectl_, {"revert", service});
    }
    Lines args{"dns", service};
    args.insert(args.end(), servers.begin(), servers.end());
    // The record is written only after resolvectl has accepted the servers, so a refused list does
    // not replace the previous record.
    if (!run(resolvectl_, args)) return false;
    ::mkdir("/run/plenvik", 0755);
    ::mkdir("/run/plenvik/networksetup", 0700);
    // The results of mkdir are not looked at because the folders usually exist already; if one
    // could not be made, opening the record fails and the call returns false.
    std::ofstream out(record(service), std::ios::trunc);
    for (const std::string& s : servers) out << s << '\n';
    return static_cast<bool>(out);
  }

 private:
  // The name becomes part of a path under /sys and of the record's path, so names that would lead
  // to another folder are refused before either is used.
  static bool known(const std::string& service) {
    if (service.empty() || service.find('/') != std::string::npos || service == "." ||
        service == "..")
      return false;
    struct stat st {};
    return ::stat(("/sys/class/net/" + service).c_str(), &st) == 0;
  }
  static std::string record(const std::string& service) {
    return "/run/plenvik/networksetup/" + service;
  }
  std::string resolvectl_;
};

// The choice is made anew on each run, and it decides what a service name means: a connection
// profile, an interface, or the single "System". Names saved under one backend may therefore be
// unknown under another.
std::unique_ptr<Backend> chooseBackend() {
  if (inFirstNetworkNamespace()) {
    const std::string nmcli = which("nmcli");
    if (NetworkManager::running(nmcli)) return std::make_unique<NetworkManager>(nmcli);
    const std::string resolvectl = which("resolvectl");
    if (Resolved::running(resolvectl)) return std::make_unique<Resolved>(resolvectl);
  }
  return std::make_unique<ResolvConf>();
}

int usage() {
  std::cerr << "usage: plenvik-networksetup -listallnetworkservices | -getdnsservers SERVICE | "
               "-setdnsservers SERVICE (ADDRESS... | Empty)\n";
  return 2;
}

}  // namespace

// Ends with 0 on success, 1 when the services cannot be listed, 2 for a wrong command line and 4
// for a bad address or a service that could not be read or set. The helper treats anything but 0
// as failure.
int main(int argc, char** argv) {
  const Lines args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  auto backend = chooseBackend();
  if (args[0] == "-listallnetworkservices" && args.size() == 1) {
    std::vector<std::pair<std::string, bool>> services;
    if (!backend->services(services)) return 1;
    std::cout << kHeader << '\n';
    for (const auto& [name, enabled] : services) std::cout << (enabled ? "" : "*") << name << '\n';
    return 0;
  }
  if (args[0] == "-getdnsservers" && args.size() == 2) {
    Lines servers;
    if (!backend->servers(args[1], servers)) {
      std::cout << args[1] << " is not a recognized network service.\n";
      return 4;
    }
    // Having no servers is a success with a sentence, which the helper's address filter drops
    // because of its letters.
    if (servers.empty()) std::cout << "There aren't any DNS Servers set on " << args[1] << ".\n";
    for (const std::string& s : servers) std::cout << s << '\n';
    return 0;
  }
  if (args[0] == "-setdnsservers" && args.size() >= 3) {
    Lines servers;
    // "Empty" clears the servers only when it stands alone. Followed by an address it is checked
    // as an address itself and fails at the "m".
    if (!(args.size() == 3 && args[2] == "Empty")) {
      for (std::size_t i = 2; i < args.size(); ++i) {
        // All addresses are checked before the backend is called, so one bad address leaves the
        // current servers unchanged.
        if (!validAddress(args[i])) {
          std::cerr << args[i] << " is not a valid IP address.\n";
          return 4;
        }
        servers.push_back(args[i]);
      }
    }
    if (!backend->setServers(args[1], servers)) {
      std::cout << args[1] << " is not a recognized network service.\n";
      return 4;
    }
    return 0;
  }
  return usage();
}
