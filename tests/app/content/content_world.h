#pragma once
// A world for the content tests: the backend world (virtual time, fresh registries, recorded
// analytics, the development backend in this process on request), the shell's views and the
// content folder registered, a root context (so that pictures are prefetched and pop-ups
// shown), recorded URL openings, an image cache of the test's own, and a QML harness that fails
// on any warning.

#include "app/account_centre/user_model.h"
#include "app/content/ads/ad_catalog.h"
#include "app/content/ads/ad_slot.h"
#include "app/content/content.h"
#include "app/content/tours/feature_tour.h"
#include "app/content/web/image_cache.h"
#include "app/content/web/web_contents.h"
#include "app/core/locale_model.h"
#include "app/shell/menus.h"
#include "app/shell/overlay.h"
#include "app/shell/router.h"
#include "app/shell/shell.h"
#include "app/shell/shell_services.h"
#include "app/shell/state_providers.h"
#include "app/shell/theme.h"
#include "recorded_urls.h"

#include "../backend/backend_world.h"

#include "qml_harness.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace contenttest {

using backendtest::q;

class Context : public QObject {};

class ContentWorld : public backendtest::BackendWorld {
 protected:
  void SetUp() override {
    BackendWorld::SetUp();
    app::registerShell(app::ServiceLocator::instance());
    platform::Settings::instance().set(QStringLiteral("content.image_cache_dir"),
                                       app::toStd(imageDir.filePath(QStringLiteral("images"))));
    app::registerContent(app::ServiceLocator::instance());
    testsupport::recordDesktopUrls(opened);
    app::service<app::AppRouter>().setRootContext(&root);
    app::service<app::AppRouter>().completeInit();  // navigations go where they are sent
  }
  void TearDown() override {
    harness.reset();
    app::OverlayLayer::instance().clear();
    app::VirtualClock::drainEvents();
    app::service<app::AppRouter>().setRootContext(nullptr);
    BackendWorld::TearDown();
  }

  // The development backend, its first hub chosen as the API host.
  void startContentStack(const QString& mode = QStringLiteral("3"), Json overlay = Json::object()) {
    startStack(mode, std::move(overlay));
    useHost(hub(0));
  }
  devstack::WebContentsArea& contents() { return stack->state().webContents; }

  // Signs "demo" in on the backend and makes it the current user (uid "42"), started on
  // `init`; the account centre must be registered. Waits for the in-app message load the
  // change of user starts. The login token.
  QString signInDemo(const QDateTime& init = QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC)) {
    app::RequestOptions options;
    options.params = Json{{"name", "demo"},       {"password", "plenvik-demo"},
                          {"type", "username"},   {"device_model", "PC"},
                          {"device_name", "box"}, {"device_os_version", "Debian 12"}};
    const app::ApiResult result =
        await(api->request(QStringLiteral("/api/v3/user/signin"), options));
    EXPECT_EQ(result.data().value("status", std::string()), "ok") << result.value().dump();
    app::UserRecord record;
    record.token = app::toQString(result.data()["token"].value("token", Json("")));
    record.uid = QStringLiteral("42");
    record.name = QStringLiteral("demo");
    record.init = init.toLocalTime();
    app::appUserModel().setUser(record);
    EXPECT_TRUE(waitUntil([&] { return !api->isInFlight(QStringLiteral("in_app_message")); }));
    return record.token;
  }

  app::AdCatalog& ads() { return app::adCatalog(); }
  app::FeatureTour& tours() { return app::featureTour(); }
  app::NetworkImageCache& images() { return app::networkImageCache(); }

  // Sets remote keys as an applied configuration would have them.
  void remote(std::initializer_list<std::pair<const char*, const char*>> keys) {
    for (const auto& [k, v] : keys) app::service<app::RemoteConfig>().keyMap.insert(k, v);
  }

  // Requests of the stack to a path since a sequence number.
  int requestsTo(const QString& path, qint64 since = 0) const {
    int n = 0;
    for (const Json& r : requests(since))
      if (q(r.value("path", Json(""))) == path) ++n;
    return n;
  }

  // Loads a view in a fresh harness (a window of the application's size unless told).
  QQuickItem* load(const QString& url, const QVariantMap& properties = {},
                   QSize size = QSize(420, 720)) {
    harness = std::make_unique<testsupport::QmlHarness>(size);
    harness->engine().addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQuickItem* item = harness->load(QUrl(url), properties);
    EXPECT_NE(item, nullptr) << harness->warningText().toStdString();
    return item;
  }
  // A view of the root overlay as AppRoot has it, over a page-coloured background.
  void showOverlayHost() {
    const QString path = imageDir.filePath(QStringLiteral("OverlayHost.qml"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        "import QtQuick\nimport Plenvik.Shell\n"
        "Rectangle { color: Theme.backgroundColour\n"
        "  Text { x: 20; y: 40; text: \"The page below\"; color: Theme.pageTextColour; "
        "font.pixelSize: 28 }\n"
        "  Repeater { model: Overlay\n"
        "    delegate: Loader { id: v; required property OverlayEntry entry; anchors.fill: parent;"
        " focus: true\n"
        "      Component.onCompleted: { const p = Object.assign({}, v.entry.properties);"
        " p.overlayEntry = v.entry; v.setSource(v.entry.source, p) } } } }\n");
    file.close();
    ASSERT_NE(load(QUrl::fromLocalFile(path).toString()), nullptr);
  }
  // An item of that name anywhere in the view tree (the visual tree: Loaders' and Repeaters'
  // items included).
  QQuickItem* find(const QString& objectName) const {
    if (!harness || !harness->root()) return nullptr;
    std::function<QQuickItem*(QQuickItem*)> below = [&](QQuickItem* item) -> QQuickItem* {
      if (item->objectName() == objectName) return item;
      for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = below(child)) return found;
      return nullptr;
    };
    return below(harness->root());
  }
  // Lets queued work and due timers run, then renders a frame.
  void settle(app::Milliseconds by = app::Milliseconds(0)) {
    clock->advance(by);
    app::VirtualClock::drainEvents();
  }
  // Waits (real time, for the loopback network) for the condition while virtual time stands.
  bool waitUntil(const std::function<bool()>& condition, int realMs = 10000) {
    return testsupport::waitFor(
        [&] {
          app::VirtualClock::drainEvents();
          return condition();
        },
        realMs);
  }

  QTemporaryDir imageDir;
  Context root;
  QStringList opened;
  std::unique_ptr<testsupport::QmlHarness> harness;
};

}  // namespace contenttest
