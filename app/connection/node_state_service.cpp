/*
 * Keeps the node list, the region names, the region weights and the user's chosen node in step
 * with the backend. A list load asks whether the held list is stale, fetches and groups a new one,
 * matches the selection against it, and then starts the loads of names and weights without waiting
 * for them. Until a backend host is resolved, failed fetches fall back on copies in the secure
 * store. A probe of the selected node reports through callbacks, which re-apply the node, drop it
 * or start a region test. Work resumes after a suspension when the state may already be gone,
 * hence the QPointer to itself that the longer coroutines hold.
 */
#include "node_state_service.h"

#include "app/backend/api_client.h"
#include "app/backend/api_errors.h"
#include "app/backend/host_state.h"
#include "app/backend/remote_config.h"
#include "app/core/analytics.h"
#include "app/core/app_config.h"
#include "app/core/brand_assets.h"
#include "app/core/locale_model.h"
#include "app/core/models/record_text.h"
#include "app/core/models/user_record.h"
#include "app/core/secure_store.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/router.h"
#include "platform/config/tunnel_carrier.h"

#include <QRandomGenerator>

#include <stdexcept>

namespace app {

namespace {

// These three name entries in the API client's freshness and in-flight bookkeeping; they are not
// keys of the secure store.
const QString kNodeList = QStringLiteral("node_list");
const QString kNodeRegions = QStringLiteral("node_regions");
const QString kMisc = QStringLiteral("_misc");
// Secure keys; coroutines get them as named values (g++ 12 mishandles temporaries there).
const QString kNodesKey = QStringLiteral("nodes");
// Holds one object with language codes as keys, each mapping region keys to names; the region
// loads merge into it.
const QString kRemoteRegionsKey = QStringLiteral("remoteRegions");
const QString kRegionDataKey = QStringLiteral("regionData");
const QString kNodeKey = QStringLiteral("node");

// While this is false, a failed fetch may answer from the stored copy and clearSelection() does
// nothing; once it is true, the fetch errors are thrown to the caller.
bool hostResolved() { return service<HostState>().domainsResolved; }

Json namesJson(const QHash<QString, QString>& names) {
  Json out = Json::object();
  for (auto it = names.constBegin(); it != names.constEnd(); ++it)
    out[toStd(it.key())] = toStd(it.value());
  return out;
}

// Anything but an object gives an empty map, so a malformed answer reads as "no names" and does
// not throw.
QHash<QString, QString> namesFrom(const Json& value) {
  QHash<QString, QString> out;
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it)
    out.insert(QString::fromStdString(it.key()), textForm(it.value()));
  return out;
}

// The tunnel parameters a probe answer sets.
Json probedParameters(const Node& n) {
  // refreshSelection() takes this as a snapshot before a probe and onSelectedProbeResult()
  // compares it afterwards, so a parameter left out here could change without the node being
  // applied again.
  return Json{{"dns_protocol", textJson(n.dnsProtocol)},
              {"tls_mode", textJson(n.tlsMode)},
              {"ipv6", n.ipv6Enable},
              {"linkup", textJson(n.linkupLimit)},
              {"linkdown", textJson(n.linkdownLimit)}};
}

// The parameters of a node that reach the tunnel.
Json tunnelParameters(const std::optional<Node>& n) {
  // No node yields the same keys with empty values, so setSelection() can compare "none" with a
  // node directly: none against none is equal, none against a node with an address is not.
  if (!n)
    return Json{{"ip", nullptr},     {"port", nullptr},     {"host", nullptr},
                {"ipv6", false},     {"tls_mode", nullptr}, {"dns_protocol", nullptr},
                {"linkup", nullptr}, {"linkdown", nullptr}};
  return Json{{"ip", textJson(n->ip)},
              {"port", textJson(n->port)},
              {"host", textJson(n->host)},
              {"ipv6", n->ipv6Enable},
              {"tls_mode", textJson(n->tlsMode)},
              {"dns_protocol", textJson(n->dnsProtocol)},
              {"linkup", textJson(n->linkupLimit)},
              {"linkdown", textJson(n->linkdownLimit)}};
}

}  // namespace

Json NodeSelection::toJson() const {
  Json out = Json::object();
  out["type"] = toStd(type);
  out["region"] = toStd(region);
  // A missing node is written as JSON null, which restoreSelection() later ignores because it
  // accepts only an object here.
  out["selected"] = selected ? selected->toJson() : Json();
  if (maskedName) out["maskedName"] = toStd(*maskedName);
  // The typed members win: an extra key is copied only if nothing above has written it.
  for (auto it = extra.begin(); it != extra.end(); ++it)
    if (!out.contains(it.key())) out[it.key()] = it.value();
  return out;
}

QVariantMap NodeSelection::toVariant() const { return jsonToVariant(toJson()).toMap(); }

ConnectionNodeState::ConnectionNodeState() {
  fallbackFlagAsset = resolveAssetOrIcon(kAliasFlagTemplate);
  prober = [this](NodePtr n, ProbeResult r, ProbeFailure f) {
    return probeNode(std::move(n), tunnel(), std::move(r), std::move(f));
  };
  ui = makeShellRegionTestUi();
  rootContext = [] { return service<AppRouter>().rootContext(); };
  pick = [](int size) {
    return QRandomGenerator(QRandomGenerator::global()->generate()).bounded(size);
  };
  // Comes last because the restore goes on to refreshSelection(), which uses the root context and
  // the prober set above.
  runGuarded(restoreSelection());
}

ConnectionNodeState::~ConnectionNodeState() = default;

BackendApiClient* ConnectionNodeState::client() {
  // The registered client is fetched on first use and then kept, so a client put into `api`
  // beforehand is the one used.
  if (!api) api = backendApi();
  return api.get();
}

QVariantMap ConnectionNodeState::selection() const {
  return selection_ ? selection_->toVariant() : QVariantMap();
}

std::optional<Node> ConnectionNodeState::selectedNode() const {
  if (!selection_ || !selection_->selected) return std::nullopt;
  return *selection_->selected;
}

ConnectionNodeState::UserFacts ConnectionNodeState::userFacts() const {
  UserFacts f;
  // Without a root context `present` stays false and the rest stays at its defaults: empty token
  // and type, not admin, not signed in. refreshSelection() treats that differently from a present
  // user who is signed out.
  if (!rootContext || !rootContext()) return f;
  UserModel& user = userModel();
  f.present = true;
  const UserRecord* record = user.currentUser();
  f.token = record ? record->token : QString();
  f.admin = user.hasRole(QStringLiteral("admin"));
  f.userType = user.userType() + (f.admin ? QStringLiteral("-admin") : QString());
  f.signedIn = user.isSignedIn();
  return f;
}

// ---- catalogue -------------------------------------------------------------------------------

QCoro::Task<> ConnectionNodeState::loadNodes(LoadOptions options) {
  LoadNodesOptions load;
  load.reprobe = options.hasPlanTime;
  load.force = options.force;
  load.timeout = options.timeout;
  co_await loadNodes(load);
}

QCoro::Task<> ConnectionNodeState::loadNodes(LoadNodesOptions options) {
  QPointer<ConnectionNodeState> self(this);
  const QString language = service<RemoteConfig>().language;
  FreshnessOptions fresh;
  fresh.language = language;
  fresh.freshWithoutStamp = false;
  // `force` does not bypass the freshness check; it only makes the check leave the server's stamp
  // aside.
  fresh.useServerStamp = !options.force;
  bool regionsChanged = false;
  if (!client()->needsRefresh(kNodeList, fresh)) {
    try {
      // A list that is still fresh is not fetched, but the selection is matched against the held
      // catalogue and, if asked for, probed again.
      co_await refreshSelection(options.reprobe);
    } catch (const std::exception&) {
      // A failed refresh keeps the selection as it stands.
    }
  } else {
    client()->setInFlight(kNodeList, true);
    bool loadedAgain = false;
    try {
      const UserFacts user = userFacts();
      const std::shared_ptr<LocaleModel> locale = heldService<LocaleModel>();
      auto t = tunnel();
      // The list request carries a country, so with no manual country and automatic choice on, the
      // lookup has to finish first. Otherwise a lookup is started only when no country has been
      // detected, and the request does not wait for it.
      if (locale->manualCountry().isEmpty() && locale->automaticCountry()) {
        co_await t->lookupPublicIp(options.timeout);
      } else if (locale->detectedCountry().isEmpty()) {
        runGuarded(t->lookupPublicIp(options.timeout));
      }
      // Read right before the request so that a choice made while it is under way can be noticed
      // below.
      const QString chosenBefore = locale->manualCountry();
      NodeListAnswer answer =
          co_await fetchNodeListAnswer(options.timeout, user.token, user.userType);
      if (!self) co_return;
      nodeList = std::move(answer.list);
      secureStoreWriteUtf8(kNodesKey, std::move(answer.text));
      client()->markFetched(kNodeList, language, false);

      // The old region set must be copied before the catalogue is replaced, as both checks below
      // compare against it.
      const QSet<QString> oldRegions = catalogue.regions;
      catalogue = groupNodes(nodeList);
      buildMaskedNames();
      // The first load does not count as a change: from {} to {a, b} gives false, from {a} to {a,
      // b} gives true. A true value forces the load of region names further down.
      regionsChanged = catalogue.regions != oldRegions && !oldRegions.isEmpty();
      // Only regions new to the catalogue are checked for a flag image; on the first load that is
      // all of them. The country codes collected here are what flagAssetPath() passes on as
      // missing flags.
      for (const QString& region : catalogue.regionOrder)
        if (!oldRegions.contains(region) && !assetExists(flagAssetPath(region, false)))
          missingFlags.insert(regionCountryCode(region, true));

      // Needs the new catalogue, since the selected node is looked up in it.
      co_await refreshSelection(options.reprobe);
      if (!self) co_return;
      client()->setInFlight(kNodeList, false);
      // If the user switched from, say, DE to FR during the request, the list just received was
      // asked for with DE, so it is loaded once more with `force`. Switching to no manual country
      // does not trigger this. The in-flight mark is cleared first because the nested load manages
      // it itself.
      const QString chosenNow = locale->manualCountry();
      if (chosenNow != chosenBefore && !chosenNow.isEmpty()) {
        loadedAgain = true;
        LoadNodesOptions again{options.reprobe, true, options.timeout};
        co_await loadNodes(again);
      } else {
        notifyListeners();
      }
    } catch (const std::exception&) {
      // A failed fetch leaves the previous catalogue in place, and the loads of names and weights
      // below are still started.
      if (!self) co_return;
      client()->setInFlight(kNodeList, false);
      notifyListeners();
    }
    Q_UNUSED(loadedAgain);
  }
  if (!self) co_return;
  LoadRegionsOptions regions;
  regions.language = language;
  regions.force = regionsChanged;
  regions.timeout = options.timeout;
  runGuarded(loadRegions(regions));
  runGuarded(loadRegionWeights());
}

QCoro::Task<Json> ConnectionNodeState::fetchNodeList(std::optional<Milliseconds> timeout,
                                                     QString token, QString userType) {
  NodeListAnswer answer =
      co_await fetchNodeListAnswer(timeout, std::move(token), std::move(userType));
  co_return std::move(answer.list);
}

// There are three outcomes. An answer with status "ok" gives the list; an answer with another
// status throws AppError with its "reason" and never uses the stored copy; a failed request uses
// the stored list, but only while no host is resolved, and otherwise throws ApiException.
QCoro::Task<NodeListAnswer> ConnectionNodeState::fetchNodeListAnswer(
    std::optional<Milliseconds> timeout, QString token, QString userType) {
  auto& locale = service<LocaleModel>();
  const QString country =
      nodeListCountry(locale.manualCountry(), locale.detectedCountry(), userType);
  RequestOptions request;
  request.params = Json{{"token", toStd(token)},
                        {"utype", toStd(userType)},
                        {"node_type", "dnode"},
                        {"country_code", toStd(country)}};
  request.timeout = timeout;
  const QString path = pickApiPath(QStringLiteral("/api/v3/node/get"),
                                   QStringLiteral("/light/dispatch/v2?cmd=nodev2"));
  ApiResult result = co_await client()->request(path, request);
  if (!result.isError()) {
    const Json& data = result.data();
    if (textForm(memberOf(data, "status")) == QLatin1String("ok"))
      co_return nodeListOfAnswer(result, service<HostState>().apiMode() == QLatin1String("1"));
    throw AppError(optionalText(data, "reason").value_or(QString()));
  }
  if (!hostResolved()) {
    // The stored list, with its stored text (writing it back is then skipped as unchanged).
    const std::optional<QString> stored = co_await secureStoreRead(kNodesKey);
    if (stored) {
      NodeListAnswer kept;
      kept.text = stored->toUtf8();
      kept.list = parseJson(kept.text);
      // A stored text that is not an array is passed over, and the request's own error is thrown
      // instead.
      if (kept.list.is_array()) co_return kept;
    }
  }
  throw ApiException::fromErrorMap(result.error());
}

namespace {
// One load of region names; the collected map is shared by the loads of every language.
struct RegionLoad {
  std::shared_ptr<Json> collected;
  bool outermost = true;
};
}  // namespace

// Loads the names of one language and merges them into the stored map. If a stored map exists and
// a host is resolved, it also calls itself for "en" and "zh_hans" where their region keys differ
// from the ones just loaded.
QCoro::Task<> ConnectionNodeState::loadRegions(LoadRegionsOptions options) {
  QPointer<ConnectionNodeState> self(this);
  const QString language = options.language.value_or(service<RemoteConfig>().language);
  FreshnessOptions fresh;
  fresh.language = language;
  fresh.freshWithoutStamp = !options.force;
  if (!client()->needsRefresh(kNodeRegions, fresh)) co_return;
  // `options.collected` is a value, so anything a nested load added to it would be lost. Its
  // presence merely marks the load as nested; the map itself is handed over through
  // `sharedCollected_`.
  const bool outermost = !options.collected;
  try {
    client()->setInFlight(kNodeRegions, true);
    const QHash<QString, QString> names = co_await fetchRegionNames(language, options.timeout);
    if (!self) co_return;
    // The names go live and listeners hear of them before the stored map is touched, so the
    // display does not wait for the other languages.
    regionNames[language] = names;
    client()->markFetched(kNodeRegions, language, false);
    client()->setInFlight(kNodeRegions, false);
    notifyListeners();

    // A nested load works on the outer load's map.
    std::shared_ptr<Json> collected;
    if (options.collected && options.collected->is_object() && sharedCollected_) {
      collected = sharedCollected_;
    } else {
      const std::optional<Json> stored = co_await secureStoreReadJson(kRemoteRegionsKey);
      collected = std::make_shared<Json>(stored.value_or(Json()));
    }
    if (!self) co_return;
    if (collected->is_object()) {
      (*collected)[toStd(language)] = namesJson(names);
      if (hostResolved()) {
        // Compares region keys, not names. With {a, b, c} just loaded, a held "en" of {a, b} is
        // loaded again, while a "zh_hans" of {a, b, c} is skipped. The language being loaded was
        // written to the map above, so it matches itself and is skipped too.
        for (const QString& other : {QStringLiteral("en"), QStringLiteral("zh_hans")}) {
          const Json& held = (*collected)[toStd(other)];
          if (held.is_object()) {
            QStringList heldKeys, loadedKeys = names.keys();
            for (auto it = held.begin(); it != held.end(); ++it)
              heldKeys << QString::fromStdString(it.key());
            // A QHash returns its keys in no fixed order, so both lists are sorted before they are
            // compared.
            heldKeys.sort();
            loadedKeys.sort();
            if (heldKeys == loadedKeys) continue;
          }
          // Nested loads can nest again, so the previous pointer is kept and put back after the
          // call.
          auto before = sharedCollected_;
          sharedCollected_ = collected;
          LoadRegionsOptions nested;
          nested.collected = Json::object();
          nested.language = other;
          nested.timeout = options.timeout;
          co_await loadRegions(nested);
          if (!self) co_return;
          sharedCollected_ = before;
        }
      }
    } else {
      // With no usable stored map, one is built from every language held in memory, and no nested
      // loads are made.
      Json all = Json::object();
      for (auto it = regionNames.constBegin(); it != regionNames.constEnd(); ++it)
        all[toStd(it.key())] = namesJson(it.value());
      *collected = all;
    }
    // The nested loads have filled the same map by now, so a single write by the outermost load
    // stores all languages together.
    if (outermost) {
      const std::optional<QString> namesText = QString::fromStdString(collected->dump());
      secureStoreWrite(kRemoteRegionsKey, namesText);
    }
  } catch (const std::exception&) {
    if (self) client()->setInFlight(kNodeRegions, false);
  }
}

// A failed request throws once a host is resolved; before that it gives the stored names of this
// language, or an empty map if there are none.
QCoro::Task<QHash<QString, QString>> ConnectionNodeState::fetchRegionNames(
    QString language, std::optional<Milliseconds> timeout) {
  RequestOptions request;
  request.language = language;
  request.timeout = timeout;
  const QString path =
      pickApiPath(QStringLiteral("/api/v3/node/region"), QStringLiteral("/api/all/node_region"));
  const ApiResult result = co_await client()->request(path, request);
  if (!result.isError()) co_return namesFrom(result.data());
  if (hostResolved()) throw ApiException::fromErrorMap(result.error());
  const std::optional<Json> stored = co_await secureStoreReadJson(kRemoteRegionsKey);
  if (stored && stored->is_object() && stored->contains(toStd(language)))
    co_return namesFrom((*stored)[toStd(language)]);
  co_return QHash<QString, QString>();
}

QCoro::Task<> ConnectionNodeState::loadRegionWeights() {
  QPointer<ConnectionNodeState> self(this);
  FreshnessOptions fresh;
  // The weights share the key of the region names, and the suffix gives them freshness and
  // in-flight marks of their own.
  fresh.keySuffix = kMisc;
  if (!client()->needsRefresh(kNodeRegions, fresh)) co_return;
  try {
    client()->setInFlight(kNodeRegions + kMisc, true);
    const Json records = co_await fetchRegionRecords();
    if (!self) co_return;
    // The raw records are stored rather than the weights, because fetchRegionRecords() must be
    // able to return them in the same form as an answer.
    const std::optional<QString> recordsText = QString::fromStdString(records.dump());
    secureStoreWrite(kRegionDataKey, recordsText);
    client()->markFetched(kNodeRegions, std::nullopt, false, kMisc);
    client()->setInFlight(kNodeRegions + kMisc, false);
    regionWeights = weightsFromRecords(records);
    weightsLoaded = true;
    buildMaskedNames();
    notifyListeners();
  } catch (const std::exception&) {
    if (!self) co_return;
    client()->setInFlight(kNodeRegions + kMisc, false);
    // A failed load also counts as done. Otherwise buildMaskedNames() would keep returning early;
    // now it works with whatever weights are held, at first the default ones.
    weightsLoaded = true;
    buildMaskedNames();
  }
}

QCoro::Task<Json> ConnectionNodeState::fetchRegionRecords() {
  const QString path = pickApiPath(QStringLiteral("/api/v3/node/region/miscellaneous"),
                                   QStringLiteral("/api/all/node_region/miscellaneous"));
  const RequestOptions request;
  const ApiResult result = co_await client()->request(path, request);
  if (!result.isError()) {
    const Json data = result.data();
    co_return data.is_object() ? data : Json::object();
  }
  if (hostResolved()) throw ApiException::fromErrorMap(result.error());
  const std::optional<Json> stored = co_await secureStoreReadJson(kRegionDataKey);
  if (stored && stored->is_object()) co_return *stored;
  co_return Json::object();
}

void ConnectionNodeState::refreshMaskedNames() {
  if (!rootContext || !rootContext()) return;
  buildMaskedNames();
  notifyListeners();
}

void ConnectionNodeState::buildMaskedNames() {
  if (!service<RemoteConfig>().regionMasking) {
    maskedNames.clear();
    return;
  }
  // Masked names depend on the weights, so none are built until the weights' load has ended, well
  // or badly.
  if (!weightsLoaded) return;
  // The qualifier is needed: inside the class the plain name finds this member, which takes no
  // arguments, and hides the free function.
  maskedNames = app::buildMaskedNames(catalogue, regionWeights);
  syncSelectionMaskedName();
}

void ConnectionNodeState::syncSelectionMaskedName() {
  if (!selection_) return;
  const auto names = maskedNames.constFind(selection_->type);
  if (names == maskedNames.constEnd() || !names->contains(selection_->region)) return;
  const QString name = names->value(selection_->region);
  // Stops here when the name is unchanged, so that rebuilding the names does not write the
  // selection to the store each time. Nothing is emitted; telling the listeners is left to the
  // callers.
  if (selection_->maskedName == name) return;
  selection_->maskedName = name;
  saveSelection();
}

void ConnectionNodeState::saveSelection() {
  const std::optional<QString> text =
      selection_ ? std::optional<QString>(QString::fromStdString(selection_->toJson().dump()))
                 : std::nullopt;
  secureStoreWrite(kNodeKey, text);
}

// ---- selection -------------------------------------------------------------------------------

void ConnectionNodeState::setSelection(std::optional<NodeSelection> selection) {
  // Changes the selection in memory only; storing it is up to the caller. The old node is copied
  // out first because the comparison below needs it after the member is overwritten.
  const std::optional<Node> before = selectedNode();
  selection_ = std::move(selection);
  const std::optional<Node> after = selectedNode();
  if (auto analytics = ServiceLocator::instance().find<AnalyticsService>())
    analytics->setDefaultParameters(Json{{"node_name", after ? textJson(after->name) : Json()},
                                         {"node_type", after ? textJson(after->type) : Json()}});
  auto t = tunnel();
  // With the helper as carrier and the tunnel down, a changed node is passed on at once. A change
  // that reaches no tunnel parameter, such as a new name, is not.
  if (platform::tunnelCarrier() == platform::TunnelCarrier::Helper && !t->tunnelUp() &&
      tunnelParameters(before) != tunnelParameters(after))
    runGuarded(t->applyNode(std::nullopt));
  Q_EMIT changed();
}

// Gives false when applying the node throws. The selection is stored only after applyNode() has
// completed, so a failed attempt leaves the stored one as it was.
QCoro::Task<bool> ConnectionNodeState::selectNode(QString type, QString region, NodePtr node) {
  QPointer<ConnectionNodeState> self(this);
  try {
    NodeSelection chosen;
    chosen.type = type;
    chosen.region = region;
    chosen.selected = node;
    const auto names = maskedNames.constFind(type);
    if (names != maskedNames.constEnd() && names->contains(region))
      chosen.maskedName = names->value(region);
    setSelection(chosen);
    co_await tunnel()->applyNode(std::nullopt);
  } catch (const std::exception&) {
    co_return false;
  }
  if (!self) co_return false;
  saveSelection();
  notifyListeners();
  co_return true;
}

QCoro::Task<> ConnectionNodeState::restoreSelection() {
  QPointer<ConnectionNodeState> self(this);
  const std::optional<Json> stored = co_await secureStoreReadJson(kNodeKey);
  if (!self || !stored || !stored->is_object()) co_return;
  const Json& selected = memberOf(*stored, "selected");
  if (!selected.is_object()) co_return;
  NodeSelection restored;
  restored.type = optionalText(*stored, "type").value_or(QString());
  restored.region = optionalText(*stored, "region").value_or(QString());
  restored.selected = std::make_shared<Node>(Node::fromJson(selected));
  restored.maskedName = optionalText(*stored, "maskedName");
  // Keys this code does not know are kept, so that saving the restored selection, for instance
  // after a masked name changed, writes them back.
  for (auto it = stored->begin(); it != stored->end(); ++it)
    if (it.key() != "type" && it.key() != "region" && it.key() != "selected" &&
        it.key() != "maskedName")
      restored.extra[it.key()] = it.value();
  setSelection(restored);
  try {
    // The catalogue may still be empty at this point. Passing false for `clearIfMissing` keeps the
    // restored selection in that case; the default would clear it before a list had arrived.
    co_await refreshSelection(true, false);
  } catch (const std::exception&) {
    // Restoring is silent.
  }
  if (self) notifyListeners();
}

// Looks for the selected node in the catalogue. If it is gone, the selection is cleared; if found,
// the tunnel parameters are carried over, a changed disabled flag is applied, and a probe is
// started if wanted.
QCoro::Task<> ConnectionNodeState::refreshSelection(bool reprobe, bool clearIfMissing) {
  QPointer<ConnectionNodeState> self(this);
  if (!selection_) co_return;
  const QString type = selection_->type;
  // This is a copy, so adding the disabled nodes for an admin leaves the catalogue untouched.
  // Enabled {r: [a]} and disabled {r: [b], s: [c]} become {r: [a, b], s: [c]}.
  RegionNodes candidates = catalogue.enabled.value(type);
  const UserFacts user = userFacts();
  if (user.present) {
    if (user.admin) {
      const RegionNodes disabled = catalogue.disabled.value(type);
      for (auto it = disabled.constBegin(); it != disabled.constEnd(); ++it)
        candidates[it.key()] += it.value();
    }
    // A present user must be signed in for a probe; with no root context the caller's wish stands.
    reprobe = reprobe && user.signedIn;
  }
  if (candidates.isEmpty()) {
    if (clearIfMissing) co_await clearSelection();
    co_return;
  }
  const QString region = selection_->region;
  const NodePtr selected = selection_->selected;
  if (!candidates.contains(region) || !selected) {
    co_await clearSelection();
    co_return;
  }
  // Taken from the enabled nodes even for an admin, so a follow-up region test is not given
  // disabled ones.
  const QList<NodePtr> regionNodes = catalogue.enabled.value(type).value(region);
  NodePtr match;
  for (const NodePtr& n : candidates.value(region))
    if (Node::sameEndpoint(*n, *selected) || (!user.signedIn && n->id == selected->id)) {
      match = n;
      break;
    }
  if (!match) {
    co_await clearSelection();
    if (self && reprobe && !regionNodes.isEmpty())
      testRegionInBackground(type, region, regionNodes);
    co_return;
  }
  // The list's node is a new object. Copying these over keeps the values an earlier probe wrote
  // into the selected node, in case the new object is selected.
  match->tlsMode = selected->tlsMode;
  match->dnsProtocol = selected->dnsProtocol;
  match->linkupLimit = selected->linkupLimit;
  match->linkdownLimit = selected->linkdownLimit;
  match->ipv6Enable = selected->ipv6Enable;
  if (match->disabled != selected->disabled && user.signedIn) {
    // The old object gets the flag too, because the probe condition below still reads it: a node
    // that has just been disabled is not probed.
    selected->disabled = match->disabled;
    co_await selectNode(type, region, match);
    if (!self) co_return;
  }
  if (reprobe && !testing && !selected->disabled) {
    // The probe writes its answer into the node itself, so the values from before must be saved
    // now to tell later whether anything changed.
    const Json snapshot = probedParameters(*selected);
    ProbeResult onResult = [self, type, region, regionNodes, snapshot](const NodePtr& probed) {
      if (self) self->onSelectedProbeResult(probed, type, region, regionNodes, snapshot);
    };
    ProbeFailure onFailure = [self, type, region, regionNodes](const QString&) {
      if (self) runGuarded(self->onSelectedProbeFailure(type, region, regionNodes));
    };
    // Not awaited: the refresh ends while the probe may still be running, and the callbacks above
    // do the rest.
    probeSelected(selected, onResult, onFailure);
  }
}

void ConnectionNodeState::onSelectedProbeResult(const NodePtr& probed, const QString& type,
                                                const QString& region,
                                                const QList<NodePtr>& regionNodes,
                                                const Json& snapshot) {
  // The user may have picked another node during the probe; an answer for a different endpoint is
  // dropped.
  if (!selection_ || !selection_->selected || !Node::sameEndpoint(*selection_->selected, *probed))
    return;
  // A reported delay above 0 sends the region to a test if there is another node to choose and the
  // tunnel is down. A delay of 40 with three nodes starts the test; a delay of 0, a missing one or
  // a single node goes on to the comparison below.
  if (probed->serverDelayMs.value_or(0) > 0 && regionNodes.size() > 1 && !testing &&
      !tunnel()->tunnelUp()) {
    testRegionInBackground(type, region, regionNodes);
    return;
  }
  if (probedParameters(*probed) == snapshot) return;
  QPointer<ConnectionNodeState> self(this);
  auto apply = [self, type, region, probed]() -> QCoro::Task<> {
    if (self) co_await self->selectNode(type, region, probed);
  };
  runGuarded(apply);
}

QCoro::Task<> ConnectionNodeState::onSelectedProbeFailure(QString type, QString region,
                                                          QList<NodePtr> regionNodes) {
  QPointer<ConnectionNodeState> self(this);
  // With the tunnel up, a failed probe alone does not cost the user the node: if the backend still
  // answers through the tunnel, the selection stays.
  if (tunnel()->tunnelUp()) {
    const bool reachable = co_await backendReachableInTunnel();
    if (reachable) co_return;
  }
  if (!self) co_return;
  co_await clearSelection();
  // Needs more than one node, since the one that just failed would be the only candidate.
  if (self && regionNodes.size() > 1) testRegionInBackground(type, region, regionNodes);
}

// Reports false when no host is known, when the proxy is in use and the host's mode is "zelt", and
// when the ping throws within or at its limit of 10000 ms. The caller then clears the selection.
QCoro::Task<bool> ConnectionNodeState::backendReachableInTunnel() {
  const QString host = service<HostState>().chosenHost;
  if (!hostResolved() || host.isEmpty()) co_return false;
  const bool proxy = tunnel()->usesProxy();
  if (proxy && apiModeForHost(host) == QLatin1String("zelt")) co_return false;
  try {
    co_await client()->ping(Milliseconds(10000), host, proxy);
    co_return true;
  } catch (const std::exception&) {
    co_return false;
  }
}

QCoro::Task<bool> ConnectionNodeState::probeSelected(NodePtr node, ProbeResult onResult,
                                                     ProbeFailure onFailure) {
  const bool ok = co_await prober(std::move(node), std::move(onResult), std::move(onFailure));
  co_return ok;
}

void ConnectionNodeState::testRegionInBackground(QString type, QString region,
                                                 QList<NodePtr> nodes) {
  if (testing || backgroundTesting) return;
  QObject* root = rootContext ? rootContext() : nullptr;
  if (!root) return;
  // The selection is emptied in memory for the run, while the stored one is left alone. The
  // remembered value goes back only if the test ends with no selection, so a node picked meanwhile
  // is not overwritten.
  const std::optional<NodeSelection> remembered = selection_;
  setSelection(std::nullopt);
  QPointer<ConnectionNodeState> self(this);
  auto run = [self, type, region, nodes, root = QPointer<QObject>(root),
              remembered]() -> QCoro::Task<> {
    if (!self) co_return;
    co_await self->testRegion(type, region, nodes, root, true);
    if (!self) co_return;
    if (!self->selection_) self->setSelection(remembered);
    self->notifyListeners();
  };
  runGuarded(run);
}

QCoro::Task<> ConnectionNodeState::clearSelection() {
  // Callers cannot count on an empty selection afterwards: before a host is resolved this returns
  // at once, which keeps the user's node when the backend has not been reached.
  if (!hostResolved()) co_return;
  try {
    runGuarded(tunnel()->disconnect(true));
    setSelection(std::nullopt);
    runGuarded(secureStoreDelete(kNodeKey));
  } catch (const std::exception&) {
    // Clearing never fails.
  }
  notifyListeners();
}

QCoro::Task<> ConnectionNodeState::clearSelectionAsync() { co_await clearSelection(); }

// ---- registration ----------------------------------------------------------------------------

ConnectionNodeState& connectionNodeState() {
  // Throws if the provider's state is of another class, so callers get a usable reference or an
  // exception, never null.
  auto* state = dynamic_cast<ConnectionNodeState*>(&nodeState());
  if (!state) throw std::logic_error("the node state is not the connection subsystem's");
  return *state;
}

ConnectionNodeState* existingConnectionNodeState() {
  // Asked first so that a mere query does not reach nodeState() while no state exists.
  if (!StateProvider<NodeState>::isCreated()) return nullptr;
  return dynamic_cast<ConnectionNodeState*>(&nodeState());
}

void installNodeState() {
  StateProvider<NodeState>::setFactory([] { return std::make_unique<ConnectionNodeState>(); });
}

}  // namespace app
