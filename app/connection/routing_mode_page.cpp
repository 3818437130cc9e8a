/*
 * Backs the routing-mode screens: choosing a mode from the mode table, showing the rules of that
 * mode and editing its rule sets. The page keeps little state of its own; it reads the current
 * mode from the connection service and passes that service's change signal on. The editor works
 * directly on the shared JSON of saved rule sets, under the key given by setRulesKey, and reports
 * edits through a callback and a signal. Saving and the notice that follows it belong to the rules
 * section. Waiting work holds its state object through a QPointer and checks it before touching it
 * again.
 */
#include "routing_mode_page.h"

#include "connection_logging.h"
#include "connection_service.h"
#include "routing_modes.h"
#include "rule_sets.h"
#include "split_rules.h"

#include "app/core/analytics.h"
#include "app/core/app_config.h"
#include "app/core/async.h"
#include "app/core/clock.h"
#include "app/core/locale_model.h"
#include "app/core/models/enums.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/dialogs.h"
#include "app/shell/navigate.h"
#include "app/shell/shell_services.h"
#include "app/shell/site_logos.h"
#include "app/shell/snack_bar.h"

#include <QUrl>

namespace app {

namespace {

const QString kReadMoreKey = QStringLiteral("routing_mode_read_more_link");

QString translated(const QString& key) { return service<LocaleModel>().translate(key); }

// Gives the lookup a default text, so a key without a translation yields the fallback.
QString trOr(const QString& key, const QString& fallback) {
  LocaleModel::Lookup lookup;
  lookup.defaultText = fallback;
  return service<LocaleModel>().translate(key, lookup);
}

void breadcrumb(const QString& line) { qCInfo(lcConnection).noquote() << line; }

// A read-more link is offered only as an http(s) address.
bool isWebAddress(const QString& link) {
  // Strict mode rejects a malformed address instead of repairing it. The host check drops texts
  // that have a scheme but name no server.
  const QUrl url(link, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  return url.isValid() && !url.host().isEmpty() &&
         (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

// A missing key, a value that is not a string and a map that is not an object all give an empty
// string. Callers that must tell a missing name from an empty one also ask contains().
QString textOf(const Json& map, const char* key) {
  return map.is_object() && map.contains(key) && map[key].is_string() ? toQString(map[key])
                                                                      : QString();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The routing-mode page

RoutingModePageState::RoutingModePageState(QObject* parent) : ScreenState(parent) {}

// Disposing here lets the clean-up run while this class's members still exist; in the base
// destructor they would be gone.
RoutingModePageState::~RoutingModePageState() { dispose(); }

std::shared_ptr<TunnelConnectionService> RoutingModePageState::connection() const {
  return TunnelConnectionService::instance();
}

void RoutingModePageState::init() {
  breadcrumb(QStringLiteral("rms"));
  reloadSavedRuleSets();
  breadcrumb(QStringLiteral("rmr"));
  QPointer<RoutingModePageState> self(this);
  // The saved sets are reloaded before this starts, so the logos are normalised on fresh data. The
  // page is redrawn only if something changed and it is still mounted.
  runGuarded([self]() -> QCoro::Task<> {
    const bool changed = co_await normalizeRuleSetLogos();
    if (changed && self && self->isMounted()) Q_EMIT self->changed();
  });
  runGuarded(checkReadMore());
  // Without a service the page still works, with an empty current mode and no proxy.
  if (auto service = connection()) {
    // Changes made elsewhere reach the page through this link, which is cut at dispose rather than
    // left until the object is destroyed.
    const QMetaObject::Connection c = QObject::connect(service.get(), &ConnectionService::changed,
                                                       this, [this] { Q_EMIT changed(); });
    onDispose([c] { QObject::disconnect(c); });
  }
  // The first frame: the page is built once init has returned.
  singleShot(Milliseconds(0), this, [] { breadcrumb(QStringLiteral("rmf")); });
}

// Decides whether the read-more link is offered. A link that is not a web address is refused
// without asking the link service. After the wait only self is used, since the page may have
// closed.
QCoro::Task<> RoutingModePageState::checkReadMore() {
  QPointer<RoutingModePageState> self(this);
  const QString link = service<RemoteConfig>().value(kReadMoreKey).value_or(QString());
  bool available = false;
  if (isWebAddress(link)) {
    QCoro::Task<bool> checking = linkService().canOpenLink(link);
    available = co_await std::move(checking);
  }
  if (!self) co_return;
  self->readMoreAvailable_ = available;
  Q_EMIT self->changed();
}

// Only a literal false under "available" hides a mode; an entry without that key, or one that is
// not an object, is listed. The entries are copied, so the result does not depend on the table.
std::vector<RoutingModeChoice> RoutingModePageState::availableModes() const {
  std::vector<RoutingModeChoice> out;
  const Json table = routingModeTable();
  for (auto it = table.begin(); it != table.end(); ++it) {
    const Json& entry = it.value();
    if (entry.is_object() && entry.value("available", Json(true)) == Json(false)) continue;
    out.push_back({QString::fromStdString(it.key()), entry});
  }
  return out;
}

bool RoutingModePageState::hasBoth() const {
  bool proxy = false, other = false;
  for (const RoutingModeChoice& m : availableModes()) (m.isProxy() ? proxy : other) = true;
  return proxy && other;
}

bool RoutingModePageState::usesProxy() const {
  auto service = connection();
  return service && service->usesProxy();
}

QString RoutingModePageState::currentMode() const {
  auto service = connection();
  return service ? service->routingModeKey() : QString();
}

// While a proxy mode is in use the section is open whatever the user's toggle says, which is why
// toggleMethodSection then does nothing.
bool RoutingModePageState::methodSectionOpen() const { return usesProxy() || methodSectionOpen_; }

bool RoutingModePageState::rulesShown() const {
  auto service = connection();
  return splitModeFlags().splitModeConfigurable && service && !service->isGlobalMode();
}

QVariantList RoutingModePageState::modes() const {
  QVariantList out;
  // The list is narrowed to the current method only if both kinds exist. With two proxy and three
  // other modes and the proxy off, three are shown. With one kind only, filtering could leave the
  // list empty.
  const bool both = hasBoth();
  const bool proxy = usesProxy();
  for (const RoutingModeChoice& m : availableModes()) {
    if (both && m.isProxy() != proxy) continue;
    const QString stem = routingModeTextKey(m.key);
    out << QVariantMap{{"key", m.key},
                       {"title", translated(stem + QStringLiteral("_mode"))},
                       {"desc", trOr(stem + QStringLiteral("_mode_desc"), QString())}};
  }
  return out;
}

void RoutingModePageState::chooseMode(const QString& key) {
  auto service = connection();
  if (!service || key == service->routingModeKey()) return;
  // Both flags are read before the new entry is applied, because logModeChange compares them with
  // the values afterwards.
  const bool wasGlobal = service->isGlobalMode();
  const bool wasProxy = service->proxyPreferred();
  service->applyModeEntry(key);
  logModeChange(wasGlobal, wasProxy);
  applying_ = true;
  QPointer<RoutingModePageState> self(this);
  // The coroutine shares ownership of the service, so applying the mode can complete even if the
  // page closes first.
  runGuarded([service, self]() -> QCoro::Task<> {
    co_await service->applyRoutingMode(true);
    if (self) self->applying_ = false;
  });
  Q_EMIT changed();
  if (!tipOpen_ && popupCanShow(PopupId::routeMode)) runGuarded(showTip());
}

// The global and proxy events are sent only when their flag flipped; the mode event is sent on
// each call. It must run after applyModeEntry, since it reads the new values from the service.
void RoutingModePageState::logModeChange(bool wasGlobal, bool wasProxy) {
  auto service = connection();
  auto analytics = ServiceLocator::instance().find<AnalyticsService>();
  if (!service || !analytics) return;
  if (service->isGlobalMode() != wasGlobal)
    analytics->logEvent(QStringLiteral("global_mode_change"),
                        Json{{"value", service->isGlobalMode()}});
  if (service->proxyPreferred() != wasProxy)
    analytics->logEvent(QStringLiteral("proxy_mode_change"),
                        Json{{"value", service->proxyPreferred()}});
  analytics->logEvent(QStringLiteral("routing_mode_change"),
                      Json{{"value", toStd(service->routingModeKey())}});
}

// Switches between proxy and non-proxy while keeping the split filter. With the filter part
// "domain", the first mode of the wanted kind with exactly that filter wins; failing that, the
// first one with no filter. If neither exists, the mode stays as it is.
void RoutingModePageState::selectMethod(bool proxy) {
  auto service = connection();
  if (!service) return;
  const QString part = service->isGlobalMode() ? QString() : service->splitFilterPart();
  std::optional<QString> target, global;
  for (const RoutingModeChoice& m : availableModes()) {
    if (m.isProxy() != proxy) continue;
    const QString filter = textOf(m.entry, "filter");
    if (!target && filter == part) target = m.key;
    if (!global && filter.isEmpty()) global = m.key;
  }
  // Remembered so that the section stays open after leaving a proxy mode, when usesProxy no longer
  // holds it open.
  methodSectionOpen_ = true;
  Q_EMIT changed();
  if (!target) target = global;
  if (target) chooseMode(*target);
}

void RoutingModePageState::toggleMethodSection() {
  if (usesProxy()) return;
  methodSectionOpen_ = !methodSectionOpen_;
  Q_EMIT changed();
}

void RoutingModePageState::toggleModeList() {
  modeListExpanded_ = !modeListExpanded_;
  Q_EMIT changed();
}

void RoutingModePageState::openReadMore() {
  if (!readMoreAvailable()) return;
  const QString link = service<RemoteConfig>().value(kReadMoreKey).value_or(QString());
  LinkOptions options;
  options.context = this;
  runGuarded([link, options]() -> QCoro::Task<> {
    QCoro::Task<bool> opening = linkService().openLink(link, options);
    co_await std::move(opening);
  });
}

void RoutingModePageState::setNotShowAgain(bool value) {
  if (value == notShowAgain_) return;
  notShowAgain_ = value;
  Q_EMIT changed();
}

QCoro::Task<> RoutingModePageState::showTip() {
  QPointer<RoutingModePageState> self(this);
  // Set before the first wait, so that choosing another mode while the tip is up does not open a
  // second one.
  tipOpen_ = true;
  AppDialogOptions o;
  o.topWidget = kNoticeIconUrl;
  o.title = translated(QStringLiteral("routing_mode_title"));
  o.message = translated(QStringLiteral("routing_mode_body"));
  o.dismissLabel = translated(QStringLiteral("confirm"));
  o.checkboxLabel = translated(QStringLiteral("not_show_again"));
  o.checkboxValue = notShowAgain_;
  // The tick is stored as it changes, because the dialog's own result is not used. The stored
  // value is recorded once the dialog closes; if the page has gone by then, false is recorded.
  o.onCheckboxChanged = [self](bool value) {
    if (self) self->setNotShowAgain(value);
  };
  co_await showAppDialog(o);
  recordPopupShown(PopupId::routeMode, self ? self->notShowAgain_ : false);
  if (self) self->tipOpen_ = false;
}

// ---------------------------------------------------------------------------------------------
// The routing-rules section

RoutingRulesPageState::RoutingRulesPageState(QObject* parent) : ScreenState(parent) {}

RoutingRulesPageState::~RoutingRulesPageState() {
  dispose();
  QObject::disconnect(snackConnection_);
}

void RoutingRulesPageState::setModeKey(const QString& key) {
  if (key == modeKey_) return;
  modeKey_ = key;
  Q_EMIT changed();
}

QString RoutingRulesPageState::modeText() const {
  return modeKey_.isEmpty() ? QString() : translated(modeKey_ + QStringLiteral("_mode"));
}

QString RoutingRulesPageState::rulesKey() const { return ruleSetsKey(modeKey_); }

// The table is const, and reading a missing key from a const JSON object is undefined, so
// contains() has to come first. A filter that merely includes "domain" among other parts also
// shows the editor.
bool RoutingRulesPageState::editorShown() const {
  const Json table = routingModeTable();
  const std::string key = toStd(modeKey_);
  return table.contains(key) && textOf(table[key], "filter").contains(QLatin1String("domain"));
}

// The notice is shown from the save's callback, which may come after the section has closed, hence
// the guarded pointer.
void RoutingRulesPageState::afterEdit() {
  QPointer<RoutingRulesPageState> self(this);
  saveRulesAfterEdit([self] {
    if (self) self->showUpdateNotice();
  });
}

void RoutingRulesPageState::showUpdateNotice() {
  // Further edits while the notice is up neither restart its time nor stack another one.
  if (noticeShowing_) return;
  noticeShowing_ = true;
  Q_EMIT changed();
  SnackBar& bar = service<SnackBar>();
  const QString text = translated(QStringLiteral("routing_rules_update_notice"));
  bar.show(text, Milliseconds(3000));
  // The mark clears when the notice has gone (its time ran out or another message replaced it).
  QObject::disconnect(snackConnection_);
  // The notice is recognised by its text: as long as the bar shows the same text the mark stays.
  // At the first other text the link removes itself, so it acts once per notice.
  snackConnection_ = QObject::connect(&bar, &SnackBar::changed, this, [this, text] {
    if (service<SnackBar>().text() == text) return;
    QObject::disconnect(snackConnection_);
    noticeShowing_ = false;
    Q_EMIT changed();
  });
}

// ---------------------------------------------------------------------------------------------
// The split-rules editor

SplitRulesEditorState::SplitRulesEditorState(QObject* parent) : ScreenState(parent) {}

SplitRulesEditorState::~SplitRulesEditorState() {
  dispose();
  if (errorTimer_) errorTimer_->stop();
}

void SplitRulesEditorState::init() {
  onDispose([this] {
    if (errorTimer_) errorTimer_->stop();
  });
  runGuarded(refreshRuleSetLogos(QPointer<SplitRulesEditorState>(this)));
}

void SplitRulesEditorState::setRulesKey(const QString& key) {
  if (key == rulesKey_) return;
  rulesKey_ = key;
  Q_EMIT changed();
}

QStringList SplitRulesEditorState::matchTypes() const {
  return {QStringLiteral("wildcard"), QStringLiteral("contains"), QStringLiteral("equals"),
          QStringLiteral("startswith"), QStringLiteral("endswith")};
}

void SplitRulesEditorState::setMatchType(const QString& type) {
  if (type == matchType_ || !matchTypes().contains(type)) return;
  matchType_ = type;
  Q_EMIT changed();
}

// Cuts the text to the allowed length and stores it.
void SplitRulesEditorState::setInputText(const QString& text) {
  const QString capped = text.left(kMaxRuleLength);
  if (capped == inputText_) {
    // The field shows more than is stored here: with the text already at the limit, one more typed
    // character is cut to the same value. The signal makes the field read the shorter text again.
    if (capped != text) Q_EMIT inputTextChanged();
    return;
  }
  inputText_ = capped;
  Q_EMIT inputTextChanged();
}

void SplitRulesEditorState::inputFocused() { breadcrumb(QStringLiteral("rmi")); }

// Returns a pointer into the shared JSON, or null when this key has no list. It must not be kept
// across a change to that list. The contains() check also prevents the non-const operator[] from
// creating an empty entry.
Json* SplitRulesEditorState::savedList() {
  Json& saved = savedRuleSets();
  const std::string key = toStd(rulesKey_);
  if (!saved.is_object() || !saved.contains(key) || !saved[key].is_array()) return nullptr;
  return &saved[key];
}

namespace {

bool sameNameIgnoringCase(const Json& set, const QString& name) {
  // The contains() check keeps a set without a name from matching an empty name.
  return textOf(set, "name").compare(name, Qt::CaseInsensitive) == 0 && set.contains("name");
}

QString setTitle(const QString& name) {
  return name == QLatin1String("default") ? translated(QStringLiteral("split_routing_rules_label"))
                                          : name;
}

}  // namespace

// Builds the rows of the saved sets. A set may be an object or a bare value, in which case the
// value serves as its name. Each row's index is its place in the saved array, which removeSet and
// showDescription expect back.
QVariantList SplitRulesEditorState::selectedSets() const {
  QVariantList out;
  const Json& saved = savedRuleSets();
  const std::string key = toStd(rulesKey_);
  if (!saved.is_object() || !saved.contains(key) || !saved[key].is_array()) return out;
  int index = 0;
  for (const Json& set : saved[key]) {
    const int position = index++;
    const Json map = set.is_object() ? set : Json::object();
    const QString name = set.is_object() ? textOf(set, "name") : toQString(set);
    const bool isDefault = name == QLatin1String("default");
    QString subtitle;
    if (!isDefault) {
      const QList<RuleEntry> entries = set.is_object() ? ruleEntries(set) : QList<RuleEntry>{};
      // Starts false for a set without entries, so an empty set is not labelled as address ranges.
      // A single regex or host name among the ranges also turns it off, and the match type is
      // shown instead, with "contains" when none is given.
      bool allAddresses = !entries.isEmpty();
      for (const RuleEntry& e : entries)
        if (e.matchType == QLatin1String("regex") || !isValidCidr(e.value)) allAddresses = false;
      if (allAddresses) {
        subtitle = translated(QStringLiteral("cidr_rule_label"));
      } else {
        QString type = textOf(map, "matchType");
        if (type.isEmpty()) type = QStringLiteral("contains");
        subtitle = translated(QStringLiteral("regex_operator")) + QStringLiteral(": ") +
                   translated(QStringLiteral("regex_operator_") + type);
      }
    }
    out << QVariantMap{{"index", position},           {"name", name},
                       {"title", setTitle(name)},     {"subtitle", subtitle},
                       {"logo", textOf(map, "logo")}, {"loading", loadingByName_.contains(name)},
                       {"isDefault", isDefault}};
  }
  return out;
}

QVariantList SplitRulesEditorState::popularSets() const {
  QVariantList out;
  const Json& popular = service<RemoteConfig>().popularSites;
  if (!popular.is_array()) return out;
  QSet<QString> savedNames;
  const Json& saved = savedRuleSets();
  const std::string key = toStd(rulesKey_);
  if (saved.is_object() && saved.contains(key) && saved[key].is_array())
    for (const Json& set : saved[key])
      if (set.is_object() && set.contains("name")) savedNames << textOf(set, "name");
  int index = 0;
  for (const Json& entry : popular) {
    // Counted before entries are skipped, so it remains the place in the configured list. If the
    // second of three entries is already saved, the rows carry 0 and 2, which loadingByIndex_ and
    // showDescription rely on.
    const int position = index++;
    if (!entry.is_object() || !entry.contains("name")) continue;
    const QString name = textOf(entry, "name");
    if (savedNames.contains(name)) continue;
    out << QVariantMap{{"index", position},
                       {"name", name},
                       {"title", setTitle(name)},
                       {"logo", textOf(entry, "logo")},
                       {"loading", loadingByIndex_.contains(position)}};
  }
  return out;
}

void SplitRulesEditorState::edited() {
  if (changedAction) changedAction();
  Q_EMIT ruleSetsEdited();
}

// Turns the typed text into a new set at the top of the list. Empty text and a name already
// present in a different case or the same are refused with an error and change no list.
void SplitRulesEditorState::addRule() {
  QString result = inputText_.trimmed().left(kMaxRuleLength);
  // An address range is kept as typed. Otherwise a full web address is reduced to its host, while
  // a bare host name, which QUrl reads as a path without a host, also stays as typed.
  if (!isValidCidr(result)) {
    const QUrl url(result, QUrl::StrictMode);
    if (url.isValid() && !url.host().isEmpty()) result = url.host();
  }
  if (result.isEmpty()) {
    showError(QStringLiteral("required_field_empty"));
    return;
  }
  Json& saved = savedRuleSets();
  if (!saved.is_object()) saved = Json::object();
  const std::string key = toStd(rulesKey_);
  // The check and the insertion work on a copy, so a refused entry leaves the saved list as it
  // was.
  Json copy = saved.contains(key) && saved[key].is_array() ? saved[key] : Json::array();
  for (const Json& set : copy)
    if (sameNameIgnoringCase(set, result)) {
      showError(QStringLiteral("duplicate_entry_msg"));
      return;
    }
  errorShowing_ = false;
  errorKey_.clear();
  if (errorTimer_) errorTimer_->stop();
  Json set = {{"name", toStd(result)},
              {"aliasURL", Json::array({toStd(result)})},
              {"matchType", toStd(matchType_)}};
  copy.insert(copy.begin(), std::move(set));
  saved[key] = std::move(copy);
  // Marked before the fetch starts, because onLogo removes the mark when the answer comes.
  loadingByName_ << result;
  Q_EMIT changed();
  QPointer<SplitRulesEditorState> self(this);
  // The index passed back is ignored: sets may be added or removed meanwhile, so the answer is
  // matched by name.
  runGuarded(fetchSiteLogo(0, result, [self, result](QString logo, int) {
    if (self) self->onLogo(logo, result);
  }));
  setInputText(QString());
  edited();
}

void SplitRulesEditorState::onLogo(const QString& logo, const QString& name) {
  if (!isMounted()) return;
  // The loading mark goes even when no logo was found; otherwise the row would keep showing as
  // loading.
  loadingByName_.remove(name);
  if (logo.isEmpty()) {
    Q_EMIT changed();
    return;
  }
  if (Json* list = savedList())
    for (Json& set : *list)
      if (set.is_object() && set.contains("name") && textOf(set, "name") == name) {
        set["logo"] = toStd(logo);
        break;
      }
  Q_EMIT changed();
  // A found logo is part of the saved set, so it is reported like any other edit.
  edited();
}

void SplitRulesEditorState::onPopularLogo(const QString& logo, int position) {
  Json& popular = service<RemoteConfig>().popularSites;
  // The configured list may have been replaced during the fetch, so the position is checked again.
  // No signal is sent here; refreshRuleSetLogos sends one after the last answer.
  if (!logo.isEmpty() && popular.is_array() && position >= 0 && position < int(popular.size()) &&
      popular[size_t(position)].is_object())
    popular[size_t(position)]["logo"] = toStd(logo);
  loadingByIndex_.remove(position);
}

// Copies the configured entry as a whole, including a logo it already has, so no fetch is needed.
// A name already saved, ignoring case, is silently left alone.
void SplitRulesEditorState::addPopularSet(const QString& name) {
  Json& saved = savedRuleSets();
  if (!saved.is_object()) saved = Json::object();
  const std::string key = toStd(rulesKey_);
  Json copy = saved.contains(key) && saved[key].is_array() ? saved[key] : Json::array();
  for (const Json& set : copy)
    if (sameNameIgnoringCase(set, name)) return;
  const Json& popular = service<RemoteConfig>().popularSites;
  if (!popular.is_array()) return;
  for (const Json& entry : popular) {
    if (!entry.is_object() || !entry.contains("name") || textOf(entry, "name") != name) continue;
    copy.insert(copy.begin(), entry);
    saved[key] = std::move(copy);
    edited();
    Q_EMIT changed();
    return;
  }
}

// The position alone decides what is removed; the name only clears the loading mark. Both must
// come from a current row, since an earlier insertion or removal shifts the positions.
void SplitRulesEditorState::removeSet(int position, const QString& name) {
  Json* list = savedList();
  if (!list || position < 0 || position >= int(list->size())) return;
  list->erase(list->begin() + position);
  loadingByName_.remove(name);
  edited();
  Q_EMIT changed();
}

// The default set has a fixed translated text, then a set's own "desc" is used, and otherwise its
// rule values are joined, so values a and b read "a, b".
QString SplitRulesEditorState::descriptionOf(const Json& set) {
  if (textOf(set, "name") == QLatin1String("default"))
    return translated(QStringLiteral("split_routing_rules_desc"));
  if (set.is_object() && set.contains("desc") && set["desc"].is_string())
    return toQString(set["desc"]);
  QStringList values;
  if (set.is_object())
    for (const RuleEntry& e : ruleEntries(set)) values << e.value;
  return values.join(QStringLiteral(", "));
}

void SplitRulesEditorState::showDescription(int position, bool popular) {
  // Points into the live JSON, which is fine only because the text is taken from it before this
  // method returns.
  const Json* set = nullptr;
  if (popular) {
    const Json& list = service<RemoteConfig>().popularSites;
    if (list.is_array() && position >= 0 && position < int(list.size()))
      set = &list[size_t(position)];
  } else if (Json* list = savedList()) {
    if (position >= 0 && position < int(list->size())) set = &(*list)[size_t(position)];
  }
  if (!set) return;
  AppDialogOptions o;
  o.message = descriptionOf(*set);
  o.hideDismiss = true;
  o.barrierDismissible = true;
  openAppDialog(o);
}

// The same error while it is still showing changes nothing, not even its time.
void SplitRulesEditorState::showError(const QString& key) {
  if (errorShowing_ && errorKey_ == key) return;
  // Without this stop, an error shown at 0 s would clear one shown at 2 s after only one second
  // instead of three.
  if (errorTimer_) errorTimer_->stop();
  errorShowing_ = true;
  errorKey_ = key;
  Q_EMIT changed();
  errorTimer_ = singleShot(Milliseconds(3000), this, [this] {
    if (!isMounted()) return;
    errorShowing_ = false;
    errorKey_.clear();
    Q_EMIT changed();
  });
}

// Fetches the missing logos of the popular sets side by side and redraws the editor once at the
// end. Entries without an alias or with a logo already are skipped.
QCoro::Task<> refreshRuleSetLogos(QPointer<SplitRulesEditorState> editor) {
  if (!editor) co_return;
  breadcrumb(QStringLiteral("rmls"));
  editor->refreshingLogos_ = true;
  // A copy, because the callbacks write logos into the live list.
  const Json popular = service<RemoteConfig>().popularSites;
  // The counter and the event are shared with the callbacks, which may still run after the editor
  // has gone.
  auto pending = std::make_shared<int>(0);
  auto allDone = std::make_shared<AsyncEvent>();
  if (popular.is_array()) {
    for (size_t i = 0; i < popular.size(); ++i) {
      const Json& entry = popular[i];
      if (!entry.is_object()) continue;
      const Json aliases = entry.value("aliasURL", Json());
      if (!aliases.is_array() || aliases.empty()) continue;
      if (!textOf(entry, "logo").isEmpty()) continue;
      const int index = int(i);
      editor->loadingByIndex_ << index;
      ++*pending;
      runGuarded(fetchSiteLogo(index, toQString(aliases.front()),
                               [editor, pending, allDone](QString logo, int at) {
                                 if (editor) editor->onPopularLogo(logo, at);
                                 // Counted down even without an editor, so the wait below still
                                 // ends.
                                 if (--*pending == 0) allDone->set();
                               }));
    }
  }
  // With nothing to fetch no callback would ever set the event, so the wait is skipped.
  if (*pending > 0) co_await allDone->wait();
  breadcrumb(QStringLiteral("rml"));
  if (!editor) co_return;
  editor->refreshingLogos_ = false;
  if (editor->isMounted()) Q_EMIT editor->changed();
}

}  // namespace app
