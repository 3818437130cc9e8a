#pragma once
// The six menu lists of the application (home toolbar, main menu regions, bottom navigation
// bar, account menu, help menu, contact page), each loaded from the remote configuration with
// a built-in default, and the normalisation of one raw entry into a menu item: canonical
// route, icon, title, colour and font size, the links of external entries, and the exclusion
// decision from audience tokens and a version range. Also the audience test, the version
// comparison and `stringBucket`, which other subsystems share.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

#include <qcoro/qcorotask.h>

class QQmlEngine;
class QJSEngine;

namespace app {

class UserModel;

// Normalises the item in place and returns it.
QVariantMap& normalizeMenuItem(QVariantMap& item, const UserModel* user = nullptr);
QVariantMap normalizedMenuItem(QVariantMap item, const UserModel* user = nullptr);
// The default title key of a route.
QString menuTitleKey(const QString& route);
// The link check of the loaders: "valid_route" for external entries and entries without a
// known icon (which then get the link icon when they can be opened).
QCoro::Task<QVariantMap> finishMenuItem(QVariantMap item);

// The label of a configured item: the title looked up directly in the current language's
// table, else the title itself, with its placeholders filled.
QString menuItemLabel(const QString& title);

// The six external routes and the remote keys of their links.
std::optional<QString> externalLinkKey(const QString& route);

// True when any token matches this installation and user (`user` none: the root's user state
// when a root view exists, else no user test matches).
bool audienceMatches(const QVariantList& tokens, const UserModel* user = nullptr);
// The token's text in lower case with every character outside a to z removed.
QString audienceToken(const QVariant& value);

struct Version {
  qint64 major = 0, minor = 0, revision = 0;
};
Version parseVersion(const QString& text);
bool isVersionNewer(const QString& a, const QString& b);
// True when the application's version is below a non-empty minimum or above a non-empty
// maximum.
bool isOutsideVersionRange(const std::optional<QString>& maxVersion,
                           const std::optional<QString>& minVersion);

// A deterministic number from 0 to n - 1 for a text (FNV-1a 64 over its UTF-8 bytes, modulo
// n; 0 for the empty text). n = 0 throws std::invalid_argument.
qint64 stringBucket(const QString& text, qint64 n);

class AppMenus : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QVariantList homeActions READ homeActions NOTIFY changed)
  Q_PROPERTY(QVariantList menuRegions READ menuRegions NOTIFY changed)
  Q_PROPERTY(QVariantList bottomNavItems READ bottomNavItems NOTIFY changed)
  Q_PROPERTY(QVariantList accountMenus READ accountMenus NOTIFY changed)
  Q_PROPERTY(QVariantList helpMenus READ helpMenus NOTIFY changed)
  Q_PROPERTY(QVariantList contactMenus READ contactMenus NOTIFY changed)
  // A QML singleton made by the service locator, which the QML engine asks through create();
  // QML would make one of its own from a public default constructor.
  friend class ServiceLocator;
  AppMenus();

 public:
  static AppMenus* create(QQmlEngine*, QJSEngine*);

  // Flat lists of items; the others are lists of groups (lists of items).
  QVariantList homeActions() const { return homeActions_; }
  QVariantList menuRegions() const { return menuRegions_; }
  QVariantList bottomNavItems() const { return bottomNavItems_; }
  QVariantList accountMenus() const { return accountMenus_; }
  QVariantList helpMenus() const { return helpMenus_; }
  QVariantList contactMenus() const { return contactMenus_; }

  // Starts the six loads without waiting; each replaces its list when it is done.
  Q_INVOKABLE void loadFromConfig();
  Q_INVOKABLE QString titleKeyOf(const QString& route) const { return menuTitleKey(route); }
  // The same, completing when all six are done.
  QCoro::Task<> load();

  // The built-in defaults, each built once.
  static QVariantList defaultMenuRegions();
  static QVariantList defaultBottomNavMenus();
  static QVariantList defaultAccountMenus();
  static QVariantList defaultHelpMenus();
  static QVariantList defaultContactMenus();

 Q_SIGNALS:
  void changed();

 private:
  QCoro::Task<> loadFlat(QString key, bool contact);
  QCoro::Task<> loadGrouped(QString key, QVariantList AppMenus::*list, QVariantList (*fallback)());
  void assign(QVariantList& list, QVariantList value);

  QVariantList homeActions_, menuRegions_, bottomNavItems_, accountMenus_, helpMenus_,
      contactMenus_;
  bool userHooked_ = false;
};

}  // namespace app
