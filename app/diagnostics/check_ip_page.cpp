/*
 * Keeps the check-IP page's state and runs its lookups. Signals of the tunnel service, the node
 * state and the locale lead to rebuild(), which schedules runCheck() when the tunnel state differs
 * from that of the last check. runCheck() fills facts_, then starts runTargets(), which measures
 * the targets side by side and files each answer in results_ and measuringFlags_ under the
 * target's index. After a co_await the coroutines test a QPointer before touching the page, which
 * may be gone by then.
 */
#include "check_ip_page.h"

#include "app/connection/connection_service.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/snack_bar.h"
#include "app/shell/state_providers.h"

#include <QFile>

namespace app {

namespace {

std::shared_ptr<TunnelConnectionService> tunnel() { return TunnelConnectionService::instance(); }

QString translated(const QString& key) { return service<LocaleModel>().translate(key); }

}  // namespace

QString targetDisplayName(const QString& name, const QString& language) {
  if (!language.startsWith(QLatin1String("zh"))) return name;
  static const QMap<QString, QString> chinese{
      {QStringLiteral("Bilibili"), QStringLiteral("哔哩哔哩")},
      {QStringLiteral("WeChat"), QStringLiteral("微信")},
      {QStringLiteral("Taobao"), QStringLiteral("淘宝")},
      {QStringLiteral("Douyin"), QStringLiteral("抖音")}};
  return chinese.value(name, name);
}

CheckIpPageState::CheckIpPageState(QObject* parent) : ScreenState(parent) {}
CheckIpPageState::~CheckIpPageState() { dispose(); }

void CheckIpPageState::init() {
  if (auto service = tunnel()) {
    const auto c = connect(service.get(), &ConnectionService::changed, this, [this] { rebuild(); });
    onDispose([c] { QObject::disconnect(c); });
  }
  const auto n = connect(&nodeState(), &NodeState::changed, this, [this] { rebuild(); });
  const auto l =
      connect(&service<LocaleModel>(), &LocaleModel::changed, this, [this] { rebuild(); });
  onDispose([n, l] {
    QObject::disconnect(n);
    QObject::disconnect(l);
  });
  rebuild();
}

void CheckIpPageState::rebuild() {
  Q_EMIT changed();
  const bool up = tunnelUp();
  // lastTunnelState_ is empty until the first check, and an empty optional equals neither true nor
  // false, so the first build gets past this comparison whatever the tunnel does.
  if (lastTunnelState_ == up || checking_ || checkScheduled_) return;
  checkScheduled_ = true;
  QPointer<CheckIpPageState> self(this);
  // checkScheduled_ folds signals that arrive before the timer fires into one check. The captured
  // state may be out of date by then; the rebuild() at the end of runCheck() compares again and
  // schedules another check.
  singleShot(Milliseconds(0), this, [self, up] {
    if (!self || !self->isMounted()) return;
    self->checkScheduled_ = false;
    if (self->checking_) return;
    runGuarded(self->runCheck(up));
  });
}

bool CheckIpPageState::tunnelUp() const {
  auto service = tunnel();
  return service && service->tunnelUp();
}

void CheckIpPageState::refresh() {
  if (checking_) return;
  runGuarded(runCheck(tunnelUp()));
}

QCoro::Task<> CheckIpPageState::runCheck(bool tunnelled) {
  QPointer<CheckIpPageState> self(this);
  // Set before the first co_await, so refresh() and rebuild() turn away a second check as soon as
  // this one starts.
  checking_ = true;
  failed_ = false;
  lastTunnelState_ = tunnelled;
  ipv4Revealed_ = false;
  ipv6Revealed_ = false;
  Q_EMIT changed();
  AddressFacts facts;
  // The shared pointer lives across the co_await and keeps the service alive for the lookup, which
  // holds a reference.
  if (auto service = tunnel()) {
    if (tunnelled) {
      const QVariantMap selection = nodeState().selection();
      std::optional<QVariantMap> node;
      const QVariant selected = selection.value(QStringLiteral("selected"));
      if (selected.typeId() == QMetaType::QVariantMap) node = selected.toMap();
      QString region = node ? node->value(QStringLiteral("region")).toString() : QString();
      if (region.isEmpty()) region = selection.value(QStringLiteral("region")).toString();
      facts = co_await checkTunnelled(*service, node, region);
    } else {
      facts = co_await checkDirect(*service);
    }
  }
  if (!self || !self->isMounted()) co_return;
  facts_ = facts;
  // Must be cleared before the rebuild() below, which schedules nothing while a check is running.
  checking_ = false;
  // IPv4 alone decides: a check that found just an IPv6 address counts as failed.
  failed_ = facts_.ipv4.isEmpty();
  Q_EMIT changed();
  checkTargets();
  // The tunnel may have changed while the check ran.
  rebuild();
}

const QList<CheckTarget>& CheckIpPageState::targets() {
  // Loaded on first use, then kept for the life of this object.
  if (!targets_) targets_ = loadCheckTargets();
  return *targets_;
}

void CheckIpPageState::checkTargets() {
  if (!isMounted()) return;
  runGuarded(runTargets());
}

QCoro::Task<> CheckIpPageState::runTargets() {
  if (!isMounted()) co_return;
  QPointer<CheckIpPageState> self(this);
  // A later run raises runCounter_, so probes still out for this one drop their answers instead of
  // writing them into the new run's rows.
  const int run = ++runCounter_;
  results_.clear();
  for (const CheckTarget& t : targets()) results_.push_back({t, std::nullopt});
  measuringFlags_ = QList<bool>(results_.size(), true);
  Q_EMIT changed();
  const QList<CheckTarget> list = targets();
  std::vector<QCoro::Task<>> probes;
  for (int i = 0; i < list.size(); ++i) {
    // The lambda captures nothing: its arguments are copied into the coroutine frame, while
    // captures would die with the lambda at the end of the loop pass, before the probe answers.
    auto one = [](QPointer<CheckIpPageState> self, TargetProbe probe, CheckTarget target, int index,
                  int run) -> QCoro::Task<> {
      const std::optional<int> latency = co_await probe(target);
      if (!self || !self->isMounted() || self->runCounter_ != run) co_return;
      if (index >= self->results_.size()) co_return;
      self->results_[index].second = latency;
      self->measuringFlags_[index] = false;
      Q_EMIT self->changed();
    };
    probes.push_back(one(self, probe_, list[i], i, run));
  }
  // QCoro tasks start when called, so the probes are already under way together; this loop just
  // waits for them to finish.
  for (auto& p : probes) co_await std::move(p);
}

// The outer optional is empty for an unknown target or one still being measured; the inner one is
// empty when the measurement ended without a latency.
std::optional<std::optional<int>> CheckIpPageState::resultOf(const CheckTarget& target) const {
  for (int i = 0; i < results_.size(); ++i)
    if (results_[i].first == target)
      return measuringFlags_.value(i) ? std::nullopt
                                      : std::optional<std::optional<int>>(results_[i].second);
  return std::nullopt;
}

QString CheckIpPageState::refreshTooltip() const {
  return service<LocaleModel>().translateFirst(
      {QStringLiteral("check_ip_refresh"), QStringLiteral("refresh")});
}

QString CheckIpPageState::statusLabel() const {
  return service<LocaleModel>().translateFirst(
      {QStringLiteral("check_ip_status"), QStringLiteral("status")});
}

bool CheckIpPageState::measuring() const {
  for (bool m : measuringFlags_)
    if (m) return true;
  return false;
}

QVariantList CheckIpPageState::targetRows(bool domestic) const {
  const QString language = service<LocaleModel>().language();
  QVariantList out;
  for (int i = 0; i < results_.size(); ++i) {
    const auto& [target, latency] = results_[i];
    if (target.domestic != domestic) continue;
    QVariantMap row;
    row.insert(QStringLiteral("name"), targetDisplayName(target.name, language));
    const bool m = measuringFlags_.value(i);
    row.insert(QStringLiteral("state"), m         ? QStringLiteral("measuring")
                                        : latency ? QStringLiteral("latency")
                                                  : QStringLiteral("timeout"));
    // -1 covers both measuring and time-out; "state" tells them apart. A result of 42 gives
    // latency 42 and, with the default unit, the badge "42 ms".
    row.insert(QStringLiteral("latency"), latency ? *latency : -1);
    row.insert(QStringLiteral("badge"),
               m         ? QString()
               : latency ? QString::number(*latency) + QLatin1Char(' ') +
                               service<LocaleModel>().translate(
                                   QStringLiteral("check_ip_conn_unit"),
                                   TranslationLookup{.defaultText = QStringLiteral("ms")})
                         : translated(QStringLiteral("check_ip_conn_timeout")));
    out << row;
  }
  return out;
}

// False during a check, because facts_ still holds the previous check's answers then.
bool CheckIpPageState::ipv6Details() const {
  return !facts_.ipv6.asn.isEmpty() && facts_.ipv6.asn != facts_.asn &&
         !facts_.ipv6.isp.isEmpty() && !checking_;
}

QString CheckIpPageState::placeText() const {
  QStringList parts;
  if (!facts_.city.isEmpty()) parts << facts_.city;
  if (!facts_.region.isEmpty()) parts << facts_.region;
  return parts.join(QStringLiteral(", "));
}

QString CheckIpPageState::countryName() const {
  const QString code = facts_.countryCode;  // already lower case, two letters, or empty
  if (code.isEmpty()) return {};
  // The country code is itself the translation key. Without a translation the English name is
  // used, and failing that the code in capitals: "xx" gives "XX".
  const QString translated =
      service<LocaleModel>().translate(code, TranslationLookup{.defaultText = QString()});
  if (!translated.isEmpty()) return translated;
  const QString english = countryNameTable(code);
  return english.isEmpty() ? code.toUpper() : english;
}

QString CheckIpPageState::flagSource() const {
  if (facts_.countryCode.isEmpty()) return {};
  const QString path =
      QStringLiteral(":/assets/images/flag/") + facts_.countryCode + QStringLiteral(".png");
  // QFile takes the ":/" form, a URL needs the scheme in front: "qrc:/assets/images/flag/de.png".
  // No picture gives an empty string.
  return QFile::exists(path) ? QStringLiteral("qrc") + path : QString();
}

QVariant CheckIpPageState::latitude() const {
  // An invalid QVariant keeps an unknown latitude apart from a real 0.
  return facts_.latitude ? QVariant(*facts_.latitude) : QVariant();
}
QVariant CheckIpPageState::longitude() const {
  return facts_.longitude ? QVariant(*facts_.longitude) : QVariant();
}

void CheckIpPageState::toggleIpv4() {
  // With no address to reveal, the call becomes a retry, which refresh() ignores during a check.
  if (facts_.ipv4.isEmpty()) {
    refresh();
    return;
  }
  ipv4Revealed_ = !ipv4Revealed_;
  Q_EMIT changed();
}

void CheckIpPageState::toggleIpv6() {
  if (facts_.ipv6.ip.isEmpty()) return;
  ipv6Revealed_ = !ipv6Revealed_;
  Q_EMIT changed();
}

void CheckIpPageState::copyIpv4() {
  runGuarded(copyToClipboard(this, facts_.ipv4, translated(QStringLiteral("check_ip_label"))));
}

void CheckIpPageState::copyIpv6() {
  runGuarded(copyToClipboard(
      this, facts_.ipv6.ip,
      service<LocaleModel>().translate(QStringLiteral("check_ip_ipv6"),
                                       TranslationLookup{.defaultText = QStringLiteral("IPv6")})));
}

}  // namespace app
