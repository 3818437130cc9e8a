#pragma once
// Steps the content pages and stores share: a preference written without waiting for it (the
// panel's choices, the bookmarks, the migration mark, the read marks), an analytics event, and
// whether the link of a remote setting can be opened (a page's "more" button).

#include "app/core/json.h"
#include "app/core/pref.h"
#include "app/core/preference_store.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"

#include <QString>

#include <type_traits>

#include <qcoro/qcorotask.h>

namespace app {

// Writes the preference in the guarded zone, the store held for the write; nothing without a
// store. A failed write is logged there and not shown.
template <typename T>
void storePreference(const Pref<T>& declared, std::type_identity_t<T> value) {
  auto prefs = ServiceLocator::instance().find<PreferenceStore>();
  if (!prefs) return;
  runGuarded([prefs, declared, value]() -> QCoro::Task<> { co_await prefs->set(declared, value); });
}

// Logs the analytics event when the service is there.
void logContentEvent(const QString& name, Json parameters = Json::object());

// The text of the remote setting (empty when absent), and whether the link service can open it.
QString remoteContentText(const QString& key);
QCoro::Task<bool> canOpenRemoteLink(QString key);

}  // namespace app
