// A stand-in of the package installer. It logs its argument list (one JSON array per line to
// "<argv0>.log"), then follows "<argv0>.state.json": {"status": 0, "waitFifo": "/path"}:
// with "waitFifo" it first blocks until someone opens that FIFO for writing; it then copies
// the package named after "-pkg" to "<argv0>.installed", logs ["finished"] and ends with
// "status".

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using Json = nlohmann::ordered_json;

int main(int argc, char** argv) {
  const std::string self = argv[0];
  std::vector<std::string> args(argv + 1, argv + argc);
  auto log = [&](const Json& line) { std::ofstream(self + ".log", std::ios::app) << line.dump() << '\n'; };
  Json line = Json::array();
  for (const auto& a : args) line.push_back(a);
  log(line);
  Json state = Json::object();
  {
    std::ifstream in(self + ".state.json");
    std::stringstream buffer;
    buffer << in.rdbuf();
    state = Json::parse(buffer.str(), nullptr, false);
    if (!state.is_object()) state = Json::object();
  }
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
  log(Json::array({"finished"}));
  return state.value("status", 0);
}
