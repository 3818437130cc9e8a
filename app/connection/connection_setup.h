#pragma once
// Wiring of the connection folder into the start-up: the core's service set-up makes this
// folder's connection service, and the remote configuration's apply runs the split settings,
// the rule-set update and the connection's remote settings.

namespace app {

// Registers the QML module Plenvik.Connection (once) and the folder's pages: "nodes",
// "country" and the region selector view.
void registerConnection();

// Sets the factory and the configuration hooks; call before the start-up.
void installConnectionServices();

// Forgets the routing flags, rule sets and caches of this folder (tests).
void resetConnectionStateForTests();

}  // namespace app
