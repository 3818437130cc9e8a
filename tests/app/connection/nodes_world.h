/*
 * Puts doubles around a ConnectionNodeState, so that a test can steer what the state meets and
 * read back what it asked for. SetUp registers the tunnel double and the user model; makeState
 * then builds the state and connects it to the tunnel, a new UI double and the world's api. Tests
 * set fields such as failApply or promptAnswer before a call and compare the recorded lists
 * afterwards. A test that needs the backend calls startNodesStack before loading. Each makeState
 * destroys the previous state together with its UI double, so older references to them end there.
 */
#pragma once
// A world for the node tests: the backend world (virtual time, the backend's client, secure
// values in the file store), a tunnel double, and on request the development backend with its
// node servers, the client configured as its client.json says.

#include "../backend/backend_world.h"

#include "app/connection/node_state_service.h"
#include "app/core/models/user_record.h"
#include "app/core/service_locator.h"
#include "app/shell/state_providers.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>

#include <deque>

namespace nodestest {

// The connection service as the node code sees it, recording what it is asked.
class TunnelDouble : public app::NodeTunnel {
 public:
  bool tunnelUp() const override { return up; }
  bool usesProxy() const override { return false; }
  bool reconnecting() const override { return token != 0; }
  quint64 beginReconnect() override {
    calls << QStringLiteral("beginReconnect");
    // Tokens count up from 1, which leaves 0 free to mean that no reconnect is running.
    token = ++lastToken;
    return token;
  }
  void endReconnect(quint64 t) override {
    calls << QStringLiteral("endReconnect");
    // Just the latest token ends the reconnect. After two begins with tokens 1 and 2,
    // endReconnect(1) changes nothing and endReconnect(2) clears it.
    if (t == token) token = 0;
  }
  QCoro::Task<> connect(bool reconnect) override {
    calls << QStringLiteral("connect");
    // The tunnel is up as soon as the call is made, since nothing here suspends. `reconnect` is
    // not recorded.
    up = true;
    co_return;
  }
  QCoro::Task<> disconnect(bool notify) override {
    calls << QStringLiteral("disconnect");
    up = false;
    co_return;
  }
  QCoro::Task<> applyNode(std::optional<app::Node> node) override {
    calls << QStringLiteral("applyNode");
    // The call is recorded before the throw, so failed attempts count as well. Inside a coroutine
    // the exception travels in the task and reaches whoever awaits it.
    if (failApply) throw app::AppError(QStringLiteral("apply failed"));
    co_return;
  }
  QCoro::Task<> refreshIsp(std::optional<app::Milliseconds>) override {
    calls << QStringLiteral("refreshIsp");
    if (failIsp) throw app::AppError(QStringLiteral("no isp"));
    co_return;
  }
  // Leaves no entry in `calls`, so tests that compare the complete list need not expect it.
  QCoro::Task<> lookupPublicIp(std::optional<app::Milliseconds>) override { co_return; }
  QString publicIp() const override { return ip; }
  QString isp() const override { return ispName; }
  QString ispKeyword() const override { return keyword; }
  void notifyListeners() override { calls << QStringLiteral("notify"); }

  int count(const QString& call) const { return static_cast<int>(calls.count(call)); }

  bool up = false, failApply = false, failIsp = false;
  quint64 token = 0, lastToken = 0;
  QString ip, ispName, keyword;
  QStringList calls;
};

// A user model with a record of a given access type and roles.
class TestUser : public app::UserModel {
 public:
  // Points into `record`, so the pointer is valid until a test resets the record.
  const app::UserRecord* currentUser() const override { return record ? &*record : nullptr; }
  // signedIn starts as true, but without a record nobody is signed in.
  bool isSignedIn() const override { return record.has_value() && signedIn; }
  bool hasRole(const QString& role) const override { return record && record->hasRole(role); }
  QString userType() const override { return record ? record->type : QStringLiteral("anonymous"); }
  QCoro::Task<app::UserRecord> refreshStatus(app::StatusRefreshOptions options) override {
    // Recorded as the optional word "used " followed by the node text, so a used node "a|vip"
    // gives "used a|vip". An absent node gives an empty text.
    refreshes << (options.used ? QStringLiteral("used ") : QString()) +
                     options.node.value_or(QString());
    co_return record.value_or(app::UserRecord());
  }
  QStringList refreshes;

  std::optional<app::UserRecord> record;
  bool signedIn = true;
};

// The region test's dialogs, recorded; the progress dialog completes when the test says.
class UiDouble : public app::RegionTestUi {
 public:
  struct Progress : app::RegionTestUi::Progress {
    explicit Progress(UiDouble* ui) : ui(ui) {}
    // Stays open until close() or cancel() sets the event, and skips the wait if it was closed
    // before being shown. A cancel gives true and a plain close an empty QVariant, which is how
    // the caller tells them apart.
    QCoro::Task<QVariant> show(QPointer<QObject>, QString label, QString cancel) override {
      ui->progressLabels << label << cancel;
      if (!closed) co_await event.wait();
      co_return cancelled ? QVariant(true) : QVariant();
    }
    void close() override {
      closed = true;
      ++ui->progressClosed;
      event.set();
    }
    void cancel() {
      cancelled = true;
      event.set();
    }
    // Not owned: the UiDouble has to outlive its progress objects.
    UiDouble* ui;
    app::AsyncEvent event;
    bool closed = false, cancelled = false;
  };
  std::unique_ptr<app::RegionTestUi::Progress> makeProgress() override {
    auto p = std::make_unique<Progress>(this);
    // The caller owns the dialog. This pointer lets a test cancel the latest one and is good for
    // as long as the caller keeps it.
    progress = p.get();
    return p;
  }
  QCoro::Task<QVariant> planPrompt(QPointer<QObject>, bool vip, QString accessType) override {
    // Records the plan asked for and then the user's access type, such as "vip:regular", and
    // answers at once with promptAnswer.
    prompts << (vip ? QStringLiteral("vip:") : QStringLiteral("regular:")) + accessType;
    co_return promptAnswer;
  }
  void openRoute(QPointer<QObject>, QString route, QVariantMap arguments) override {
    // The "type" argument is appended after a blank: the route "store" with type vip is recorded
    // as "store vip", without arguments as "store".
    routes << route +
                  (arguments.isEmpty()
                       ? QString()
                       : QStringLiteral(" ") + arguments.value(QStringLiteral("type")).toString());
  }
  void popRoute(QPointer<QObject>) override { ++pops; }
  void showNoServer(QPointer<QObject>) override { ++noServer; }
  void refreshTray() override { ++trayRefreshes; }

  Progress* progress = nullptr;
  QStringList progressLabels, prompts, routes;
  QVariant promptAnswer;
  int progressClosed = 0, pops = 0, noServer = 0, trayRefreshes = 0;
};

class NodesWorld : public backendtest::BackendWorld {
 protected:
  void SetUp() override {
    BackendWorld::SetUp();
    tunnel = std::make_shared<TunnelDouble>();
    app::ServiceLocator::instance().registerSingleton<app::NodeTunnel>(tunnel);
    auto made = std::make_unique<TestUser>();
    user = made.get();
    // A unique_ptr in the lambda would make it impossible to copy, so a shared holder carries it.
    // The factory can hand out the model once; after that the holder is empty.
    auto holder = std::make_shared<std::unique_ptr<TestUser>>(std::move(made));
    app::StateProvider<app::UserModel>::setFactory([holder] { return std::move(*holder); });
    // Asks for the model now, so that the one `user` points to is the one in use before the test
    // body starts.
    app::userModel();
  }
  void TearDown() override {
    // The state goes before the world, because it holds the world's api and was built on its
    // services. uiDouble is dangling from here on.
    state.reset();
    BackendWorld::TearDown();
  }

  // Starts the development backend (with node servers when `hives`) and points the client at it.
  void startNodesStack(bool hives, const QString& mode = QStringLiteral("3")) {
    stack = std::make_unique<devstack::BackendStack>();
    devstack::StackOptions options;
    options.apiMode = mode;
    if (hives) {
      // Inside the fixture's temporary directory, so the node files go away with the fixture.
      options.connection.nodeDir = dir.filePath(QStringLiteral("nodes"));
      options.connection.hiveProgram =
          testsupport::outputDir() + QStringLiteral("/bin/plenvik-hive");
    }
    QString error;
    // ASSERT can be used here because the function returns void.
    ASSERT_TRUE(stack->start(options, &error)) << error.toStdString();
    const Json client = stack->clientConfig();
    auto& settings = platform::Settings::instance();
    // Each key of the "backend" object becomes a setting with the prefix "backend.", so the client
    // reads the values of this very stack.
    for (auto it = client["backend"].begin(); it != client["backend"].end(); ++it)
      settings.set(QStringLiteral("backend.") + QString::fromStdString(it.key()), it.value());
    settings.set(QStringLiteral("app.aes_key"), client["app"]["aes_key"]);
    app::installTrustedRoot();
    // 3600 * 1000 ms puts the stamp one hour before the present time of the test clock.
    stampStack(app::clock().nowMs() - 3600 * 1000);
    useHost(hub(0));
  }

  // A fresh node state over the tunnel double (its restore runs at creation).
  app::ConnectionNodeState& makeState(bool withContext = false) {
    // The new state is built first, and the assignment then destroys the old one.
    state = std::make_unique<app::ConnectionNodeState>();
    state->api = api;
    // The closure holds its own shared_ptr, so the double lives at least as long as the state can
    // ask for it.
    state->tunnel = [t = tunnel] { return std::shared_ptr<app::NodeTunnel>(t); };
    auto ui = std::make_unique<UiDouble>();
    uiDouble = ui.get();
    state->ui = std::move(ui);
    // Gives null unless the test wants a context; the object itself belongs to the fixture.
    state->rootContext = [this, withContext]() -> QObject* {
      return withContext ? &rootObject : nullptr;
    };
    // Returns 0 whatever it is given, so the choice among candidates is the same on each run.
    state->pick = [](int) { return 0; };
    return *state;
  }

  // A VIP user signed in with a resolved host, and a node state whose probes `prober` answers.
  app::ConnectionNodeState& makeSignedInState(decltype(app::ConnectionNodeState::prober) prober) {
    app::service<app::HostState>().domainsResolved = true;
    app::UserRecord record;
    record.token = QStringLiteral("t");
    record.type = QStringLiteral("vip");
    user->record = record;
    auto& s = makeState(true);
    // Replaces the prober before any test of a region starts, so no real probe is sent.
    s.prober = std::move(prober);
    return s;
  }

  // A control request to the development backend.
  Json control(const QByteArray& method, const QString& path, const Json& body = Json::object()) {
    QNetworkRequest request(QUrl(stack->controlUrl() + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QNetworkReply* reply =
        nam.sendCustomRequest(request, method, QByteArray::fromStdString(body.dump()));
    // Runs the event loop for up to 10 s of waiting, which makes the request look synchronous to
    // the test.
    EXPECT_TRUE(testsupport::waitFor([reply] { return reply->isFinished(); }, 10000));
    const QByteArray answer = reply->readAll();
    reply->deleteLater();
    return app::parseJson(answer);
  }

  // The listed nodes of the stack (public list).
  Json listed() {
    const Json all = control("GET", QStringLiteral("/control/connection"));
    return all;
  }

  static app::NodePtr nodeOf(const Json& json) {
    return std::make_shared<app::Node>(app::Node::fromJson(json));
  }

  QTemporaryDir dir;
  QObject rootObject;
  QNetworkAccessManager nam;
  std::shared_ptr<TunnelDouble> tunnel;
  // Owned by the user model's provider; tests change the record through it.
  TestUser* user = nullptr;
  // Owned by `state` and replaced with each makeState.
  UiDouble* uiDouble = nullptr;
  std::unique_ptr<app::ConnectionNodeState> state;
};

}  // namespace nodestest
