#pragma once
// Wiring of the backend folder into the start-up: the service registrations make this
// folder's ApiClient and TunnelAwareHttpClient (in the registration order and with the labels
// the start-up has), the chat base URL follows the host state, and the trusted root of the
// backend hosts joins the process's TLS trust.

namespace app {

class ServiceLocator;

// The folder's registration, after the core's and before the start-up: the factories of
// serviceFactories().
void registerBackend(ServiceLocator& locator);

// Adds the root certificate of setting "backend.trusted_root" (PEM; built in: ISRG Root X2)
// to the process's default TLS trust; one already trusted is no error. Throws TlsError for a
// setting that holds no certificate.
void installTrustedRoot();

}  // namespace app
