// plenvik-core-run LIBRARY: loads a tunnel core library by path (as the helper does) and
// drives it from standard input, one command a line, fields separated by tabs:
//   init <app> <name> <brand> <model> <os> | loop | opt <key> <value> | on | off | proxyon |
//   proxyoff | prop <key> | version | close
// Each command is answered with one line: "ok", or "= " and the returned text.

#include <dlfcn.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: plenvik-core-run LIBRARY\n";
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW);
  if (!lib) {
    std::cerr << dlerror() << "\n";
    return 1;
  }
  using Void = void (*)();
  using Init = void (*)(const char*, const char*, const char*, const char*, const char*);
  using Option = void (*)(const char*, const char*);
  using Text = const char* (*)();
  using Property = const char* (*)(const char*);
  const auto sym = [&](const char* name) {
    void* p = dlsym(lib, name);
    if (!p) {
      std::cerr << "missing " << name << "\n";
      std::exit(1);
    }
    return p;
  };
  auto init = reinterpret_cast<Init>(sym("TunnelInit"));
  auto loop = reinterpret_cast<Void>(sym("TunnelAndProxyNewLoopWithoutStatus"));
  auto option = reinterpret_cast<Option>(sym("TunnelOption"));
  auto on = reinterpret_cast<Void>(sym("TunnelOn"));
  auto off = reinterpret_cast<Void>(sym("TunnelOff"));
  auto proxyOn = reinterpret_cast<Void>(sym("ProxyOn"));
  auto proxyOff = reinterpret_cast<Void>(sym("ProxyOff"));
  auto version = reinterpret_cast<Text>(sym("TunnelVersion"));
  auto property = reinterpret_cast<Property>(sym("TunnelProperty"));
  auto close = reinterpret_cast<Void>(sym("TunnelClose"));

  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> f;
    std::stringstream in(line);
    std::string part;
    while (std::getline(in, part, '\t')) f.push_back(part);
    if (f.empty()) continue;
    f.resize(std::max<std::size_t>(f.size(), 6));
    const std::string& c = f[0];
    if (c == "init")
      init(f[1].c_str(), f[2].c_str(), f[3].c_str(), f[4].c_str(), f[5].c_str());
    else if (c == "loop")
      loop();
    else if (c == "opt")
      option(f[1].c_str(), f[2].c_str());
    else if (c == "on")
      on();
    else if (c == "off")
      off();
    else if (c == "proxyon")
      proxyOn();
    else if (c == "proxyoff")
      proxyOff();
    else if (c == "close")
      close();
    else if (c == "version" || c == "prop") {
      const char* v = c == "version" ? version() : property(f[1].c_str());
      std::printf("= %s\n", v ? v : "(null)");
      std::fflush(stdout);
      continue;
    } else {
      std::printf("unknown\n");
      std::fflush(stdout);
      continue;
    }
    std::printf("ok\n");
    std::fflush(stdout);
  }
  close();
  dlclose(lib);
  return 0;
}
