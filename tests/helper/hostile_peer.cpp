// An unsigned program that tries to borrow the identity of the signed client, for the tests of
// the helper's caller check. It connects to the helper's socket, then becomes the signed
// client (exec: its process id stays) while the connection is used another way:
//   helper-hostile-peer MODE SOCKET_DIR SIGNED_CLIENT
// Modes:
//   fork-child       a child it forked keeps the socket and sends a call
//   pass-descriptor  a process it passed the socket to sends a call
//   write-then-exec  it sends the call itself, just before the exec
// The other process prints "other process: answered" or "other process: refused"; the signed
// client (run with "hold") prints "holding" and waits for its standard input to close.

#include "raw_peer.h"

#include "shared/helper_protocol.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

using testsupport::RawPeer;

namespace {

// Resetting DNS is what an attacker asks for; the test sees whether it happened.
const std::string kCall =
    RawPeer::frame(RawPeer::call(1, "resetDNSWithCompletion:", RawPeer::Json::array()).dump());

// Echoes a challenge when one comes (an older helper sends none and takes the call at once),
// sends the call and reports whether it was answered.
[[noreturn]] void useConnection(int fd) {
  auto peer = RawPeer::adopt(fd);
  auto first = peer->readFrame(3000);
  if (first && first->contains("h")) {
    peer->sendFrame(RawPeer::Json{{"h", (*first)["h"]}});
    first.reset();
  }
  peer->sendBytes(kCall);
  const auto answer = first ? first : peer->readFrame(5000);
  std::printf("other process: %s\n", answer && answer->contains("r") ? "answered" : "refused");
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[1];
  const char* socketDir = argv[2];
  const char* client = argv[3];
  const std::string path = std::string(socketDir) + "/" + shared::kHelperServiceName + ".sock";
  int pair[2] = {-1, -1};
  if (mode == "pass-descriptor") {
    // The receiver exists before the connection, as an unrelated process would.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 4;
    if (::fork() == 0) {
      const int fd = RawPeer::receiveDescriptor(pair[1]);
      if (fd < 0) ::_exit(5);
      useConnection(fd);
    }
  }
  RawPeer peer(path);
  if (!peer.connected()) return 3;
  const int fd = peer.release();
  ::fcntl(fd, F_SETFD, 0);  // kept open across the exec
  if (mode == "fork-child") {
    if (::fork() == 0) useConnection(fd);
  } else if (mode == "pass-descriptor") {
    if (!RawPeer::passDescriptor(pair[0], fd)) return 6;
  } else if (mode == "write-then-exec") {
    if (::send(fd, kCall.data(), kCall.size(), MSG_NOSIGNAL) <= 0) return 7;
  } else {
    return 2;
  }
  // The socket stays open across the exec: the signed client's process holds it.
  ::execl(client, client, socketDir, "hold", static_cast<char*>(nullptr));
  std::perror("exec");
  return 127;
}
