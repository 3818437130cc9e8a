#pragma once
// The logic behind the menu pages (main menu, account menu, contact page, the bottom
// navigation bar) and the settings, languages and about pages, with the language switch. The
// views bind to `ShellPages` (a QML singleton); the free functions are what they call, so that
// tests check them without a view.

#include "app/backend/remote_config.h"
#include "app/shell/menus.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QQmlEngine;
class QJSEngine;

namespace app {

class LocaleModel;
struct UserRecord;

// The main menu's rows from `AppMenus.menuRegions`: item maps (with "key" = "menu_" + route and
// "label") and {"divider": true, "height": m} between non-empty regions.
QVariantList menuRegionRows();

// The account menu's groups of tiles: {"title", "trailingText" (absent: none), "color",
// "font_size", "icon", "trailing_icon", "enabled", "route" (absent: no tap)}. A group that ends
// with no tile adds nothing; the gap before it stays ({"gap": 10} entries between groups).
QVariantList accountMenuRows(const UserRecord* user, bool deletionEnabled);
// The account menu's greeting name: the record's name (a phone number normalised), "" without.
QString accountUserName(const UserRecord* user);

// The bottom bar's entries: {"route", "item": {"icon", "asset", "label"}}.
QVariantList buildNavigationItems();
// The index of the entry that a location's path belongs to, -1 for none.
int navigationItemIndex(const QString& location, const QVariantList& entries);

// Whether the settings page hides its country row ("country_setting_hidden").
bool countryRowHidden(const QString& chosenCountry);

// The steps of a language switch that other parts may add, registered in the locator; the
// class itself does nothing in each.
class LanguageChangeSteps {
 public:
  virtual ~LanguageChangeSteps() = default;
  // The context change around the switch.
  virtual void beforeAppContextChange() {}
  virtual void afterAppContextChange() {}
  // Downloads the server translations of a language when stale.
  virtual QCoro::Task<> refreshTranslations(QString code) {
    Q_UNUSED(code);
    co_return;
  }
  // Reloads the region names of the node catalogue.
  virtual QCoro::Task<> loadRegions() { co_return; }
};

// `LocaleModel.changeLanguage`: nothing for the current or an unknown code; otherwise the
// language, the remote configuration's language and the preference "langCode", the window
// title, the tray menu, `onChanged`, the remote copy of that language, the listeners, and then
// (not waited for) the translation download, the configuration refresh and the regions.
void changeLanguage(const QString& code, const std::function<void(const QString&)>& onChanged = {});
// The language switch of the languages page: the change above, then the analytics event
// "lang_code_switch" (also when nothing changed).
void switchLanguage(const QString& code, const std::function<void(const QString&)>& onChanged = {});

class ShellPages : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // Bumps whenever the menus, the user, the language or the connection change; views read it
  // in their bindings to follow.
  Q_PROPERTY(int revision READ revision NOTIFY changed)
  Q_PROPERTY(QString snackText READ snackText NOTIFY snackChanged)
  // A QML singleton made by the service locator, which the QML engine asks through create();
  // QML would make one of its own from a public default constructor.
  friend class ServiceLocator;
  ShellPages();

 public:
  static ShellPages* create(QQmlEngine*, QJSEngine*);

  int revision() const { return revision_; }
  QString snackText() const { return snack_; }

  Q_INVOKABLE double remoteNumber(const QString& key, double fallback) const {
    return app::remoteNumber(key, fallback);
  }
  Q_INVOKABLE QString itemLabel(const QString& title) const { return menuItemLabel(title); }
  Q_INVOKABLE QVariantList menuRows() const { return menuRegionRows(); }
  Q_INVOKABLE QVariantList accountRows() const;
  Q_INVOKABLE QString accountUserKind() const;
  Q_INVOKABLE QString accountGreeting() const;
  // The account menu's opening: a signed-in user's device list (and so the device count of the
  // "unbind" entry) is fetched again when it was never fetched or is older than 60 s.
  Q_INVOKABLE void refreshAccountDevicesIfDue();
  Q_INVOKABLE QVariantList contactItems() const;
  Q_INVOKABLE QVariantList navigationItems() const { return buildNavigationItems(); }
  Q_INVOKABLE int navigationIndex(const QString& location, const QVariantList& entries) const {
    return navigationItemIndex(location, entries);
  }
  Q_INVOKABLE bool signedIn() const;
  Q_INVOKABLE QString actionRoute() const;

  // Settings page.
  Q_INVOKABLE QVariantList settingsRows() const;
  // `navigate` with the root navigator's context.
  Q_INVOKABLE void openFromRoot(const QString& route);
  // Languages page.
  Q_INVOKABLE QVariantList languageRows() const;
  Q_INVOKABLE void chooseLanguage(const QString& code);
  // About page.
  Q_INVOKABLE bool showUpdateButton() const;
  Q_INVOKABLE bool isAdmin() const;
  Q_INVOKABLE bool isTester() const;
  Q_INVOKABLE QString versionText() const;
  Q_INVOKABLE void checkUpdateNow();
  // The page's feature tour (the settings and contact pages ask when they come up).
  Q_INVOKABLE void startTour(const QString& page);

  // Shows a snack-bar text for 4 seconds.
  void showSnack(const QString& text);
  void bump();

 Q_SIGNALS:
  void changed();
  void snackChanged();

 private:
  int revision_ = 0;
  QString snack_;
  quint64 snackGeneration_ = 0;
};

// The settings page's state: it follows the connection service (every change rebuilds the
// page) from its start to its disposal.
class SettingsPageState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(int revision READ revision NOTIFY changed)
 public:
  explicit SettingsPageState(QObject* parent = nullptr) : QObject(parent) {}
  int revision() const { return revision_; }
  void classBegin() override {}
  void componentComplete() override;

 Q_SIGNALS:
  void changed();

 private:
  int revision_ = 0;
};

}  // namespace app
