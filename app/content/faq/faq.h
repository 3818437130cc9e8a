#pragma once
// The FAQ: the questions and answers the backend serves as web contents of kind "faq", grouped
// by category per language in LocaleModel's FAQ store (`faqEntries`), and the pages of the
// routes "faq" (with "title" and "contain": the question to open) and "helpMenu" (the help
// menu groups of AppMenus as rows).

#include "app/core/json.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QString>
#include <QVariantList>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

// The FAQ item of a server record, or none when its "field_apps" names only other
// applications: plain-text category and title, rebased HTML answers, the "field_links" text
// read as link objects.
std::optional<Json> faqItemFromRecord(const Json& record);
// Loads the current language's FAQ when due ("faq": once per run and language, again when the
// server announces a newer stamp, or when forced); a failure keeps the old store and goes to
// handleLocaleApiError. LocaleModel notifies when the store changed.
QCoro::Task<> loadFaq(bool force = false);
// Category to its items, for the current language (empty when none).
Json faqForCurrentLanguage();
// Opens the questions that match `title` (lower-cased, whole or, with `contain`, a part) and
// closes every other; without a title all are closed. The marks stay in the shared items.
void markExpandedFaqItems(const std::optional<QString>& title, bool contain);

class FaqPageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString title READ title WRITE setTitle)
  Q_PROPERTY(bool contain READ contain WRITE setContain)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  // [{"name", "items": [{"title", "answer", "links": [{"title", "uri"}], "expanded"}]}]
  Q_PROPERTY(QVariantList categories READ categories NOTIFY changed)
  Q_PROPERTY(bool moreHelp READ moreHelp NOTIFY changed)
  Q_PROPERTY(QString moreHelpLabel READ moreHelpLabel NOTIFY changed)
 public:
  using ScreenState::ScreenState;
  ~FaqPageState() override;

  QString title() const { return title_.value_or(QString()); }
  void setTitle(const QString& title) { title_ = title; }
  bool contain() const { return contain_; }
  void setContain(bool contain) { contain_ = contain; }
  bool loading() const { return loading_; }
  QVariantList categories() const { return categories_; }
  bool moreHelp() const { return moreHelp_ && !moreHelpLabel().isEmpty(); }
  QString moreHelpLabel() const;

  Q_INVOKABLE void refresh();
  Q_INVOKABLE void setExpanded(int category, int item, bool expanded);
  Q_INVOKABLE void openAnswerLink(const QString& uri);
  Q_INVOKABLE void openMoreHelp();

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;

 private:
  QCoro::Task<> load(bool force);
  void rebuild();

  std::optional<QString> title_;
  bool contain_ = false;
  bool loading_ = true;
  bool moreHelp_ = false;
  QVariantList categories_;
};

// The help menu page: the groups of AppMenus.helpMenus as rows, in one card per group.
class HelpMenuPageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  // [{"gap": spacing before it, "items": [{"title", "icon", "trailingIcon", "colour",
  // "fontSize", "enabled", "route"}]}]
  Q_PROPERTY(QVariantList groups READ groups NOTIFY changed)
  Q_PROPERTY(double fontScale READ fontScale NOTIFY changed)
 public:
  using ScreenState::ScreenState;
  QVariantList groups() const { return groups_; }
  double fontScale() const;
  Q_INVOKABLE void open(const QString& route);

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;

 private:
  void rebuild();
  QVariantList groups_;
};

// The help menu groups as the page shows them: empty groups left out, 10 pixels before every
// shown group but the first, titles translated with their placeholders filled, items whose
// "valid_route" is false disabled.
QVariantList buildHelpMenuGroups(const QVariantList& groups);

}  // namespace app
