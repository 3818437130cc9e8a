#pragma once
// Binds the node state to the connection service: the service reads the selected node from
// the node state, and the node catalogue, probe and region test reach the tunnel through a
// `NodeTunnel` over the service.

namespace app {

// Call after installConnectionServices() and before the start-up.
void installNodeWiring();

}  // namespace app
