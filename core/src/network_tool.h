// The system network tool, run with the same command line the helper uses:
//   -listallnetworkservices | -getdnsservers <service> | -setdnsservers <service>
//   <servers...>|Empty
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace plenvik::core {

class NetworkTool {
 public:
  explicit NetworkTool(std::string path) : path_(std::move(path)) {}

  // Enabled services in the tool's order (the header line and services marked "*" left out).
  std::vector<std::string> services() const;
  std::vector<std::string> dnsServers(const std::string& service) const;
  // An empty list sets "Empty" (automatic DNS).
  void setDnsServers(const std::string& service, const std::vector<std::string>& servers) const;

 private:
  std::string path_;
};

// Output parsing, shared with the tests.
std::vector<std::string> parseServiceList(const std::string& output);
std::vector<std::string> parseDnsServers(const std::string& output);

}  // namespace plenvik::core
