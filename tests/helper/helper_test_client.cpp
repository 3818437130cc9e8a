// A client of the helper for tests, signed like Plenvik. It connects to the helper's socket in
// SOCKET_DIR, runs the commands in order and prints one line per reply:
//   helper-test-client SOCKET_DIR COMMAND...
// Commands: version, status, exit, update:PATH:PID ("self" for its own id), hold (stays
// connected until its standard input closes). A failed call prints "error CODE TEXT" and
// ends with 3.

#include "shared/helper_protocol.h"

#include <unistd.h>

#include <future>
#include <iostream>
#include <string>

using namespace platform;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  xpc::Options options;
  options.socketDirectory = argv[1];
  options.privileged = geteuid() == 0;
  auto connection = xpc::Connection::toService(shared::kHelperServiceName, options);
  connection->resume();
  std::shared_ptr<std::promise<std::string>> current;
  auto helper = shared::remoteHelper(xpc::RemoteProxy(connection, [&](const xpc::Error& e) {
    if (current) current->set_value("error " + std::to_string(e.code) + " " + e.text());
  }));
  for (int i = 2; i < argc; ++i) {
    const std::string command = argv[i];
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
    } else if (command.rfind("update:", 0) == 0) {
      const auto second = command.rfind(':');
      const std::string path = command.substr(7, second - 7);
      const std::string pidText = command.substr(second + 1);
      const int pid = pidText == "self" ? getpid() : std::stoi(pidText);
      helper->inAppUpdateWithPath(path, pid, [answer](std::optional<shared::HelperError> e) {
        answer->set_value(e ? "update error " + std::to_string(e->code) + " " + e->text()
                            : "update ok");
      });
    } else if (command == "hold") {
      std::cout << "holding" << std::endl;
      std::string line;
      while (std::getline(std::cin, line)) {
      }
      continue;
    } else {
      return 2;
    }
    const std::string line = result.get();
    std::cout << line << std::endl;
    if (line.rfind("error ", 0) == 0) return 3;
  }
  connection->invalidate();
  return 0;
}
