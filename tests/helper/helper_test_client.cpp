// A client of the helper for tests, signed like Plenvik. It connects to the helper's socket in
// SOCKET_DIR, runs the commands in order and prints one line per reply:
//   helper-test-client SOCKET_DIR COMMAND...
// Commands: version, status, exit, reset-dns, update:PATH:PID ("self" for its own id), hold
// (stays until its standard input closes, running each line it reads there as one more
// command). A failed call prints "error CODE TEXT" and ends with 3 (in hold: goes on).
//
// Like Plenvik, which loads <bin>/../lib/libApp.so, it loads <bin>/../lib/libhelper-test-extra.so
// when that file exists.

#include "shared/helper_protocol.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <future>
#include <iostream>
#include <optional>
#include <string>

using namespace platform;

namespace {

void loadExtraLibrary() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  std::string dir(self, static_cast<std::size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  const std::string extra = dir + "/../lib/libhelper-test-extra.so";
  struct stat st {};
  if (::stat(extra.c_str(), &st) == 0) ::dlopen(extra.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  loadExtraLibrary();
  xpc::Options options;
  options.socketDirectory = argv[1];
  options.privileged = geteuid() == 0;
  auto connection = xpc::Connection::toService(shared::kHelperServiceName, options);
  connection->resume();
  std::shared_ptr<std::promise<std::string>> current;
  auto helper = shared::remoteHelper(xpc::RemoteProxy(connection, [&](const xpc::Error& e) {
    if (current) current->set_value("error " + std::to_string(e.code) + " " + e.text());
  }));
  // Runs one command; false when it is not known.
  const auto runCommand = [&](const std::string& command) -> std::optional<std::string> {
    current = std::make_shared<std::promise<std::string>>();
    auto result = current->get_future();
    auto answer = current;
    if (command == "version") {
      helper->getVersionWithCompletion(
          [answer](std::string v, std::string b) { answer->set_value("version " + v + " " + b); });
    } else if (command == "status") {
      helper->getStatusWithCompletion(
          [answer](bool on) { answer->set_value(on ? "status true" : "status false"); });
    } else if (command == "exit") {
      helper->exitHelperWithCompletion([answer] { answer->set_value("exit replied"); });
    } else if (command == "reset-dns") {
      helper->resetDNSWithCompletion([answer](bool) { answer->set_value("reset replied"); });
    } else if (command.rfind("update:", 0) == 0) {
      const auto second = command.rfind(':');
      const std::string path = command.substr(7, second - 7);
      const std::string pidText = command.substr(second + 1);
      const int pid = pidText == "self" ? getpid() : std::stoi(pidText);
      helper->inAppUpdateWithPath(path, pid, [answer](std::optional<shared::HelperError> e) {
        answer->set_value(e ? "update error " + std::to_string(e->code) + " " + e->text()
                            : "update ok");
      });
    } else {
      return std::nullopt;
    }
    return result.get();
  };
  for (int i = 2; i < argc; ++i) {
    const std::string command = argv[i];
    if (command == "hold") {
      std::cout << "holding" << std::endl;
      std::string line;
      while (std::getline(std::cin, line)) {
        const auto answer = runCommand(line);
        std::cout << (answer ? *answer : "unknown command") << std::endl;
      }
      continue;
    }
    const auto line = runCommand(command);
    if (!line) return 2;
    std::cout << *line << std::endl;
    if (line->rfind("error ", 0) == 0) return 3;
  }
  connection->invalidate();
  return 0;
}
