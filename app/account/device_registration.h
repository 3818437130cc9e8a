#pragma once
// Registration of this installation with the backend at every start: the bundle identifier and
// whether this is a new installation or an update since the last successful registration
// (preference "version", written as version "+" build only after a successful answer).

#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class BackendApiClient;

// "new" when nothing is stored, "update" when the stored version is older than the
// application's (or, with an equal version, the stored build is smaller); none otherwise.
std::optional<QString> registrationType(const std::optional<QString>& stored,
                                        const QString& version, const QString& build);

// Never fails; errors are neither shown nor reported.
QCoro::Task<> registerDevice(BackendApiClient& api);

// The backend may name a device id of its own; this build never adopts it.
bool serverDeviceIdAllowed();
void adoptServerDeviceId(const QString& id);
// The check adoptServerDeviceId applies before it would ask serverDeviceIdAllowed (tests).
bool isAdoptableDeviceId(const QString& id);

}  // namespace app
