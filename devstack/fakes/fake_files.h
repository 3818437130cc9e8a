#pragma once
// The files of a fake tool, named after the path it was started as: "<argv0>.state.json"
// (its scripted state) and "<argv0>.log" (one JSON array of arguments a line).

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fakes {

using Json = nlohmann::ordered_json;

inline Json readState(const std::string& self) {
  std::ifstream in(self + ".state.json");
  std::stringstream buffer;
  buffer << in.rdbuf();
  Json state = Json::parse(buffer.str(), nullptr, false);
  return state.is_object() ? state : Json::object();
}

inline void logLine(const std::string& self, const Json& line) {
  std::ofstream(self + ".log", std::ios::app) << line.dump() << '\n';
}

inline Json arguments(const std::vector<std::string>& args) {
  Json line = Json::array();
  for (const auto& a : args) line.push_back(a);
  return line;
}

}  // namespace fakes
