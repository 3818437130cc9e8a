#pragma once
// The popular-sites panel (route "topSites"): the catalogue by category behind the parental
// lock's filter, the theme's panel header (address bar, bookmarks), an optional header banner and
// two preference boxes. Opened by the home screen after a connect (`onConnect`) it closes itself
// after a 30-second countdown unless the user keeps it open; bookmark editing pauses the count.
// Also the actions the site views, the bookmarks section and the address bar share.

#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/shell/lifecycle.h"
#include "app/shell/parental_lock_service.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class ClockTimer;

// Whether choosing the category offers the parental lock first: the lock is available and off,
// "parental_lock_popup" covers the category (a truth value covers all; else "|" parts, "all" or
// the name, ignoring case), the prompt's counter allows it, and a site of it is restricted.
bool shouldPromptParentalLock(const ShellParentalLockService& lock, const QString& category,
                              const std::vector<SiteRecord>& sites);
// The catalogue object (category -> sites) as the lock's filter input, in its order.
SiteCategoriesPtr siteCategoriesOf(const Json& catalogue);

// The layout rules of the site views.
struct SiteLayout {
  // The chooser's widest: max(105, a quarter of the window width).
  static double chooserMaxWidth(double windowWidth);
  // Featured tiles per line of a width: max(5, floor(W / 50) - 1).
  static int tilesPerLine(double width);
  // The tile width: (W - 8 (n - 1)) / n.
  static double tileWidth(double width);
};

class TopSitesPanelState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  // The panel's on-connect mode (QML names no property "on..." but a signal handler).
  Q_PROPERTY(bool afterConnect READ onConnect WRITE setOnConnect NOTIFY changed)
  Q_PROPERTY(QObject* view READ view WRITE setView NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool showOnConnect READ showOnConnect NOTIFY changed)
  Q_PROPERTY(bool stayOpen READ stayOpen NOTIFY changed)
  Q_PROPERTY(QString onConnectLabelKey READ onConnectLabelKey NOTIFY changed)
  Q_PROPERTY(int secondsLeft READ secondsLeft NOTIFY changed)
  Q_PROPERTY(bool counting READ counting NOTIFY changed)
  Q_PROPERTY(QString selectedCategory READ selectedCategory NOTIFY changed)
  Q_PROPERTY(QStringList categories READ categories NOTIFY changed)
  Q_PROPERTY(QVariantList sites READ sites NOTIFY changed)
  Q_PROPERTY(bool catalogueEmpty READ catalogueEmpty NOTIFY changed)
  Q_PROPERTY(bool allHidden READ allHidden NOTIFY changed)
  Q_PROPERTY(bool moreVisible READ moreVisible NOTIFY changed)
  Q_PROPERTY(double chooserWidth READ chooserWidth WRITE setChooserWidth NOTIFY changed)
  Q_PROPERTY(bool takesFocus READ takesFocus CONSTANT)
 public:
  static constexpr int kCountdownSeconds = 30;

  explicit TopSitesPanelState(QObject* parent = nullptr);
  ~TopSitesPanelState() override;

  bool onConnect() const { return onConnect_; }
  void setOnConnect(bool value) { onConnect_ = value; }
  QObject* view() const { return view_; }
  void setView(QObject* view) { view_ = view; }
  bool loading() const { return loading_; }
  bool showOnConnect() const { return showOnConnect_; }
  bool stayOpen() const { return stayOpen_; }
  QString onConnectLabelKey() const { return onConnectLabelKey_; }
  int secondsLeft() const { return secondsLeft_; }
  bool counting() const { return timer_ != nullptr; }
  QString selectedCategory() const { return selected_; }
  QStringList categories() const;
  QVariantList sites() const;
  bool catalogueEmpty() const;
  bool allHidden() const;
  bool moreVisible() const { return moreAllowed_; }
  // -1 until the panel measured the chooser; once known it is not measured again.
  double chooserWidth() const { return chooserWidth_; }
  void setChooserWidth(double width);
  // The panel takes the keyboard focus itself only without the address bar.
  bool takesFocus() const;

  void startCountdown();
  Q_INVOKABLE void setStayOpen(bool value);
  // `boxTicked`: the on-connect box's ticked state after the click (it shows the opposite of
  // the choice).
  Q_INVOKABLE void setShowOnConnect(bool boxTicked);
  Q_INVOKABLE void selectCategory(const QString& category);
  // The empty state's refresh: a forced catalogue load.
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void openMore();
  // A back request or Escape: while editing, ends the editing and keeps the panel (true).
  Q_INVOKABLE bool interceptBack();

 Q_SIGNALS:
  void changed();
  // The countdown ran out: the panel pops its route.
  void closing();

 protected:
  void init() override;

 private:
  void tick();
  void onBookmarksChanged();
  void rebuild();
  void close();
  QCoro::Task<> loadCatalogue(bool force);
  QCoro::Task<> checkMoreLink();
  QCoro::Task<> promptThenSelect(QString category);
  SiteCategoriesPtr unfiltered() const;
  SiteCategoriesPtr filtered() const;

  bool onConnect_ = false;
  QPointer<QObject> view_;
  bool loading_ = true;
  bool loadFinished_ = false;
  bool moreAllowed_ = false;
  bool showOnConnect_ = true;
  bool stayOpen_ = false;
  QString onConnectLabelKey_ = QStringLiteral("not_show_sites_again_on_connect");
  int secondsLeft_ = kCountdownSeconds;
  ClockTimer* timer_ = nullptr;
  bool lastEditing_ = false;
  bool watchesBookmarks_ = false;
  QString selected_ = QStringLiteral("featured");
  double chooserWidth_ = -1;
  mutable Json lastCatalogue_;
  mutable SiteCategoriesPtr categoriesPtr_;
};

// The parental-lock switch of the panel's title bar: absent while the remote switch is off;
// a click asks for the account password to unlock, or offers the lock.
class ParentalLockSwitchState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool available READ available NOTIFY changed)
  Q_PROPERTY(bool active READ active NOTIFY changed)
 public:
  explicit ParentalLockSwitchState(QObject* parent = nullptr);
  bool available() const;
  bool active() const;
  Q_INVOKABLE void toggle(QObject* context);

 Q_SIGNALS:
  void changed();
};

// What the site views, the bookmarks section and the address bar do, for QML.
class SiteActions : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  using QObject::QObject;
  // Opens a site of the catalogue (event "launch_url_top_site" with its title).
  Q_INVOKABLE void openSite(const QString& link, const QString& title);
  // Adds or removes a bookmark and tells the outcome in a 2-second message.
  Q_INVOKABLE void toggleBookmark(const QString& link, const QString& logo, const QString& title);
  // A bookmark tile's click without editing: its link through the address rules.
  Q_INVOKABLE void openBookmark(const QString& link, const QString& title);
  // A typed address (the address bar) or a link the web page opens.
  Q_INVOKABLE void openAddress(const QString& text);
  // The web page's toolbar: a text that comes to a scheme other than the web's goes to the link
  // service; a web address would load in the embedded view, which this desktop has not.
  Q_INVOKABLE void submitWebAddress(const QString& text);
  // A link tile dropped on the bookmarks section: added (ending the editing) and told.
  Q_INVOKABLE void dropLink(const QVariantMap& payload);
  // Opens the bookmark add dialog over the current screen.
  Q_INVOKABLE void openAddDialog();
  // The add dialog's answer.
  Q_INVOKABLE void addFromDialog(const QString& link, const QString& name);
  Q_INVOKABLE double chooserMaxWidth(double windowWidth) const {
    return SiteLayout::chooserMaxWidth(windowWidth);
  }
  Q_INVOKABLE int tilesPerLine(double width) const { return SiteLayout::tilesPerLine(width); }
  Q_INVOKABLE double tileWidth(double width) const { return SiteLayout::tileWidth(width); }
  // The alignment of "top_sites_categories_align" as a Text alignment (default right).
  Q_INVOKABLE int categoryAlignment() const;
  // The remote flags of the sections: "search_bar_status", "bookmark_section_status".
  Q_INVOKABLE bool remoteFlag(const QString& key) const;
};

}  // namespace app
