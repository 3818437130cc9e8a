/*
 * Turns the server's FAQ records into a store of categories per language, and that store into the
 * lists the FAQ page shows. loadFaq() fetches, cleans each record through faqItemFromRecord() and
 * puts the finished store into LocaleModel, whose signal leads to FaqPageState::rebuild(). The
 * open marks live in the shared items, so load() sets them after the fetch and before its own
 * rebuild. setExpanded() writes a tap both to the shared item and to the page's copy. The help
 * menu page is separate: it rebuilds its rows when the locale, user or menu model signals a
 * change.
 */
#include "faq.h"

#include "content_logging.h"
#include "content_steps.h"

#include "app/backend/remote_config.h"
#include "app/backend/translations.h"
#include "app/content/web/content_records.h"
#include "app/content/web/html_text.h"
#include "app/content/web/web_contents.h"
#include "app/core/app_config.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/menus.h"
#include "app/shell/navigate.h"
#include "app/shell/router.h"
#include "app/shell/shell_services.h"
#include "app/shell/state_providers.h"

namespace app {

namespace {

QString currentLanguage() { return service<LocaleModel>().language(); }

// Takes both arguments by value: they live in the coroutine's frame, so the caller's local options
// and link may go while the opening is still waited for.
QCoro::Task<> openWith(QString link, LinkOptions options) {
  co_await linkService().openLink(link, options);
}

// "field_links": one text of comma-separated JSON objects without the brackets.
Json faqLinks(const Json& value) {
  if (!value.is_string() || toQString(value).isEmpty()) return Json();
  // The brackets make the text one array: two objects parted by a comma parse as an array of two,
  // where the bare text would not be valid JSON.
  Json links = parseJson(("[" + toQString(value) + "]").toUtf8());
  if (!links.is_array()) return value;  // not JSON: left as sent, no link buttons
  for (Json& link : links) {
    if (!link.is_object()) continue;
    link["uri"] = toStd(rebaseContentLinks(link.value("uri", Json(""))).value_or(QString()));
    link["title"] = toStd(htmlPlainText(recordText(link, "title")));
  }
  return links;
}

}  // namespace

std::optional<Json> faqItemFromRecord(const Json& record) {
  if (!record.is_object() || !meantForThisBrand(recordText(record, "field_apps")))
    return std::nullopt;
  Json item = record;
  item["field_category"] = toStd(htmlPlainText(recordText(record, "field_category")));
  item["title"] = toStd(htmlPlainText(recordText(record, "title")));
  for (const char* key : {"body", "field_app_content"})
    if (record.contains(key) && !record[key].is_null())
      item[key] = toStd(rebaseContentLinks(record[key], true).value_or(QString()));
  item["field_links"] = faqLinks(record.value("field_links", Json()));
  // An open mark sent by the server is dropped, so a fresh item starts closed.
  item.erase("expanded");
  return item;
}

QCoro::Task<> loadFaq(bool force) {
  // Read once before the wait, so the answer is filed under the language it was asked for even
  // when the user switches meanwhile.
  const QString language = currentLanguage();
  FreshnessOptions freshness;
  freshness.useServerStamp = !force;
  WebContentsLoad run(QStringLiteral("faq"), QStringLiteral("faq"), language, freshness);
  if (!run.due()) co_return;
  const std::optional<Json> records = co_await run.fetchForLocale();
  // Without records the old store stays and the run is not committed.
  if (!records) co_return;
  Json store = Json::object();
  for (const Json& record : *records) {
    std::optional<Json> item = faqItemFromRecord(record);
    if (!item) continue;
    // faqItemFromRecord() has set the category as text, which get() relies on: it would throw for
    // another type.
    const std::string category = (*item)["field_category"].get<std::string>();
    if (!store.contains(category)) store[category] = Json::array();
    store[category].push_back(std::move(*item));
  }
  LocaleModel& locale = service<LocaleModel>();
  // The store is built aside and replaced in one step, so questions the server no longer sends
  // disappear. The listeners are told last, when the new store can be read.
  locale.faqEntries.insert(language, std::move(store));
  run.commit();
  locale.notifyListeners();
}

Json faqForCurrentLanguage() {
  return service<LocaleModel>().faqEntries.value(currentLanguage(), Json::object());
}

void markExpandedFaqItems(const std::optional<QString>& title, bool contain) {
  LocaleModel& locale = service<LocaleModel>();
  auto it = locale.faqEntries.find(currentLanguage());
  if (it == locale.faqEntries.end() || !it->is_object()) return;
  const QString wanted = title ? title->toLower() : QString();
  for (auto& [category, items] : it->items()) {
    if (!items.is_array()) continue;
    for (Json& item : items) {
      const QString question = recordText(item, "title").toLower();
      // Title "pay" opens "How to pay?" only with contain; without it the whole question must be
      // equal. A title set to empty text with contain matches every question, as each text
      // contains the empty one.
      const bool match = title && (question == wanted || (contain && question.contains(wanted)));
      if (match)
        item["expanded"] = true;
      else
        item.erase("expanded");
    }
  }
}

FaqPageState::~FaqPageState() { dispose(); }

void FaqPageState::init() {
  connect(&service<LocaleModel>(), &LocaleModel::changed, this, &FaqPageState::rebuild);
  runGuarded(load(false));
  // The lambda captures nothing and takes the page as a parameter: captures would go with the
  // lambda object while the coroutine still waits, but the parameter is kept in the coroutine's
  // frame.
  auto askLink = [](QPointer<FaqPageState> self) -> QCoro::Task<> {
    const bool openable = co_await canOpenRemoteLink(QStringLiteral("faq_link"));
    if (!self) co_return;
    self->moreHelp_ = openable;
    Q_EMIT self->changed();
  };
  runGuarded(askLink(QPointer<FaqPageState>(this)));
}

QCoro::Task<> FaqPageState::load(bool force) {
  QPointer<FaqPageState> self(this);
  loading_ = true;
  Q_EMIT changed();
  co_await loadFaq(force);
  if (!self) co_return;
  // Freshly loaded items carry no marks and older ones may carry those of an earlier visit, so
  // both are set before the rows are built. loading_ is cleared before rebuild(), whose changed()
  // announces it too.
  markExpandedFaqItems(title_, contain_);
  loading_ = false;
  rebuild();
}

void FaqPageState::refresh() {
  // A refresh keeps the question asked for open, as the first load did.
  runGuarded(load(true));
}

void FaqPageState::rebuild() {
  QVariantList categories;
  const Json store = faqForCurrentLanguage();
  for (const auto& [name, items] : store.items()) {
    QVariantList rows;
    if (items.is_array()) {
      for (const Json& item : items) {
        QString answer = recordText(item, "field_app_content");
        if (answer.isEmpty()) answer = recordText(item, "body");
        QVariantList links;
        // Only objects with a non-empty title become links; faqLinks() may have left a text here
        // that was not JSON, which gives none.
        const Json& raw = item.value("field_links", Json());
        if (raw.is_array())
          for (const Json& link : raw)
            if (link.is_object() && link.contains("title") && link["title"].is_string() &&
                !toQString(link["title"]).isEmpty())
              links << QVariantMap{{QStringLiteral("title"), toQString(link["title"])},
                                   {QStringLiteral("uri"), recordText(link, "uri")}};
        rows << QVariantMap{{QStringLiteral("title"), recordText(item, "title")},
                            {QStringLiteral("answer"), answer},
                            {QStringLiteral("links"), links},
                            {QStringLiteral("expanded"), item.value("expanded", false)}};
      }
    }
    categories << QVariantMap{{QStringLiteral("name"), QString::fromStdString(name)},
                              {QStringLiteral("items"), rows}};
  }
  categories_ = categories;
  Q_EMIT changed();
}

QString FaqPageState::moreHelpLabel() const {
  TranslationLookup lookup;
  lookup.defaultText = QString();
  return service<LocaleModel>().translate(QStringLiteral("faq_more"), lookup);
}

// Category and index are positions in the lists rebuild() made, so the store is walked in the same
// order to find the same item.
void FaqPageState::setExpanded(int category, int index, bool expanded) {
  LocaleModel& locale = service<LocaleModel>();
  auto it = locale.faqEntries.find(currentLanguage());
  if (it == locale.faqEntries.end() || !it->is_object()) return;
  int c = 0;
  for (auto& [name, items] : it->items()) {
    if (c++ != category) continue;
    if (!items.is_array() || index < 0 || index >= static_cast<int>(items.size())) return;
    if (expanded)
      items[index]["expanded"] = true;
    else
      items[index]["expanded"] = false;
  }
  // Only the row's mark changes: the list is not rebuilt, so the views keep their state.
  QVariantMap cat = categories_.value(category).toMap();
  QVariantList rows = cat.value(QStringLiteral("items")).toList();
  // A category past the end gives an empty map and so no rows, which makes any index leave here.
  if (index < 0 || index >= rows.size()) return;
  // The nested lists are value copies, so the row, its list and its category are each put back in
  // turn.
  QVariantMap row = rows[index].toMap();
  row.insert(QStringLiteral("expanded"), expanded);
  rows[index] = row;
  cat.insert(QStringLiteral("items"), rows);
  categories_[category] = cat;
}

void FaqPageState::openAnswerLink(const QString& uri) {
  LinkOptions options;
  options.context = this;
  options.analyticsEventType = QStringLiteral("launch_url_faq");
  runGuarded(openWith(uri, options));
}

void FaqPageState::openMoreHelp() {
  LinkOptions options;
  options.context = this;
  options.analyticsEventType = QStringLiteral("launch_url_faq_more");
  const QString link = service<RemoteConfig>().value(QStringLiteral("faq_link"), QString());
  runGuarded(openWith(link, options));
}

QVariantList buildHelpMenuGroups(const QVariantList& groups) {
  QVariantList out;
  for (const QVariant& group : groups) {
    const QVariantList items = group.toList();
    if (items.isEmpty()) continue;
    QVariantList rows;
    for (const QVariant& v : items) {
      const QVariantMap item = v.toMap();
      // Only a real boolean false disables the row: a missing "valid_route" or a value of another
      // type leaves it enabled.
      const QVariant valid = item.value(QStringLiteral("valid_route"));
      rows << QVariantMap{
          {QStringLiteral("title"), menuItemLabel(item.value(QStringLiteral("title")).toString())},
          {QStringLiteral("icon"), item.value(QStringLiteral("icon"))},
          {QStringLiteral("trailingIcon"), item.value(QStringLiteral("trailing_icon"))},
          {QStringLiteral("colour"), item.value(QStringLiteral("color"))},
          {QStringLiteral("fontSize"), item.value(QStringLiteral("font_size"))},
          {QStringLiteral("enabled"), !(valid.typeId() == QMetaType::Bool && !valid.toBool())},
          {QStringLiteral("route"), item.value(QStringLiteral("route")).toString()}};
    }
    // The gap depends on the groups already shown: for an empty group, A and B, A gets 0 and B
    // gets 10.
    out << QVariantMap{{QStringLiteral("gap"), out.isEmpty() ? 0 : 10},
                       {QStringLiteral("items"), rows}};
  }
  return out;
}

void HelpMenuPageState::init() {
  // The rows are computed copies, so a change in the sources they draw on must trigger a new
  // build.
  connect(&service<LocaleModel>(), &LocaleModel::changed, this, &HelpMenuPageState::rebuild);
  connect(&userModel(), &UserModel::changed, this, &HelpMenuPageState::rebuild);
  connect(&service<AppMenus>(), &AppMenus::changed, this, &HelpMenuPageState::rebuild);
  rebuild();
}

void HelpMenuPageState::rebuild() {
  groups_ = buildHelpMenuGroups(service<AppMenus>().helpMenus());
  Q_EMIT changed();
}

double HelpMenuPageState::fontScale() const {
  return remoteNumber(QStringLiteral("menu_font_scale"), 1);
}

void HelpMenuPageState::open(const QString& route) {
  navigate(route, service<AppRouter>().rootContext());
}

}  // namespace app
