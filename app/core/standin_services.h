#pragma once
// Services that the start-up registers before their own subsystems exist. Each type keeps its
// name and registration; the subsystem that owns it gives it its behaviour.

namespace app {

class ApiClient {};
class TunnelAwareHttpClient {};
class ChatTokenService {};
class ConnectionService {};
class ParentalLockService {};
class RemoteLogAgent {};
struct SecureStoreOptions {};

}  // namespace app
