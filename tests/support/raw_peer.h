#pragma once
// A hand-made peer of an XPC service for tests that play a hostile client: it speaks the wire
// (a 4-byte big-endian length, then the JSON text) byte by byte, so that it can send what the
// real client never would.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace testsupport {

class RawPeer {
 public:
  using Json = nlohmann::ordered_json;

  // Connects to the socket at `path` (check connected()).
  explicit RawPeer(const std::string& path);
  // Takes over a socket that is connected already.
  static std::unique_ptr<RawPeer> adopt(int fd);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Gives up the socket (it is not closed here any more).
  int release();

  static std::string frame(const std::string& body);
  bool sendBytes(const std::string& bytes) const;
  bool sendFrame(const Json& value) const { return sendBytes(frame(value.dump())); }
  // The next frame, or none when the service closed the connection or sent nothing in time.
  std::optional<Json> readFrame(int timeoutMs = 10000) const;
  // Reads the service's challenge and echoes it; false when none came.
  bool answerChallenge(int timeoutMs = 10000) const;
  // True when the service closes the connection within the time, whatever it sent first.
  bool closedByService(int timeoutMs = 10000) const;
  // A call frame as the client sends it.
  static Json call(std::uint64_t id, const std::string& selector, Json arguments);

  // Sends one descriptor over a Unix-domain socket (SCM_RIGHTS), and receives one (-1: none).
  static bool passDescriptor(int over, int fd);
  static int receiveDescriptor(int over);

 private:
  RawPeer() = default;
  int fd_ = -1;
};

}  // namespace testsupport
