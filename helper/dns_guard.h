#pragma once
// The DNS guard: keeps the DNS servers of the machine's network services consistent around
// tunnel mode, through the configured network-setup tool. Its snapshot file holds every
// enabled service's manually set servers from just before the first tunnel start; restoring
// puts them back and repairs services left pointing at the tunnel resolver. Called only on the
// helper's serial DNS queue.

#include "platform/dispatch/dispatch.h"

#include <optional>
#include <string>
#include <vector>

namespace helper {

class DnsGuard {
 public:
  DnsGuard(std::string tool, std::string snapshotPath, std::string tunnelResolver);

  struct Output {
    bool ok = false;  // the tool ran and ended with status 0
    std::string text;
  };
  // Runs the tool with the arguments, reading its output while it runs; ends it after
  // `timeout`. Output that is not UTF-8 counts as empty.
  Output runCommand(const std::vector<std::string>& arguments,
                    platform::dispatch::Duration timeout);

  // The enabled services; none when the tool failed.
  std::optional<std::vector<std::string>> listNetworkServices();
  // Every service with whether it is enabled (the tool marks a disabled one with "*"); none
  // when the tool failed.
  std::optional<std::vector<std::pair<std::string, bool>>> listAllNetworkServices();
  // The manual DNS servers of one service; none when the tool failed.
  std::optional<std::vector<std::string>> getDnsServers(const std::string& service);
  bool setDnsServers(const std::vector<std::string>& servers, const std::string& service);

  // Writes the snapshot unless one is pending (atomically: a temporary file, then rename).
  // False when it could not be written, or the tool could not list the services or read the
  // servers of one of them (a snapshot of "no servers" would lose them).
  bool snapshotDns();
  // Puts saved lists back on every saved service that still exists, enabled or not, and clears
  // left-over tunnel DNS. The snapshot is deleted only once every saved service was restored
  // (a failed, disabled-then-missing or renamed one keeps it, to be tried again at the next
  // start).
  void restoreDns();
  // Sets every service to automatic DNS and deletes the snapshot (when every service was set).
  // True only when the tool listed the services and set every one of them.
  bool resetDns();

  const std::string& snapshotPath() const { return snapshotPath_; }

  static constexpr auto kTimeout = std::chrono::seconds(5);

 private:
  std::string tool_;
  std::string snapshotPath_;
  std::string tunnelResolver_;
};

// Address lines as the guard recognises them: only hex digits, "." and ":", with one of the two.
bool isAddressLine(const std::string& line);

}  // namespace helper
