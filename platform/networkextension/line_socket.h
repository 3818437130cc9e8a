#pragma once
// The control socket between the tunnel-provider layer and a running extension: a Unix-domain
// stream socket in the user's runtime folder; each request is one connection carrying one JSON
// line each way ("watch" keeps its connection and receives one line per status change). Only a
// peer of the same user is served.

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace platform::networkextension {

using Json = nlohmann::json;

// Connects to `path`; -1 when nobody listens there.
int connectLineSocket(const std::string& path);
// Listens on `path` (replacing a stale socket) with mode 0600; -1 on failure.
int listenLineSocket(const std::string& path);
// True when the peer of a connected socket runs as the same user as this process.
bool peerIsSameUser(int fd);

bool writeLine(int fd, const Json& value);
// Reads one line and parses it; none on end of stream, time-out or a malformed line.
std::optional<Json> readLine(int fd, std::chrono::milliseconds timeout);

// One request on a fresh connection: the answer line, or none.
std::optional<Json> request(const std::string& path, const Json& message,
                            std::chrono::milliseconds timeout);

}  // namespace platform::networkextension
