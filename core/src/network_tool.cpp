/*
 * Runs the system network tool and turns its text output into lists. Reading goes through
 * net::runProgram and then one of two parsers, which take plain text and so work without the tool;
 * both build on the same line splitter. Nothing is cached: each NetworkTool call here starts the
 * program anew.
 */
#include "network_tool.h"

#include "../proto/log.h"
#include "../proto/process.h"

namespace plenvik::core {
namespace {

// Empty lines are dropped and one trailing carriage return is cut: "a\r\n\nb" gives "a" and "b".
// parseServiceList relies on this when it reads the first character of a line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(std::move(line));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> parseServiceList(const std::string& output) {
  auto all = lines(output);
  std::vector<std::string> out;
  // Starts at 1 to pass over the header; with empty output the loop does not run at all.
  for (std::size_t i = 1; i < all.size(); ++i)
    if (all[i][0] != '*') out.push_back(all[i]);
  return out;
}

std::vector<std::string> parseDnsServers(const std::string& output) {
  std::vector<std::string> out;
  for (auto line : lines(output)) {
    const auto first = line.find_first_not_of(" \t");
    const auto last = line.find_last_not_of(" \t");
    if (first == std::string::npos) continue;
    line = line.substr(first, last - first + 1);
    const bool chars = line.find_first_not_of("0123456789abcdefABCDEF.:") == std::string::npos;
    // A word such as "added" consists of hex digits and passes the character test, so a dot or a
    // colon is required as well.
    if (chars && line.find_first_of(".:") != std::string::npos) out.push_back(line);
  }
  return out;
}

std::vector<std::string> NetworkTool::services() const {
  const auto r = net::runProgram(path_, {"-listallnetworkservices"});
  if (!r.started) net::log("the network tool ", path_, " cannot be started");
  return parseServiceList(r.output);
}

std::vector<std::string> NetworkTool::dnsServers(const std::string& service) const {
  return parseDnsServers(net::runProgram(path_, {"-getdnsservers", service}).output);
}

void NetworkTool::setDnsServers(const std::string& service,
                                const std::vector<std::string>& servers) const {
  std::vector<std::string> args{"-setdnsservers", service};
  if (servers.empty())
    args.push_back("Empty");
  else
    args.insert(args.end(), servers.begin(), servers.end());
  net::runProgram(path_, args);
}

}  // namespace plenvik::core
