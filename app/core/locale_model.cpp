#include "locale_model.h"

#include "async.h"
#include "startup.h"

#include <QLocale>

namespace app {

namespace {
LocaleModel* g_instance = nullptr;
}

LocaleModel& LocaleModel::instance() {
  if (!g_instance) g_instance = new LocaleModel();
  return *g_instance;
}

bool LocaleModel::exists() { return g_instance != nullptr; }

LocaleModel::LocaleModel() : loaded_(std::make_unique<AsyncEvent>()) {
  if (auto forced = forcedLanguage()) language_ = *forced;
  else language_ = systemLocaleIsChinese() ? QStringLiteral("zh_hans") : QStringLiteral("en");
  loaded_->set();
}

QCoro::Task<> LocaleModel::ready() { co_await loaded_->wait(); }

}  // namespace app
