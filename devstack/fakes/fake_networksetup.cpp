// A stand-in of the network-setup tool over a state file. It answers the command line the
// helper uses and logs every argument list as one JSON array per line.
//
// State "<argv0>.state.json": {"services": [{"name": "Wi-Fi", "enabled": true,
//   "servers": ["192.0.2.53"]}], "hang": false, "noise": 0, "fail": false, "failing": []}
// "hang" makes every call block until it is killed, "noise" prints that many bytes of
// non-address lines before the servers of -getdnsservers, "fail" makes every call end with 1,
// "failing" only the commands it names ("-getdnsservers").
// Log "<argv0>.log".

#include <unistd.h>

#include "fake_files.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using fakes::Json;

int main(int argc, char** argv) {
  const std::string self = argv[0];
  std::vector<std::string> args(argv + 1, argv + argc);
  Json state = fakes::readState(self);
  const bool hang = state.value("hang", false);
  // A hanging call prints before it logs, so that a test that sees the log line knows the
  // output is there.
  if (hang) std::cout << "partial output" << std::endl;
  fakes::logLine(self, fakes::arguments(args));
  if (hang)
    for (;;) pause();
  if (state.value("fail", false)) return 1;
  if (!args.empty() && state.contains("failing"))
    for (const auto& command : state["failing"])
      if (command == args[0]) return 1;
  if (!state.contains("services")) state["services"] = Json::array();
  auto& services = state["services"];
  auto find = [&](const std::string& name) -> Json* {
    for (auto& s : services)
      if (s.value("name", "") == name) return &s;
    return nullptr;
  };
  if (args.size() == 1 && args[0] == "-listallnetworkservices") {
    std::cout << "An asterisk (*) denotes that a network service is disabled.\n";
    for (const auto& s : services)
      std::cout << (s.value("enabled", true) ? "" : "*") << s.value("name", "") << '\n';
    return 0;
  }
  if (args.size() == 2 && args[0] == "-getdnsservers") {
    Json* s = find(args[1]);
    if (!s) {
      std::cout << args[1] << " is not a recognized network service.\n";
      return 4;
    }
    const auto noise = state.value("noise", 0);
    for (long written = 0; written < noise; written += 64)
      std::cout << std::string(63, 'n') << '\n';
    if ((*s)["servers"].empty())
      std::cout << "There aren't any DNS Servers set on " << args[1] << ".\n";
    for (const auto& server : (*s)["servers"]) std::cout << server.get<std::string>() << '\n';
    return 0;
  }
  if (args.size() >= 3 && args[0] == "-setdnsservers") {
    Json* s = find(args[1]);
    if (!s) {
      std::cout << args[1] << " is not a recognized network service.\n";
      return 4;
    }
    Json servers = Json::array();
    if (!(args.size() == 3 && args[2] == "Empty"))
      for (std::size_t i = 2; i < args.size(); ++i) servers.push_back(args[i]);
    (*s)["servers"] = servers;
    const std::string tmp = self + ".state.json.tmp";
    std::ofstream(tmp) << state.dump(2) << '\n';
    std::rename(tmp.c_str(), (self + ".state.json").c_str());
    return 0;
  }
  std::cerr << "unknown arguments\n";
  return 2;
}
