#pragma once
// Binds the node state to the connection service: the service reads the selected node from
// the node state, and the node catalogue, probe and region test reach the tunnel through a
// `NodeTunnel` over the service.

namespace app {

// Part of the folder's registration (registerConnection), after installConnectionServices().
void installNodeWiring();

}  // namespace app
