#pragma once
// A preference declared once, in the list of the folder that owns it (<folder>_settings.h): its
// key in the store, its type (QString, bool, qint64 or QStringList), the value it reads as
// while unset and whether it is sensitive. Every read and write goes through the declaration,
// store.get(pref::kGuest), so a grep for the key finds one line; a key made at run time (one
// counter per pop-up kind) is a function that returns its declaration.

#include <QString>

namespace app {

template <typename T>
struct Pref {
  QString key;
  T fallback{};
  bool sensitive = false;
};

}  // namespace app
