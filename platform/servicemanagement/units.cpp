/*
 * Builds the text of the socket and service units from a set of paths, and supplies the paths of
 * an installed helper. The service unit refers to its socket unit through kHelperUnitName, so the
 * files must carry that name.
 */
#include "units.h"

#include "install_paths.h"

namespace platform::servicemanagement {

UnitPaths installedUnitPaths() {
  return {kHelperInstallPath, kHelperConfigPath,
          std::string(kSocketDirectory) + "/" + kHelperUnitName + ".sock"};
}

// With Accept=no, systemd passes on the listening socket itself instead of starting one service
// instance per connection.
std::string socketUnit(const UnitPaths& paths) {
  return "[Unit]\n"
         "Description=Plenvik privileged helper socket\n"
         "\n"
         "[Socket]\n"
         "ListenStream=" +
         paths.socketPath +
         "\n"
         "SocketUser=root\n"
         "SocketGroup=root\n"
         "SocketMode=0666\n"
         "DirectoryMode=0755\n"
         "Accept=no\n"
         "\n"
         "[Install]\n"
         "WantedBy=sockets.target\n";
}

// Restart=no leaves an ended helper stopped until the socket unit starts it again.
std::string serviceUnit(const UnitPaths& paths) {
  return std::string(
             "[Unit]\n"
             "Description=Plenvik privileged helper\n"
             "Requires=") +
         kHelperUnitName +
         ".socket\n"
         "After=" +
         kHelperUnitName +
         ".socket\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         paths.helperPath + " --config " + paths.configPath +
         "\n"
         "User=root\n"
         "KillMode=process\n"
         "Restart=no\n";
}

}  // namespace platform::servicemanagement
