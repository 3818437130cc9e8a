#pragma once
// The preferences (app/core/pref.h) of account and sign-in, each with its type, the value it
// reads as while unset and whether it is sensitive. Nothing else spells these keys.

#include "app/core/pref.h"

namespace app::pref {

// The application version this device was last registered with.
inline const Pref<QString> kVersion{QStringLiteral("version")};
// A guest session was started on this device once.
inline const Pref<bool> kGuest{QStringLiteral("guest"), false};

}  // namespace app::pref
