// A stand-in of the package installer. It logs its argument list (one JSON array per line to
// "<argv0>.log"), then follows "<argv0>.state.json": {"status": 0, "waitFifo": "/path"}:
// with "waitFifo" it first blocks until someone opens that FIFO for writing; it then copies
// the package named after "-pkg" to "<argv0>.installed", logs ["finished"] and ends with
// "status".

#include <fcntl.h>
#include <unistd.h>

#include "fake_files.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using fakes::Json;

int main(int argc, char** argv) {
  const std::string self = argv[0];
  std::vector<std::string> args(argv + 1, argv + argc);
  fakes::logLine(self, fakes::arguments(args));
  const Json state = fakes::readState(self);
  if (state.contains("waitFifo")) {
    const int fd = ::open(state["waitFifo"].get<std::string>().c_str(), O_RDONLY);
    if (fd >= 0) {
      char c;
      [[maybe_unused]] auto n = ::read(fd, &c, 1);
      ::close(fd);
    }
  }
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-pkg") {
      std::ifstream in(args[i + 1], std::ios::binary);
      std::ofstream(self + ".installed", std::ios::binary) << in.rdbuf();
    }
  }
  fakes::logLine(self, Json::array({"finished"}));
  return state.value("status", 0);
}
