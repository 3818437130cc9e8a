// The routes through the direct path that tunnel mode adds (the node's host route, the
// resolvers', the blacklist's and the resolver's host routes), one JSON line each in a file the
// helper names with the option "RouteJournal". Routes on the tunnel device go with the device;
// these outlive a crash of the process, so that the next start can remove them.
#pragma once

#include "netlink.h"

#include <mutex>
#include <string>

namespace plenvik::core {

class RouteJournal {
 public:
  explicit RouteJournal(std::string path) : path_(std::move(path)) {}

  // Appends one added route (nothing without a path).
  void added(const RouteSpec& r);
  // The routes were removed: the journal goes.
  void clear();

  // Removes every route a journal at `path` lists (one already gone counts as removed) and the
  // journal once all are gone. False when some route could not be removed (the journal stays).
  static bool removeLeftovers(const std::string& path, Netlink& netlink);

 private:
  std::string path_;
  std::mutex mutex_;
};

}  // namespace plenvik::core
