#pragma once
// A desktop URL opener for tests: registered in the locator, it records each URL the
// application hands to the desktop instead of opening it; the locator's reset takes it away.

#include "app/core/service_locator.h"
#include "app/shell/shell_services.h"

#include <QStringList>
#include <QUrl>

#include <memory>

namespace testsupport {

// From now on the URLs handed to the desktop are appended to `into` and count as opened.
inline void recordDesktopUrls(QStringList& into) {
  class Recorder final : public app::DesktopUrlOpener {
   public:
    explicit Recorder(QStringList& urls) : urls_(urls) {}
    bool openUrl(const QUrl& url) override {
      urls_ << url.toString();
      return true;
    }

   private:
    QStringList& urls_;
  };
  app::ServiceLocator::instance().registerSingleton<app::DesktopUrlOpener>(
      std::make_shared<Recorder>(into));
}

}  // namespace testsupport
