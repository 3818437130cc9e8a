#pragma once
// Wiring of the connection folder into the start-up: its QML module and pages, the core's
// service set-up makes this folder's connection service (bound to the node state,
// node_wiring.h), and the remote configuration's apply runs the split settings, the rule-set
// update, the connection's remote settings and the node state's steps.

namespace app {

class ServiceLocator;

// The folder's registration, after the account's and before the start-up; again after each
// reset of the locator (tests). The QML module Plenvik.Connection (once), the pages "nodes" and
// "country", the region selector view, the connection service's factory and the configuration
// steps.
void registerConnection(ServiceLocator& locator);

// The configuration steps and the connection service's factory alone (part of the
// registration).
void installConnectionServices(ServiceLocator& locator);

}  // namespace app
