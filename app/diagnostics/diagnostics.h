#pragma once
// Diagnostics: the about page's sections for administrators and testers (the DNS latency
// test, the local port check and the diagnostics panel with the brain switch and host tests),
// the check-IP page's state and lookups, and the network repair the shell offers.

namespace app {

class ServiceLocator;

// Registers the QML types, the views the about page loads by name ("DnsLatencyTest",
// "PortCheckEntry", "BrainPage") and the shell's NetworkRepairService.
void registerDiagnostics(ServiceLocator& locator);

}  // namespace app
