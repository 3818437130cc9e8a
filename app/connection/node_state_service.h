#pragma once
// `ConnectionNodeState`: the app-wide NodeState of the connection subsystem. It loads the node
// list, the region names and the region weights from the backend (with their stored copies as
// fallbacks), keeps the catalogue grouped by type and region, keeps the selection (stored under
// the secure key "node") in step with a new list, re-probes the selected node and runs the
// region test that picks a node automatically.
//
// The connection service reaches it through `connectionNodeState()`: its `loadNodes` delegates
// to `ConnectionNodeState::loadNodes`, and `applyNode` reads the selection through
// `selectedNode()`.

#include "node_catalogue.h"
#include "node_probe.h"
#include "node_tunnel.h"

#include "app/shell/state_providers.h"

#include <QPointer>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace app {

class BackendApiClient;
class RegionTestRun;

// The chosen node: {"type", "region", "selected", and "maskedName" when masking names it}.
struct NodeSelection {
  QString type, region;
  NodePtr selected;  // none when the stored "selected" was no node
  std::optional<QString> maskedName;
  Json extra = Json::object();  // other stored keys, kept as they were

  Json toJson() const;
  QVariantMap toVariant() const;
};

struct LoadNodesOptions {
  bool reprobe = false;
  bool force = false;
  std::optional<Milliseconds> timeout;
};

struct LoadRegionsOptions {
  std::optional<Json> collected;
  std::optional<QString> language;
  bool force = false;
  std::optional<Milliseconds> timeout;
};

// The dialogs of the region test. The default shows the shell's dialogs; tests give a double.
class RegionTestUi {
 public:
  virtual ~RegionTestUi() = default;
  // One progress dialog per run: show() completes with true when the user cancels, without
  // true once close() closed it; close() before show() keeps it from showing.
  class Progress {
   public:
    virtual ~Progress() = default;
    virtual QCoro::Task<QVariant> show(QPointer<QObject> context, QString label,
                                       QString cancel) = 0;
    virtual void close() = 0;
  };
  virtual std::unique_ptr<Progress> makeProgress() = 0;
  // The regular-location prompt (`vip` false) or the vip-location prompt: true for the main
  // button (the store), "share" for "share_and_earn", none when dismissed.
  virtual QCoro::Task<QVariant> planPrompt(QPointer<QObject> context, bool vip,
                                           QString accessType) = 0;
  virtual void openRoute(QPointer<QObject> context, QString route, QVariantMap arguments) = 0;
  // Pops the current route of the context's navigator (the user leaves the region list).
  virtual void popRoute(QPointer<QObject> context) = 0;
  virtual void showNoServer(QPointer<QObject> context) = 0;
  virtual void refreshTray() = 0;
};
std::unique_ptr<RegionTestUi> makeShellRegionTestUi();

// After a plan prompt: true opens "store", "share" opens "share" (with the arguments); any
// other result nothing.
void openPlanUpgradeTarget(RegionTestUi& ui, QPointer<QObject> context, const QVariant& result,
                           const QVariantMap& routeArguments = {});

class ConnectionNodeState : public NodeState {
  Q_OBJECT
 public:
  ConnectionNodeState();
  ~ConnectionNodeState() override;

  QVariantMap selection() const override;

  // Catalogue. The start-up's load: `hasPlanTime` asks for the re-probe of the selection.
  QCoro::Task<> loadNodes(LoadOptions options) override;
  QCoro::Task<> clearSelectionAsync() override;
  QCoro::Task<> loadNodes(LoadNodesOptions options);
  QCoro::Task<Json> fetchNodeList(std::optional<Milliseconds> timeout, QString token,
                                  QString userType);
  // The same with the text the list is stored as.
  QCoro::Task<NodeListAnswer> fetchNodeListAnswer(std::optional<Milliseconds> timeout,
                                                  QString token, QString userType);
  QCoro::Task<> loadRegions(LoadRegionsOptions options = {});
  QCoro::Task<QHash<QString, QString>> fetchRegionNames(QString language,
                                                        std::optional<Milliseconds> timeout);
  QCoro::Task<> loadRegionWeights();
  QCoro::Task<Json> fetchRegionRecords();
  int compareRegions(const QString& a, const QString& b) const {
    return app::compareRegions(regionWeights, a, b);
  }
  CountryRegions regionsByCountry(const QString& type, bool includeDisabled = false) const {
    return app::regionsByCountry(catalogue, regionWeights, type, includeDisabled);
  }
  void refreshMaskedNames();
  void buildMaskedNames();
  void syncSelectionMaskedName();
  void saveSelection();
  QString flagAssetPath(const QString& region, bool forceAlias = false) const {
    return app::flagAssetPath(region, missingFlags, forceAlias);
  }

  // Selection.
  void setSelection(std::optional<NodeSelection> selection);
  QCoro::Task<bool> selectNode(QString type, QString region, NodePtr node);
  QCoro::Task<> restoreSelection();
  QCoro::Task<> refreshSelection(bool reprobe, bool clearIfMissing = true);
  void testRegionInBackground(QString type, QString region, QList<NodePtr> nodes);
  QCoro::Task<bool> probeSelected(NodePtr node, ProbeResult onResult, ProbeFailure onFailure);
  QCoro::Task<bool> backendReachableInTunnel();
  // Disconnects, drops the selection and deletes the stored one; only once a backend host is
  // chosen.
  QCoro::Task<> clearSelection();
  const std::optional<NodeSelection>& currentSelection() const { return selection_; }
  // The selected node, none without one.
  std::optional<Node> selectedNode() const;

  // Region test: probes the region's nodes at once and selects the best one.
  QCoro::Task<> testRegion(QString type, QString region, QList<NodePtr> nodes,
                           QPointer<QObject> context, bool background = false);

  void notifyListeners() { Q_EMIT changed(); }

  // The state (public: the screens read it, and the tests).
  NodeCatalogue catalogue;
  Json nodeList = Json::array();
  QHash<QString, QHash<QString, QString>> regionNames;  // language -> region key -> name
  RegionWeights regionWeights;
  MaskedNames maskedNames;
  QSet<QString> missingFlags;
  QString fallbackFlagAsset;
  bool testing = false;
  bool backgroundTesting = false;
  bool weightsLoaded = false;

  // What the state uses; tests replace them. The backend client is the registered one unless set.
  std::shared_ptr<BackendApiClient> api;
  std::function<std::shared_ptr<NodeTunnel>()> tunnel = [] { return nodeTunnel(); };
  std::function<QCoro::Task<bool>(NodePtr, ProbeResult, ProbeFailure)> prober;
  std::unique_ptr<RegionTestUi> ui;
  // The root navigator's context (the user is read through it); none: no user.
  std::function<QObject*()> rootContext;
  // The region test's random pick: an index below `size`.
  std::function<int(int size)> pick;

 private:
  friend class RegionTestRun;
  void onSelectedProbeResult(const NodePtr& probed, const QString& type, const QString& region,
                             const QList<NodePtr>& regionNodes, const Json& snapshot);
  QCoro::Task<> onSelectedProbeFailure(QString type, QString region, QList<NodePtr> regionNodes);
  struct UserFacts {
    bool present = false;
    QString token, userType;
    bool admin = false, signedIn = false;
  };
  UserFacts userFacts() const;
  BackendApiClient* client();

  std::optional<NodeSelection> selection_;
  // The map of stored region names that the loads of every language fill in.
  std::shared_ptr<Json> sharedCollected_;
};

// The process's node state (made by the state provider's factory).
ConnectionNodeState& connectionNodeState();
// The same once it exists and is this class (the declared class may stand in); else none.
ConnectionNodeState* existingConnectionNodeState();
// Sets the factory of StateProvider<NodeState>; part of installNodeWiring().
void installNodeState();

}  // namespace app
