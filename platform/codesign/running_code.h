#pragma once
// What a running peer must be before the code it runs counts as the signed code: not traced,
// started without a variable that makes it load code from elsewhere, and running only executable
// objects (its executable and every mapped executable file) that only root, or the user this
// process runs as, can change. A signature covers a file; this covers what the process loads.

#include "platform/codesign/peer.h"

#include <string>

namespace platform::codesign {

// The variables a trusted peer must not have started with: the dynamic loader's injection
// variables, and QML's import paths, which come before Qt's own modules (a folder of the
// user's with a module named "QtQuick.Controls.Basic" puts the user's JavaScript into the
// signed application's pages, and QML files are never mapped as code).
inline constexpr const char* kCodeLoadingVariables[] = {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT",
                                                        "QML_IMPORT_PATH", "QML2_IMPORT_PATH"};

class RunningCodeCheck {
 public:
  // Checks the peer now: its tracer, with `environment` its initial environment, and its
  // mapped executable objects. False with the reason (which may hold a path the peer chose).
  bool check(const PeerProcess& peer, bool environment, std::string* why);

 private:
  // The mapping table of the last check that passed: an unchanged table names the same files
  // (by device and inode), whose owner and mode only root could have changed since.
  std::string lastMaps_;
};

}  // namespace platform::codesign
