// The posters and the pictures that pass on a link: the attribute names per poster type and the
// colour values, the canvas with every fallback, PNGs at pixel ratio 1 whose QR codes zbarimg
// reads, saves into Downloads (file names, replaced files, no Downloads, a screen gone), the
// refer page and the backup-domain view, in every theme.

#include "app/account_centre/user_model.h"
#include "app/backend/translations.h"
#include "app/content/posters/poster_actions.h"
#include "app/content/posters/poster_canvas.h"
#include "app/content/posters/poster_files.h"
#include "app/content/posters/poster_pages.h"
#include "app/shell/snack_bar.h"

#include "content_world.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>

namespace {

using contenttest::ContentWorld;
using contenttest::Context;

// zbarimg's reading of a PNG file: the decoded texts, one per line.
QString zbarRead(const QString& path) {
  // "--raw" leaves out the symbol type in front of each text and "-q" the summary, so the output
  // is just the decoded texts. A picture without a readable code gives an empty string.
  QProcess zbar;
  zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), path});
  // When the program is missing or takes longer than 20 seconds, the result is a text that equals
  // no link, so the failing comparison names its cause.
  if (!zbar.waitForFinished(20000)) return QStringLiteral("<zbarimg did not run>");
  return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

// Gives each test a home, a configuration folder and a temporary folder of its own under imageDir,
// with helpers that build a canvas from QML and put its PNG on disk. The mail, share and gift
// tests further down build upon this fixture.
class PosterTest : public ContentWorld {
 protected:
  void SetUp() override {
    ContentWorld::SetUp();
    // The expected texts are English, so language and table are fixed here and not left to the
    // machine's settings.
    app::service<app::LocaleModel>().setLanguage(QStringLiteral("en"));
    app::service<app::LocaleModel>().loadShippedTable(QStringLiteral("en"));
    // Downloads under a home of the test's own.
    home = imageDir.filePath(QStringLiteral("home"));
    QDir().mkpath(home);
    oldHome = qgetenv("HOME");
    oldConfig = qgetenv("XDG_CONFIG_HOME");
    // QStandardPaths on Linux looks for the Downloads folder in user-dirs.dirs under
    // XDG_CONFIG_HOME and otherwise uses Downloads in the home. Both variables are moved, or a
    // setting of the real user could send the saved files into that user's own folder.
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toUtf8());
    // The temporary folder of the test's own, so that no share file can hide among others.
    oldTmp = qgetenv("TMPDIR");
    tmp = imageDir.filePath(QStringLiteral("tmp"));
    QDir().mkpath(tmp);
    qputenv("TMPDIR", tmp.toUtf8());
    app::AppRouter& router = app::service<app::AppRouter>();
    // Sharing a picture and a mail that went out both open a dialog on the root navigator, so the
    // router has to be running.
    router.start();
    router.completeInit();
  }
  // The environment and the snack bar belong to the whole process. The former values are written
  // back so that code running afterwards does not look into this test's folders.
  void TearDown() override {
    qputenv("HOME", oldHome);
    qputenv("XDG_CONFIG_HOME", oldConfig);
    qputenv("TMPDIR", oldTmp);
    app::service<app::SnackBar>().hide();
    ContentWorld::TearDown();
  }
  // Put together by hand and not asked from QStandardPaths, so the tests also check where the
  // saving code puts its files.
  QString downloads() const { return home + QStringLiteral("/Downloads"); }

  // A poster of the given properties over the page background, 380 pixels wide.
  app::PosterCanvas* poster(const QString& properties) {
    // One host file is rewritten by each call. `properties` goes into the QML as it stands, so it
    // needs QML syntax: quoted texts, with semicolons between the properties.
    const QString path = imageDir.filePath(QStringLiteral("PosterHost.qml"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(("import QtQuick\nimport Plenvik.Shell\nimport Plenvik.Content\n"
                "Rectangle { color: Theme.backgroundColour\n"
                "  PosterCanvas { objectName: \"poster\"; x: 20; y: 20; width: 380; "
                "height: implicitHeight\n    " +
                properties + " } }\n")
                   .toUtf8());
    file.close();
    if (!load(QUrl::fromLocalFile(path).toString())) return nullptr;
    auto* canvas = qobject_cast<app::PosterCanvas*>(find(QStringLiteral("poster")));
    // A background from the network arrives later. Waiting until no picture is pending means a
    // test sees either that picture or the fallback, not the moment between. Without a canvas the
    // wait fails and null is returned.
    EXPECT_TRUE(waitUntil([&] { return canvas && canvas->pendingImages() == 0; }));
    settle();
    return canvas;
  }
  QString writePng(const QByteArray& bytes, const QString& name) {
    // The QFile closes as it leaves the scope, so the bytes are complete on disk when zbarimg
    // opens the returned path.
    const QString path = imageDir.filePath(name);
    QFile out(path);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
    return path;
  }

  // Hidden entries are listed too, so a leftover file whose name starts with a dot cannot go
  // unnoticed.
  QStringList tmpEntries() const {
    return QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  }

  QString home, tmp;
  // The values found by SetUp(), given back in TearDown().
  QByteArray oldHome, oldConfig, oldTmp;
};

TEST_F(PosterTest, AttributeNamesAndValuesPerPosterType) {
  // The search runs from the special to the general. A store credit is asked for as "gift" first,
  // then under its own name, then without a type. The share poster has no second name and so gives
  // two keys.
  EXPECT_EQ(app::posterTextKeys("store_credit", "bg_url"),
            QStringList({"gift_poster_bg_url", "store_credit_poster_bg_url", "poster_bg_url"}));
  EXPECT_EQ(app::posterTextKeys("share", "bg_url"),
            QStringList({"share_poster_bg_url", "poster_bg_url"}));

  remote({{"gift_poster_bg_url", "https://a.test/gift.png"},
          {"store_credit_poster_bg_url", "https://a.test/credit.png"},
          {"poster_logo_url", "https://a.test/logo.png"},
          {"share_poster_logo_url", ""}});
  // For "share" and "bg_url" the keys are "share_poster_bg_url" and "poster_bg_url". Neither is
  // set, so the result is nullopt; the gift and store-credit values must not leak into it.
  struct Case {
    const char *type, *name;
    std::optional<QString> expected;
  } cases[] = {
      {"store_credit", "bg_url", QStringLiteral("https://a.test/gift.png")},  // gift_ first
      {"share", "bg_url", std::nullopt},
      {"store_credit", "logo_url", QStringLiteral("https://a.test/logo.png")},
      {"share", "logo_url", QString()},  // an empty value is found and ends the search
  };
  for (const Case& c : cases)
    EXPECT_EQ(app::posterConfigValue(c.type, c.name), c.expected) << c.type << " " << c.name;

  // A colour is an ARGB word in hex or decimal. 4278255360 is 0xFF00FF00, and -16711936 is the
  // same 32 bits read as a signed number. Text after the digits, as in "12ab", makes the value
  // invalid; the digits before it are not used.
  struct Colour {
    const char* text;
    std::optional<QRgb> expected;
  } colours[] = {
      {"0xFF00FF00", 0xFF00FF00}, {"4278255360", 0xFF00FF00},  {"-16711936", 0xFF00FF00},
      {"0x80ff0000", 0x80FF0000}, {"0x1FF00FF00", 0xFF00FF00},  // the low 32 bits
      {"green", std::nullopt},    {"", std::nullopt},          {"0x", std::nullopt},
      {"12ab", std::nullopt},
  };
  for (const Colour& c : colours) EXPECT_EQ(app::parsePosterColor(c.text), c.expected) << c.text;

  remote({{"share_poster_text_color", "0xFF00FF00"}, {"poster_text_shadow_color", "oops"}});
  // Three ways to a colour: a readable value is taken, the unreadable "oops" gives the caller's
  // default, and so does a key that is not set.
  EXPECT_EQ(app::posterColor("share", "text_color", Qt::white), QColor(0, 255, 0));
  EXPECT_EQ(app::posterColor("share", "text_shadow_color", Qt::black), QColor(Qt::black));
  EXPECT_EQ(app::posterColor("share", "subtitle_color", Qt::red), QColor(Qt::red));
}

TEST_F(PosterTest, ThePosterLaysOutEveryPartAndItsFallbacks) {
  auto* canvas = poster(QStringLiteral("type: \"share\""));
  ASSERT_NE(canvas, nullptr);
  // Nothing given: the empty message block, the gaps for the code box and the QR row.
  auto bare = canvas->layoutFor(380);
  // Parts without content still take up a fixed height, so the poster keeps its shape when texts
  // are missing.
  EXPECT_EQ(bare.messageBlock, 120);
  EXPECT_EQ(bare.codeBlock, 80);
  EXPECT_EQ(bare.qrBlock, 92);
  // The sum is 424. The three blocks checked above are among its terms, so a change in one of them
  // has to show in the total.
  EXPECT_EQ(bare.total, 24 + 60 + 24 + 120 + 80 + 92 + 24);
  EXPECT_EQ(canvas->backgroundSource(), "asset");
  // The host QML binds the height to implicitHeight, so the item on screen follows the computed
  // layout.
  EXPECT_EQ(int(canvas->height()), int(bare.total));

  canvas->setCode(QStringLiteral("100001"));
  canvas->setQrLink(QStringLiteral("https://plenvik.test/r?u=100001"));
  const auto full = canvas->layoutFor(380);
  // A code needs more than the gap of 80, while the QR row keeps its 92 with or without a link.
  // Adding a link therefore does not change the poster's height.
  EXPECT_GT(full.codeBlock, 80);
  EXPECT_EQ(full.qrBlock, 92);  // 20 above a 72-pixel row
  // The QR label: the alternative first only when asked for, else the plain one.
  EXPECT_EQ(canvas->qrLabel(), "Scan the code to join me");
  canvas->setQrAlternative(true);
  EXPECT_EQ(canvas->qrLabel(), "Scan the code to get the app");
  canvas->setType(QStringLiteral("store_credit"));  // no alternative text for it: the plain one
  EXPECT_EQ(canvas->qrLabel(), "Scan the code to redeem it");

  // A link too long for a 72-pixel code shows as text.
  canvas->setQrLink(QStringLiteral("https://plenvik.test/") + QString(400, QLatin1Char('x')));
  // The link has 421 characters, 21 of address and 400 of padding. The flag is read after a render
  // in both cases, and the short link afterwards must bring the code back.
  canvas->renderPng();
  EXPECT_FALSE(canvas->qrDrawn());
  canvas->setQrLink(QStringLiteral("https://plenvik.test/r?u=100001"));
  canvas->renderPng();
  EXPECT_TRUE(canvas->qrDrawn());
}

TEST_F(PosterTest, NetworkBackgroundsAndTheirFailure) {
  startContentStack();
  // The stack then serves a picture of this size under "/proxy/web-content/", where the address on
  // the next line points.
  contents().pictures["p/bg.png"] = Json{{"width", 190}, {"height", 280}};
  const QString good = hub(0) + QStringLiteral("/proxy/web-content/p/bg.png");
  // A null value means the stack's own picture. Its address is known once the stack runs, so it
  // cannot be written into the table as a literal.
  struct Case {
    const char *key, *value, *source;
  } cases[] = {
      {"share_poster_bg_url", nullptr, "network"},
      {"share_poster_bg_url", "http://127.0.0.1:9/none.png", "asset"},  // the download fails
      {"share_poster_bg_url", "", "asset"},                             // configured empty
      {"share_poster_bg_url", "file:///etc/passwd", "asset"},           // never fetched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "stack picture");
    // The configuration is emptied and set before the canvas is built, so each case starts with
    // its one key alone.
    app::service<app::RemoteConfig>().keyMap.clear();
    remote({{c.key, c.value ? c.value : good.toUtf8().constData()}});
    auto* canvas = poster(QStringLiteral("type: \"share\"; message: \"Hello\""));
    ASSERT_NE(canvas, nullptr);
    EXPECT_EQ(canvas->backgroundSource(), c.source);
    // Whatever became of the background, the poster must still come out as a picture.
    EXPECT_FALSE(canvas->renderImage().isNull());
  }
}

TEST_F(PosterTest, TheFirstTranslationLoadPrecachesThePosterBackgrounds) {
  startContentStack();
  contents().pictures["p/share.png"] = Json{{"width", 190}, {"height", 280}};
  contents().pictures["p/gift.png"] = Json{{"width", 190}, {"height", 280}};
  const QString share = hub(0) + QStringLiteral("/proxy/web-content/p/share.png");
  const QString gift = hub(0) + QStringLiteral("/proxy/web-content/p/gift.png");
  // Two keys hold addresses and the plain one is set but empty. The empty key is there to show
  // that a configured key alone does not start a download.
  remote({{"share_poster_bg_url", share.toUtf8().constData()},
          {"gift_poster_bg_url", gift.toUtf8().constData()},
          {"poster_bg_url", ""}});
  awaitDone(app::refreshTranslations(QStringLiteral("en"), std::nullopt));
  // The pictures can still be on their way when the translation task ends, so the test waits until
  // the cache holds both.
  ASSERT_TRUE(waitUntil([&] { return images().contains(share) && images().contains(gift); }));
  EXPECT_EQ(images().downloadsStarted(), 2) << "the two set keys, not the empty one";
  // A poster then paints its network background at once, without a download of its own.
  auto* canvas = poster(QStringLiteral("type: \"share\"; message: \"Hello\""));
  ASSERT_NE(canvas, nullptr);
  EXPECT_EQ(canvas->backgroundSource(), "network");
  EXPECT_EQ(images().downloadsStarted(), 2);
}

TEST_F(PosterTest, APngAtPixelRatioOneWhoseCodeZbarReads) {
  const QString link = QStringLiteral("https://plenvik.test/r?u=100001");
  auto* canvas = poster(QStringLiteral("type: \"share\"; message: \"Join me\"; signature: "
                                       "\"Ann\"; code: \"100001\"; qrLink: \"%1\"")
                            .arg(link));
  ASSERT_NE(canvas, nullptr);
  const QByteArray bytes = canvas->renderPng();
  ASSERT_FALSE(bytes.isEmpty());
  const QImage image = QImage::fromData(bytes, "png");
  // The size is the item's own in logical pixels. With a screen ratio of 2 applied, the picture
  // would be 760 wide.
  EXPECT_EQ(image.size(), QSize(380, int(canvas->height())));
  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);  // the rounded corner is transparent
  EXPECT_EQ(canvas->renderPng(), bytes);         // the same inputs, the same bytes
  // The file on disk is decoded by a separate program, so the check does not lean on the
  // application's own QR code.
  EXPECT_EQ(zbarRead(writePng(bytes, QStringLiteral("poster.png"))), link);
}

TEST_F(PosterTest, SavesIntoDownloadsUnderCleanNames) {
  // Each character that is not allowed becomes one underscore. "../../etc/x" has six of them
  // before "etc" and one after it, so no path separator is left in the name. An empty code is
  // replaced by "poster".
  struct Name {
    const char *code, *file;
  } names[] = {
      {"AB/12", "plenvik_gift_AB_12.png"},
      {"../../etc/x", "plenvik_gift_______etc_x.png"},
      {"", "plenvik_gift_poster.png"},
      {"a b\tc", "plenvik_gift_a_b_c.png"},
  };
  for (const Name& n : names) EXPECT_EQ(app::giftPosterFileName(n.code), n.file) << n.code;
  // A stem of 100 characters is cut to 64, so a long code cannot make the file name grow without
  // bound.
  EXPECT_EQ(app::cleanFileStem(QString(100, QLatin1Char('7'))).size(), 64);

  auto* canvas = poster(QStringLiteral("type: \"share\"; code: \"100001\""));
  ASSERT_NE(canvas, nullptr);
  Context screen;
  // There is no QML engine in this test to pass in or to own the object, so it is deleted by hand
  // at the end.
  app::PosterFiles* files = app::PosterFiles::create(nullptr, nullptr);
  // The spy's size tells how many saves have ended, and the signal's value at index 1 tells
  // whether the write succeeded.
  QSignalSpy saved(files, &app::PosterFiles::saved);
  files->save(canvas, app::giftPosterFileName("AB/12"), QStringLiteral("Saved"), &screen);
  ASSERT_TRUE(waitUntil([&] { return saved.size() == 1; }));
  EXPECT_TRUE(saved.at(0).at(1).toBool());
  const QString path = downloads() + QStringLiteral("/plenvik_gift_AB_12.png");
  const QImage written(path);
  EXPECT_EQ(written.size(), QSize(380, int(canvas->height())));
  EXPECT_EQ(app::service<app::SnackBar>().text(), "Saved");
  // The folder holds the picture and nothing else, so no temporary file of the write is left
  // beside it.
  EXPECT_EQ(QDir(downloads()).entryList(QDir::Files), QStringList({"plenvik_gift_AB_12.png"}));

  // A failed write (a picture not laid out) leaves the earlier file whole.
  QFile old(path);
  ASSERT_TRUE(old.open(QIODevice::ReadOnly));
  const QByteArray before = old.readAll();
  old.close();
  EXPECT_FALSE(app::writeFileWhole(downloads(), QStringLiteral("plenvik_gift_AB_12.png"), {}));
  // A name that climbs out of the folder is refused even though its bytes are good.
  EXPECT_FALSE(app::writeFileWhole(downloads(), QStringLiteral("../escape.png"), before));
  // The file was closed before the refused writes and is opened again here, so this reads what now
  // lies under that name and not what an old handle remembers.
  ASSERT_TRUE(old.open(QIODevice::ReadOnly));
  EXPECT_EQ(old.readAll(), before);
  old.close();

  // A screen gone before the save ended hears nothing; the file is still written.
  {
    auto gone = std::make_unique<Context>();
    app::service<app::SnackBar>().hide();
    files->save(canvas, app::kSharePosterFileName, QStringLiteral("Saved again"), gone.get());
    // The context is destroyed between the call and the wait, so the end of the save finds no
    // screen. The snack bar, hidden above, has to stay empty.
    gone.reset();
    ASSERT_TRUE(waitUntil([&] { return saved.size() == 2; }));
    EXPECT_TRUE(QFile::exists(downloads() + QStringLiteral("/plenvik_poster.png")));
    EXPECT_EQ(app::service<app::SnackBar>().text(), "");
  }

  // No Downloads folder (a file stands where it would be made): "image_save_fail_msg".
  QDir(downloads()).removeRecursively();
  // A plain file under that name stops the folder from being made. Unlike a folder without write
  // permission, this also works when the test runs as a user whom permissions do not stop.
  QFile blocker(downloads());
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  files->save(canvas, app::kSharePosterFileName, QStringLiteral("Saved"), &screen);
  ASSERT_TRUE(waitUntil([&] { return saved.size() == 3; }));
  EXPECT_FALSE(saved.at(2).at(1).toBool());
  EXPECT_EQ(app::service<app::SnackBar>().text(), "The picture could not be saved");
  delete files;
}

TEST_F(PosterTest, SharingThroughAPrivateFolderThatGoesWithTheDialog) {
  // Before layout: "render returned null", no file, no dialog.
  app::PosterCanvas early;  // never laid out
  Context screen;
  // The coroutine is started without being awaited. settle() then lets it run until it has failed
  // or its dialog is open.
  app::runGuarded(app::sharePicture(&screen, &early, app::kSharePosterFileName, {}));
  settle();
  EXPECT_EQ(app::service<app::SnackBar>().text(), "Sharing failed: render returned null");
  EXPECT_EQ(tmpEntries(), QStringList());
  EXPECT_FALSE(app::service<app::AppRouter>().rootNavigator()->top()->isDialog());

  auto* canvas = poster(QStringLiteral("type: \"share\"; code: \"100001\""));
  ASSERT_NE(canvas, nullptr);
  // The same inputs give the same bytes, so this render can later be compared byte for byte with
  // the file in the share folder.
  const QByteArray png = canvas->renderPng();
  const QString link = QStringLiteral("https://plenvik.test/r?u=100001");
  app::runGuarded(app::sharePicture(&screen, canvas, app::kSharePosterFileName, link));
  settle();
  app::RouteEntry* dialog = app::service<app::AppRouter>().rootNavigator()->top();
  ASSERT_TRUE(dialog && dialog->isDialog());
  // The session travels to the view inside the dialog's "childrenProperties". Taking it from there
  // gives the object that the open dialog uses, not a second one.
  auto* session = qobject_cast<app::PosterShareSession*>(dialog->pageProperties()
                                                             .value("childrenProperties")
                                                             .toMap()
                                                             .value("session")
                                                             .value<QObject*>());
  ASSERT_NE(session, nullptr);
  // A folder of its own under a unique name, only the user's, holding the picture.
  const QFileInfo folder(session->folderPath());
  EXPECT_EQ(folder.absolutePath(), QFileInfo(tmp).absoluteFilePath());
  EXPECT_TRUE(folder.fileName().startsWith("plenvik-share-")) << folder.fileName().toStdString();
  // Qt's permission flags keep the group's bits in 0x0070 and the others' in 0x0007, so 0x0077
  // covers both.
  EXPECT_EQ(folder.permissions() & 0x0077, 0) << "no access for group and others";
  QFile file(session->filePath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), png);
  EXPECT_EQ(QFileInfo(session->filePath()).fileName(), "plenvik_poster.png");

  for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
    SCOPED_TRACE(theme);
    app::applyBrandTheme(QString::fromLatin1(theme));
    // The page is loaded a second time into the harness to be pictured, with the same session. The
    // router's own entry stays open until the pop at the end, so the share folder is still there.
    ASSERT_NE(load(dialog->pageUrl().toString(), dialog->pageProperties()), nullptr);
    settle();
    ASSERT_NE(find(QStringLiteral("posterShareView")), nullptr);
    harness->capture();
    harness->savePng(QStringLiteral("app.content"),
                     QStringLiteral("poster-share-dialog-%1").arg(theme));
  }
  app::applyBrandTheme(QStringLiteral("quorvane"));

  EXPECT_FALSE(session->openCopyFolder());  // nothing saved yet
  ASSERT_TRUE(session->copyImage(&screen));
  EXPECT_EQ(QGuiApplication::clipboard()->image().size(), QImage::fromData(png).size());
  EXPECT_EQ(app::service<app::SnackBar>().text(), "Image copied");
  const QString copy = home + QStringLiteral("/Pictures/mine.png");
  QDir().mkpath(home + QStringLiteral("/Pictures"));
  ASSERT_TRUE(session->saveCopy(QUrl::fromLocalFile(copy), &screen));
  EXPECT_EQ(app::service<app::SnackBar>().text(), "Saved as mine.png");
  EXPECT_EQ(zbarRead(copy), "");  // the poster without a QR row
  // Possible now that a copy has been saved; the same call failed before. What opens is the
  // folder, not the picture itself.
  ASSERT_TRUE(session->openCopyFolder());
  EXPECT_EQ(opened.last(), QUrl::fromLocalFile(home + QStringLiteral("/Pictures")).toString());
  // The target is no local file, so nothing is written and the call reports failure.
  EXPECT_FALSE(session->saveCopy(QUrl(QStringLiteral("https://example.test/x.png")), &screen));

  // Closing the dialog takes the folder and its file away.
  app::service<app::AppRouter>().rootNavigator()->pop();
  settle();
  EXPECT_EQ(tmpEntries(), QStringList());
  // The user's copy lies outside the session's folder and has to outlive it.
  EXPECT_TRUE(QFile::exists(copy));
}

TEST_F(PosterTest, PostersInEveryTheme) {
  // The store-credit poster does not look this key up, since its keys begin with "gift_",
  // "store_credit_" or plain "poster_". Its text keeps the default colour.
  remote({{"share_poster_text_color", "0xFFFFF3C4"}});
  for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
    SCOPED_TRACE(theme);
    app::applyBrandTheme(QString::fromLatin1(theme));
    // The first poster has message, signature, code and QR link together. The second leaves out
    // message, signature and link but has an extra label, so a full and a sparse layout are
    // pictured in each theme.
    auto* canvas =
        poster(QStringLiteral("type: \"share\"; message: \"I use it every day. Join me with my "
                              "code!\"; signature: \"Ann\"; code: \"100001\"; qrLink: "
                              "\"https://plenvik.test/r?u=100001\""));
    ASSERT_NE(canvas, nullptr);
    harness->capture();
    harness->savePng(QStringLiteral("app.content"), QStringLiteral("poster-share-%1").arg(theme));
    writePng(canvas->renderPng(), QStringLiteral("poster-%1.png").arg(theme));
    auto* bare =
        poster(QStringLiteral("type: \"store_credit\"; code: \"GIFT-2024\"; "
                              "extraLabel: \"Premium · 30 days\""));
    ASSERT_NE(bare, nullptr);
    harness->capture();
    harness->savePng(QStringLiteral("app.content"), QStringLiteral("poster-gift-%1").arg(theme));
  }
  // Goes back to the theme the loop began with, so that what follows does not depend on the last
  // round.
  app::applyBrandTheme(QStringLiteral("quorvane"));
}

TEST_F(PosterTest, TheBackupDomainViewSavesItsCodeTwice) {
  remote({{"backup_domain", "https://backup.plenvik.test/"}});
  app::AppRouter& router = app::service<app::AppRouter>();
  EXPECT_EQ(router.view(QStringLiteral("BackupDomainPanel")).toString(),
            "qrc:/qt/qml/Plenvik/Content/BackupDomainView.qml");
  for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
    SCOPED_TRACE(theme);
    app::applyBrandTheme(QString::fromLatin1(theme));
    const QString path = imageDir.filePath(QStringLiteral("BackupHost.qml"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        "import QtQuick\nimport Plenvik.Shell\nimport Plenvik.Content\n"
        "Rectangle { color: Theme.backgroundColour\n"
        "  Rectangle { x: 20; y: 60; width: 380; height: view.height + 40; radius: 16; "
        "color: Theme.quorvane ? \"#1f3044\" : \"white\"\n"
        "    BackupDomainView { id: view; x: 20; y: 20; width: 340 } } }\n");
    file.close();
    ASSERT_NE(load(QUrl::fromLocalFile(path).toString()), nullptr);
    settle();
    harness->capture();
    harness->savePng(QStringLiteral("app.content"), QStringLiteral("backup-domain-%1").arg(theme));
  }
  // Looked up after the loop, so this is the card of the page loaded in the last theme.
  auto* card = qobject_cast<app::BackupDomainCard*>(find(QStringLiteral("backupDomainCard")));
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->address(), "https://backup.plenvik.test/");
  const QString saved1 = downloads() + QStringLiteral("/plenvik_backup_qr_code.png");
  ASSERT_TRUE(harness->click(QStringLiteral("backupDomainSave")));
  // Checked before the end of the save is waited for, because the event belongs to the press and
  // not to its success.
  EXPECT_EQ(events(QStringLiteral("save_backup_domain")).size(), 1);  // at once
  ASSERT_TRUE(waitUntil([&] { return !app::service<app::SnackBar>().text().isEmpty(); }));
  EXPECT_EQ(app::service<app::SnackBar>().text(),
            "Saved as plenvik_backup_qr_code.png in Downloads");
  EXPECT_FALSE(QImage(saved1).isNull());
  // The second save replaces the first file.
  {
    // The first PNG is overwritten with plain text. A readable picture after the next click can
    // then come from the second save alone.
    QFile first(saved1);
    ASSERT_TRUE(first.open(QIODevice::WriteOnly));
    first.write("the first save");
  }
  // The bar still shows the first save's text. Once it is hidden, a text that appears means that
  // the second save has ended.
  app::service<app::SnackBar>().hide();
  ASSERT_TRUE(harness->click(QStringLiteral("backupDomainSave")));
  ASSERT_TRUE(waitUntil([&] { return !app::service<app::SnackBar>().text().isEmpty(); }));
  EXPECT_FALSE(QImage(saved1).isNull());
  // One file remains: the second save took over the name and did not add a numbered copy.
  EXPECT_EQ(QDir(downloads()).entryList(QDir::Files), QStringList({"plenvik_backup_qr_code.png"}));
  EXPECT_EQ(zbarRead(saved1), "https://backup.plenvik.test/");

  // Without "backup_domain": the official web site over https.
  app::service<app::RemoteConfig>().keyMap.clear();
  app::service<app::RemoteConfig>().officialWebDomain =
      QStringLiteral("https://www.plenvik.test/x");
  // The configuration was changed behind the card's back, and refresh() makes it work out the
  // address again.
  card->refresh();
  // Scheme and host are kept, and the path "/x" is dropped.
  EXPECT_EQ(card->address(), "https://www.plenvik.test");
  EXPECT_EQ(zbarRead(writePng(card->renderPng(), QStringLiteral("backup.png"))),
            "https://www.plenvik.test");
  app::service<app::RemoteConfig>().officialWebDomain.clear();
  card->refresh();
  // With neither setting left, the card falls back to an address built into the application.
  EXPECT_EQ(card->address(), "https://www.plenvik.com");
}

TEST_F(PosterTest, TheReferPageInEveryTheme) {
  // "computer_refer_mobile" goes before the official web site, which answers when nothing more
  // special is set. With no key at all the link is empty.
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> keys;
    const char* link;
  } cases[] = {
      {{{"official_web_domain", "https://www.plenvik.test"}}, "https://www.plenvik.test"},
      {{{"official_web_domain", "https://www.plenvik.test"},
        {"computer_refer_mobile", "https://m.plenvik.test/get"}},
       "https://m.plenvik.test/get"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // Emptied for each case. Otherwise the second case's "computer_refer_mobile" would still
    // answer in the third, which expects no link.
    app::service<app::RemoteConfig>().keyMap.clear();
    remote(c.keys);
    EXPECT_EQ(app::referAppLink(), c.link);
  }
  remote({{"refer_app_link", "https://get.plenvik.test/mobile"}});
  for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
    SCOPED_TRACE(theme);
    app::applyBrandTheme(QString::fromLatin1(theme));
    ASSERT_NE(load(QStringLiteral("qrc:/qt/qml/Plenvik/Content/ReferAppPage.qml")), nullptr);
    settle();
    EXPECT_TRUE(find(QStringLiteral("referLinkSection"))->isVisible());
    const QImage shot = harness->capture();
    harness->savePng(QStringLiteral("app.content"), QStringLiteral("refer-%1").arg(theme));
    // Read from a file of this run's own: another run of the test may be writing the shared
    // screenshot meanwhile.
    const QString own = imageDir.filePath(QStringLiteral("refer.png"));
    ASSERT_TRUE(shot.save(own));
    // The code is read from the picture of the whole window, so in each theme its colours must
    // keep enough contrast to be scanned.
    EXPECT_EQ(zbarRead(own), "https://get.plenvik.test/mobile");
  }
  app::service<app::RemoteConfig>().keyMap.clear();
  ASSERT_NE(load(QStringLiteral("qrc:/qt/qml/Plenvik/Content/ReferAppPage.qml")), nullptr);
  settle();
  // With an empty link the section with the QR code disappears, while the page's message stays.
  EXPECT_FALSE(find(QStringLiteral("referLinkSection"))->isVisible());
  EXPECT_TRUE(find(QStringLiteral("referMessage"))->isVisible());
  app::applyBrandTheme(QStringLiteral("quorvane"));
}

// Every line of every category while the mails go out, debug included.
QStringList* g_mailLog = nullptr;
// The filter found when the log test begins. The new filter calls it first, and the test puts it
// back at the end.
QLoggingCategory::CategoryFilter g_mailFilter = nullptr;

// The poster actions and pages against the development backend, "demo" signed in.
class PosterMailTest : public PosterTest {
 protected:
  void SetUp() override {
    PosterTest::SetUp();
    app::registerAccountCentre(app::ServiceLocator::instance());
    startContentStack();
    // The login's token is kept because the log test later searches the collected lines for it.
    token = signInDemo();
    settle();
  }
  // A reference into the backend's own state. It holds the accepted mails in order; refused ones
  // do not appear in it.
  Json& mails() { return stack->state().posters.mails; }
  // nullopt means that the key is not there, which the tests tell apart from a stored empty text.
  std::optional<QString> stored(const char* key) const {
    return prefs->getString(QString::fromLatin1(key));
  }
  // An address refused on this side does not start sending, so the wait then ends at once.
  // settle() lets the work that follows an answer finish, such as the dialog of a success.
  void sendAndWait(app::PosterActionsState& card, const QString& message, const QString& sender) {
    card.send(message, sender);
    ASSERT_TRUE(waitUntil([&] { return !card.sending(); }));
    settle();
  }
  QString token;
};

TEST_F(PosterMailTest, TheCodeGoesOutOnceTrimmedAndTheBackendKeepsItsFields) {
  app::PosterActionsState card;
  // These are set by property name, as a QML page would. A name the class does not have would just
  // create a dynamic property, and the mail would lack the field.
  card.setProperty("passType", QStringLiteral("share"));
  card.setProperty("code", QStringLiteral("100001"));
  card.setProperty("link", QStringLiteral("https://plenvik.test/r?u=100001"));

  card.setAddress(QStringLiteral("not an address"));
  // The address is checked before anything is sent: the error is there without a wait and the
  // request count stays 0.
  card.send(QStringLiteral("Hi"), QStringLiteral("Ann"));
  EXPECT_EQ(card.errorText(), "Please enter a valid e-mail address.");
  EXPECT_FALSE(card.sending());
  EXPECT_EQ(card.requests(), 0);
  // The field keeps the spaces as typed. They are taken off when the mail goes out, as the "to"
  // value below shows.
  card.setAddress(QStringLiteral("  ann@example.com "));
  EXPECT_EQ(card.errorText(), "") << "typing clears the error";

  QSignalSpy sent(&card, &app::PosterActionsState::sent);
  card.send(QStringLiteral("Join me"), QStringLiteral("Ann"));
  card.send(QStringLiteral("Join me"), QStringLiteral("Ann"));  // a second quick press
  EXPECT_TRUE(card.sending());
  ASSERT_TRUE(waitUntil([&] { return !card.sending(); }));
  settle();
  // Two presses led to one request, because the second came while sending() was true and was
  // dropped.
  EXPECT_EQ(card.requests(), 1);
  ASSERT_EQ(mails().size(), 1u);
  // The whole object is compared, so a field too many would fail here just as a missing one would.
  EXPECT_EQ(mails()[0], (Json{{"account", "demo"},
                              {"to", "ann@example.com"},
                              {"pass_type", "share"},
                              {"redeem_code", "100001"},
                              {"sender_name", "Ann"},
                              {"message", "Join me"},
                              {"qr_link", "https://plenvik.test/r?u=100001"}}));
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(sent.at(0).at(0).toString(), "ann@example.com");
  EXPECT_EQ(card.address(), "") << "a success empties the field";
  app::RouteEntry* dialog = app::service<app::AppRouter>().rootNavigator()->top();
  ASSERT_TRUE(dialog && dialog->isDialog());
  EXPECT_EQ(dialog->pageProperties().value("title").toString(), "Sent");
  EXPECT_EQ(dialog->pageProperties().value("message").toString(),
            "The code is on its way to ann@example.com.");
  // A store credit has a title and message of its own, and the share poster uses the general ones.
  // No table is loaded here for "de", so the title comes out as its key.
  struct Success {
    const char *language, *passType, *title, *message;
  } successes[] = {
      {"en", "store_credit", "Gift code sent", "The gift code is on its way to a@b.test."},
      {"en", "share", "Sent", "The code is on its way to a@b.test."},
      // Without either text the message is the address itself.
      {"de", "share", "code_email_success_title", "a@b.test"},
  };
  for (const Success& c : successes) {
    app::service<app::LocaleModel>().setLanguage(QString::fromLatin1(c.language));
    EXPECT_EQ(app::posterEmailSuccessTitle(c.passType), c.title) << c.language << c.passType;
    EXPECT_EQ(app::posterEmailSuccessMessage(c.passType, "a@b.test"), c.message);
  }
  app::service<app::LocaleModel>().setLanguage(QStringLiteral("en"));

  // Without a code or link neither is sent.
  app::PosterActionsState bare;
  bare.setAddress(QStringLiteral("bob@example.com"));
  sendAndWait(bare, QString(), QString());
  ASSERT_EQ(mails().size(), 2u);
  // Missing values are left out of the request and not sent as empty texts.
  EXPECT_FALSE(mails()[1].contains("redeem_code"));
  EXPECT_FALSE(mails()[1].contains("qr_link"));
}

TEST_F(PosterMailTest, RefusalsShowTheirReasonAndTheSendingStateAlwaysEnds) {
  // A set value makes the backend refuse, and an empty text inside it means a refusal without a
  // reason. That differs from reset() below, which ends the refusals.
  struct Case {
    std::optional<QString> refusal;
    const char* shown;
  } cases[] = {
      {QStringLiteral("too many mails today"), "too many mails today"},
      {QString(), nullptr},  // no reason: "error_503"
  };
  for (const Case& c : cases) {
    stack->state().posters.refusal = c.refusal;
    // A new card for each case, so the error shown cannot be left over from the one before.
    app::PosterActionsState card;
    card.setProperty("code", QStringLiteral("100001"));
    card.setAddress(QStringLiteral("ann@example.com"));
    sendAndWait(card, QStringLiteral("Hi"), QStringLiteral("Ann"));
    EXPECT_FALSE(card.sending());
    EXPECT_EQ(card.errorText(),
              c.shown ? QString::fromLatin1(c.shown)
                      : app::service<app::LocaleModel>().translate(QStringLiteral("error_503")));
    EXPECT_EQ(card.address(), "ann@example.com") << "a failure keeps the address";
  }
  EXPECT_EQ(mails().size(), 0u);
  // A login the backend no longer knows: the sending state still ends.
  stack->state().posters.refusal.reset();
  // The record keeps its uid and gets another token. The application still takes the user as
  // signed in, while the backend does not know the login.
  app::UserRecord stale = *app::appUserModel().currentUser();
  stale.token = QStringLiteral("stale-token");
  app::appUserModel().setUser(stale);
  app::PosterActionsState card;
  card.setAddress(QStringLiteral("ann@example.com"));
  sendAndWait(card, QStringLiteral("Hi"), QStringLiteral("Ann"));
  EXPECT_FALSE(card.sending());
  EXPECT_EQ(mails().size(), 0u);
}

TEST_F(PosterMailTest, DomainCompletionIgnoresCaseAndNeverOffersTheExactOne) {
  app::PosterActionsState card;
  // Without an "@" there is no domain to complete, so nothing is offered.
  card.setAddress(QStringLiteral("ann"));
  EXPECT_EQ(card.suggestions(), QStringList());
  card.setAddress(QStringLiteral("ann@GM"));
  const QStringList offered = card.suggestions();
  ASSERT_FALSE(offered.isEmpty());
  for (const QString& s : offered) EXPECT_TRUE(s.toLower().contains("@gm")) << s.toStdString();
  card.choose(offered.first());
  // A suggestion begins with the "@" and replaces what was typed from there on: "ann@GM" becomes
  // "ann" plus the suggestion, not "ann@GM" plus the suggestion.
  EXPECT_EQ(card.address(), "ann" + offered.first());
  EXPECT_FALSE(card.suggestions().contains(offered.first())) << "never the exact one";
}

TEST_F(PosterMailTest, TheTokenAndTheAddressNeverReachTheLog) {
  QStringList lines;
  g_mailLog = &lines;
  // Debug output is switched on after the former filter has had its say, so lines that are
  // normally hidden are searched too.
  g_mailFilter = QLoggingCategory::installFilter([](QLoggingCategory* category) {
    if (g_mailFilter) g_mailFilter(category);
    for (QtMsgType type : {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg})
      category->setEnabled(type, true);
  });
  const QtMessageHandler previous = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& line) { g_mailLog->append(line); });
  app::PosterActionsState card;
  card.setProperty("code", QStringLiteral("100001"));
  card.setAddress(QStringLiteral("secret.person@example.com"));
  sendAndWait(card, QStringLiteral("Hi"), QStringLiteral("Ann"));
  // The second mail is refused, so the lines of the error path are collected as well.
  stack->state().posters.refusal = QStringLiteral("no");
  // The accepted mail emptied the field, so the address has to be typed again for the refused one.
  card.setAddress(QStringLiteral("secret.person@example.com"));
  sendAndWait(card, QStringLiteral("Hi"), QStringLiteral("Ann"));
  // The hooks go before the checks begin, because `lines` ends with this test and the handler
  // would otherwise append to it later.
  qInstallMessageHandler(previous);
  QLoggingCategory::installFilter(g_mailFilter);
  g_mailLog = nullptr;
  // One accepted mail shows that the sending took place, so a log without the token is not just
  // the log of a run in which nothing happened.
  EXPECT_EQ(mails().size(), 1u);
  ASSERT_FALSE(token.isEmpty());
  for (const QString& line : lines) {
    EXPECT_FALSE(line.contains(token)) << line.toStdString();
    EXPECT_FALSE(line.contains("secret.person")) << line.toStdString();
  }
}

}  // namespace

namespace {

// The share-poster page: its state per route and user, the texts kept on this device, the page
// in every theme with its save, QR code and e-mail.
class SharePosterTest : public PosterMailTest {
 protected:
  void SetUp() override {
    PosterMailTest::SetUp();
    remote({{"referral_link", "https://plenvik.test/r"}});
  }
  // The page's state for the route's arguments, set up as the page does.
  std::unique_ptr<app::SharePosterPageState> pageFor(const QVariant& uid = {},
                                                     const QVariant& link = {}) {
    // componentComplete() comes last, as in QML, where it runs once the properties are set. A
    // default QVariant is invalid and means that the route gave no value, which is not the same as
    // an empty text.
    auto state = std::make_unique<app::SharePosterPageState>();
    state->setRouteCode(uid);
    state->setRouteLink(link);
    state->componentComplete();
    return state;
  }
  void signOut() {
    app::appUserModel().setUser(std::nullopt);
    // Listeners are told explicitly, so that pages following the user model take notice of the
    // sign-out.
    app::appUserModel().notifyListeners();
  }
};

TEST_F(SharePosterTest, TheCodeAndLinksFollowTheRouteAndTheUser) {
  const QVariant none;
  // A route's uid goes before the signed-in user's, so "7" wins over "42". A route's link goes
  // before the one built from the code. The application's link takes part when there is no code,
  // and then in the QR code alone, while the shown link stays empty.
  struct Case {
    bool signedIn;
    QVariant uid, link;
    const char* appLink;  // "share_poster_link"; null: not configured
    const char *code, *shownLink, *qr;
    // True in the rows whose code is empty and false in the others, so the label follows the
    // missing code and not the missing link.
    bool alternative;
  } cases[] = {
      {true, none, none, "https://get.plenvik.test", "42", "https://plenvik.test/r?u=42",
       "https://plenvik.test/r?u=42", false},
      {true, "7", "https://x.test/L", nullptr, "7", "https://x.test/L", "https://x.test/L", false},
      {false, "7", none, nullptr, "7", "https://plenvik.test/r?u=7", "https://plenvik.test/r?u=7",
       false},
      // Nobody's code: the application's link, with the alternative label.
      {false, none, none, "https://get.plenvik.test", "", "", "https://get.plenvik.test", true},
      {false, none, none, nullptr, "", "", "", true},
      // An explicit empty link shows no QR code, also with the application's link configured.
      {false, none, "", "https://get.plenvik.test", "", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.signedIn << " uid=" << c.uid.toString().toStdString()
                                    << " link=" << c.link.toString().toStdString());
    if (c.signedIn) {
      signInDemo();
    } else {
      signOut();
    }
    // Removed first, so that the rows with a null appLink do not see the link of the row before.
    app::service<app::RemoteConfig>().keyMap.remove("share_poster_link");
    if (c.appLink) remote({{"share_poster_link", c.appLink}});
    auto page = pageFor(c.uid, c.link);
    EXPECT_EQ(page->code(), c.code);
    EXPECT_EQ(page->link(), c.shownLink);
    EXPECT_EQ(page->qrLink(), c.qr);
    EXPECT_EQ(page->qrAlternative(), c.alternative);
  }
  // The page follows the user: signed in meanwhile, the uid is the code.
  auto page = pageFor();
  // The last row signed the user out, so this page starts without a code. The sign-in has to reach
  // it without a new page being made.
  QSignalSpy changed(page.get(), &app::SharePosterPageState::changed);
  signInDemo();
  app::appUserModel().notifyListeners();
  // At least one signal and not an exact number, since both the sign-in and the explicit
  // notification can cause it.
  EXPECT_GE(changed.size(), 1);
  EXPECT_EQ(page->code(), "42");
}

TEST_F(SharePosterTest, TheTextsStayOnThisDeviceAndResetForgetsThem) {
  const QString defaultMessage = "I use it every day. Join me with my code!";
  auto first = pageFor();
  EXPECT_EQ(first->message(), defaultMessage);
  EXPECT_EQ(first->sender(), "") << "no default signature in the tables";
  EXPECT_TRUE(first->modified()) << "nothing to store on the server: Save stays hidden";

  // edit() stores both texts at once, with no separate save, as the next two checks show.
  first->edit(QStringLiteral("Come along"), QStringLiteral("Ann"));
  EXPECT_EQ(stored("share_poster_msg"), "Come along");
  EXPECT_EQ(stored("poster_sender_name"), "Ann");
  EXPECT_EQ(first->posterMessage(), "Come along");
  // A later visit starts from the typed texts.
  auto second = pageFor();
  EXPECT_EQ(second->message(), "Come along");
  EXPECT_EQ(second->sender(), "Ann");

  // A cleared message: the field stays empty (and so does the stored text), the poster shows
  // the default.
  second->edit(QString(), QStringLiteral("Ann"));
  EXPECT_EQ(second->message(), "");
  EXPECT_EQ(second->posterMessage(), defaultMessage);
  // The stored empty text is what keeps the field empty on the next visit. It differs from
  // nullopt, which a later visit takes as a reason to show the default.
  EXPECT_EQ(stored("share_poster_msg"), "");
  EXPECT_EQ(pageFor()->message(), "");

  // Reset: the defaults, and both texts forgotten (the signature is the gift poster's too).
  second->reset();
  EXPECT_EQ(second->message(), defaultMessage);
  EXPECT_EQ(second->sender(), "");
  // Both keys are removed and not set to empty, so the next page starts from the default message
  // again.
  EXPECT_EQ(stored("share_poster_msg"), std::nullopt);
  EXPECT_EQ(stored("poster_sender_name"), std::nullopt);
  EXPECT_EQ(pageFor()->message(), defaultMessage);
}

TEST_F(SharePosterTest, ThePageInEveryThemeSavesAndMailsItsPoster) {
  app::AppRouter& router = app::service<app::AppRouter>();
  EXPECT_TRUE(router.hasPage(QStringLiteral("sharePoster")));
  const QString link = "https://plenvik.test/r?u=42";
  for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
    SCOPED_TRACE(theme);
    app::applyBrandTheme(QString::fromLatin1(theme));
    ASSERT_NE(load(QStringLiteral("qrc:/qt/qml/Plenvik/Content/SharePosterPage.qml"), {},
                   QSize(420, 1500)),
              nullptr);
    auto* state = harness->root()->property("pageState").value<app::SharePosterPageState*>();
    ASSERT_NE(state, nullptr);
    // The same texts are set for each theme's new page. The save and the mail after the loop use
    // the state of the last one.
    state->edit(QStringLiteral("Fast and simple. Try it with my code!"), QStringLiteral("Ann"));
    find(QStringLiteral("sharePersonalize"))->setProperty("expanded", true);
    auto* poster = qobject_cast<app::PosterCanvas*>(find(QStringLiteral("sharePoster")));
    ASSERT_TRUE(waitUntil([&] { return poster && poster->pendingImages() == 0; }));
    settle();
    EXPECT_EQ(poster->code(), "42");
    EXPECT_EQ(poster->qrLink(), link);
    EXPECT_EQ(harness->text(QStringLiteral("posterLinkText")), link);
    EXPECT_EQ(harness->text(QStringLiteral("posterCodeText")), "42");
    harness->capture();
    harness->savePng(QStringLiteral("app.content"), QStringLiteral("share-poster-%1").arg(theme));
  }
  app::applyBrandTheme(QStringLiteral("quorvane"));

  // Save: the poster as shown, in Downloads, whose QR code reads the referral link.
  ASSERT_TRUE(harness->click(QStringLiteral("posterSave")));
  ASSERT_TRUE(waitUntil([&] { return !app::service<app::SnackBar>().text().isEmpty(); }));
  EXPECT_EQ(app::service<app::SnackBar>().text(),
            "Poster saved as plenvik_poster.png in Downloads");
  const QString saved = downloads() + QStringLiteral("/plenvik_poster.png");
  // The file has the poster's own width of 380 and not the window's 420, so it is the canvas that
  // is saved and not a picture of the screen.
  EXPECT_EQ(QImage(saved).width(), 380);
  EXPECT_EQ(zbarRead(saved), link);

  // The e-mail carries the page's texts as they are at the press.
  auto* actions =
      find(QStringLiteral("shareActions"))->property("actions").value<app::PosterActionsState*>();
  // The object that the page's own share section works with, so what is set on it here is what the
  // click on Send uses.
  ASSERT_NE(actions, nullptr);
  // The address typed with spaces and completed from a suggestion (which writes the field).
  actions->setAddress(QStringLiteral(" friend@gm"));
  // The field and the actions object each hold the address, so both are looked at: the object
  // after the suggestion, the field after the mail.
  QQuickItem* field = find(QStringLiteral("posterEmailField"));
  ASSERT_TRUE(
      QMetaObject::invokeMethod(field, "take", Q_ARG(QVariant, QStringLiteral("@gmail.com"))));
  // The suggestion replaced "@gm", and the leading space is still there. It is gone in the mail's
  // "to" below.
  EXPECT_EQ(actions->address(), " friend@gmail.com");
  ASSERT_TRUE(harness->click(QStringLiteral("posterEmailSend")));
  ASSERT_TRUE(waitUntil([&] { return !actions->sending(); }));
  ASSERT_EQ(mails().size(), 1u);
  EXPECT_EQ(mails()[0]["to"], "friend@gmail.com");
  EXPECT_EQ(field->property("input").value<QObject*>()->property("text").toString(), "")
      << "a success empties the field";
  EXPECT_EQ(mails()[0]["message"], "Fast and simple. Try it with my code!");
  EXPECT_EQ(mails()[0]["sender_name"], "Ann");
  EXPECT_EQ(mails()[0]["redeem_code"], "42");
  EXPECT_EQ(mails()[0]["qr_link"], app::toStd(link));
  // A bad address: the error under the field, nothing sent.
  actions->setAddress(QStringLiteral("friend@"));
  // "friend@" has no domain, so the press ends in the error text and the count of mails stays at
  // 1.
  ASSERT_TRUE(harness->click(QStringLiteral("posterEmailSend")));
  settle();
  EXPECT_EQ(actions->errorText(), "Please enter a valid e-mail address.");
  EXPECT_EQ(mails().size(), 1u);
  harness->capture();
  harness->savePng(QStringLiteral("app.content"), QStringLiteral("share-poster-email-error"));
}

TEST_F(SharePosterTest, AFocusedFieldScrollsIntoView) {
  ASSERT_NE(load(QStringLiteral("qrc:/qt/qml/Plenvik/Content/SharePosterPage.qml")), nullptr);
  find(QStringLiteral("sharePersonalize"))->setProperty("expanded", true);
  settle();
  // The columns take their new heights when the frame is laid out: the page scrolls after one
  // as the user's next key comes after one.
  harness->capture();
  auto* scroll = find(QStringLiteral("sharePosterScroll"));
  ASSERT_NE(scroll, nullptr);
  EXPECT_EQ(scroll->property("contentY").toReal(), 0);
  for (const char* name : {"posterMessageField", "posterEmailSend", "posterSenderField"}) {
    SCOPED_TRACE(name);
    QQuickItem* field = find(QString::fromLatin1(name));
    ASSERT_NE(field, nullptr);
    field->forceActiveFocus();
    settle();
    harness->capture();
    // The field's rectangle is expressed in the coordinates of the scroll area, whose visible part
    // runs from 0 to its height. A field left above would have a negative top, and one left below
    // a bottom beyond that height.
    const QRectF shown =
        field->mapRectToItem(scroll, QRectF(0, 0, field->width(), field->height()));
    EXPECT_GE(shown.top(), 0);
    EXPECT_LE(shown.bottom(), scroll->height());
  }
}

TEST_F(SharePosterTest, WithoutCodeOrLinkOnlyThePosterSectionShows) {
  // Nobody is signed in, and the page gets an explicit empty link, so neither a code nor a link
  // has a source. The sections that pass one of them on have to hide.
  signOut();
  ASSERT_NE(load(QStringLiteral("qrc:/qt/qml/Plenvik/Content/SharePosterPage.qml"),
                 {{"referral_link", QString()}}, QSize(420, 1200)),
            nullptr);
  settle();
  EXPECT_TRUE(find(QStringLiteral("posterSave"))->isVisible());
  for (const char* hidden : {"posterEmailSection", "posterLinkSection", "posterCodeSection"})
    EXPECT_FALSE(find(QString::fromLatin1(hidden))->isVisible()) << hidden;
  auto* poster = qobject_cast<app::PosterCanvas*>(find(QStringLiteral("sharePoster")));
  EXPECT_EQ(poster->qrLink(), "");
  EXPECT_EQ(poster->code(), "");
  // The personalisation card without Save: only Reset.
  find(QStringLiteral("sharePersonalize"))->setProperty("expanded", true);
  settle();
  // The card has been opened by now, so a hidden Save is the page's decision and not the effect of
  // a folded card.
  EXPECT_FALSE(find(QStringLiteral("personalizeSave"))->isVisible());
  EXPECT_TRUE(find(QStringLiteral("personalizeReset"))->isVisible());
}

}  // namespace

namespace {

// The gift-code page over the demo user's store credits: the cards and details per state, the
// placeholder of a code not listed yet, the texts stored on the server (the latest update wins,
// a refusal shows its reason), the share links.
class GiftPosterTest : public PosterMailTest {
 protected:
  // Uses the route's own argument names. A name left out gives an invalid QVariant and counts as
  // not given, while an empty "gift_link" counts as given.
  std::unique_ptr<app::GiftPosterPageState> pageFor(const QVariantMap& route) {
    auto state = std::make_unique<app::GiftPosterPageState>();
    state->setRouteCredit(route.value("card"));
    state->setRouteCode(route.value("card_no"));
    state->setRouteLink(route.value("gift_link"));
    state->componentComplete();
    return state;
  }
  // The result must be `loaded`: a load that was skipped or failed stops here and does not show up
  // later as a missing credit.
  void loadCredits() {
    ASSERT_EQ(await(app::appUserModel().loadStoreCredits()), app::ListLoad::loaded);
  }
  // Searches the application's own list, whereas card() looks at the backend's. Comparing the two
  // shows whether an update reached both sides.
  std::optional<app::StoreCredit> listed(const QString& code) const {
    for (const app::StoreCredit& c : app::appUserModel().storeCredits())
      if (c.number == code) return c;
    return std::nullopt;
  }
  devstack::StoreCard* card(const char* code) {
    return stack->state().store.card(QString::fromLatin1(code));
  }
  // A card of the demo user without texts of its own.
  void issueBareCard(const char* code) {
    // A copy of an existing demo card, so plan, owner and state fit without being spelt out. It
    // has to be issued before loadCredits(), which brings the backend's list to the application.
    devstack::StoreCard bare = *card("SCDEMOGIFT01");
    bare.number = QString::fromLatin1(code);
    bare.senderName.clear();
    bare.message.clear();
    stack->state().store.cards.push_back(bare);
  }
  // The rows stay in page order, so the tests check the sequence of the details as well as their
  // presence.
  QStringList detailKinds(const app::GiftPosterPageState& page) const {
    QStringList kinds;
    for (const QVariant& row : page.details()) kinds << row.toMap().value("kind").toString();
    return kinds;
  }
  // A save that waits behind another has to count as running too, since the test with three saves
  // reads its results after this one wait.
  void waitForUpdates(const app::GiftPosterPageState& page) {
    ASSERT_TRUE(waitUntil([&] { return page.updatesRunning() == 0; }));
    settle();
  }
};

TEST_F(GiftPosterTest, AUsedCreditShowsItsDetailsAndAnEnabledOneBothCards) {
  remote({{"store_credit_link", "https://plenvik.test/gift"}});
  loadCredits();
  // The used credit has lost its cards but explains itself: its label is "Used", and the details
  // name who redeemed it and when. The enabled one shows when it expires and has no label.
  struct Case {
    const char* code;
    bool enabled;
    QStringList kinds;
    const char *extraLabel, *message, *sender;
    // True for a credit without stored texts even when nothing has been typed, because its default
    // text could still be saved.
    bool modified;
  } cases[] = {
      // No texts of its own: the default message with the plan's name.
      {"SCDEMOUSED02",
       false,
       {"used", "redeemer", "redeemed", "created"},
       "Used",
       "A Regular 7 days plan for you. Enjoy!",
       "",
       true},
      {"SCDEMOGIFT01", true, {"expiry", "created"}, "", "A month of VIP for you", "Demo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const auto credit = listed(QString::fromLatin1(c.code));
    ASSERT_TRUE(credit);
    // The credit itself is handed over, so the page has its data at once and need not look for it
    // in the list.
    auto page = pageFor({{"card", QVariant::fromValue(*credit)}});
    EXPECT_EQ(page->enabled(), c.enabled);
    EXPECT_EQ(detailKinds(*page), c.kinds);
    EXPECT_EQ(page->extraLabel(), c.extraLabel);
    EXPECT_EQ(page->message(), c.message);
    EXPECT_EQ(page->sender(), c.sender);
    EXPECT_EQ(page->modified(), c.modified);
    for (const QVariant& row : page->details())
      EXPECT_FALSE(row.toMap().value("title").toString().isEmpty());
    for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
      SCOPED_TRACE(theme);
      app::applyBrandTheme(QString::fromLatin1(theme));
      // The QML page makes a state of its own from the same credit. The `page` above is not the
      // one on screen and serves for comparison.
      ASSERT_NE(load(QStringLiteral("qrc:/qt/qml/Plenvik/Content/GiftPosterPage.qml"),
                     {{"card", QVariant::fromValue(*credit)}}, QSize(420, 1700)),
                nullptr);
      find(QStringLiteral("giftPersonalize"))->setProperty("expanded", true);
      auto* poster = qobject_cast<app::PosterCanvas*>(find(QStringLiteral("giftPoster")));
      ASSERT_TRUE(waitUntil([&] { return poster && poster->pendingImages() == 0; }));
      settle();
      EXPECT_EQ(find(QStringLiteral("giftCards"))->isVisible(), c.enabled);
      EXPECT_TRUE(find(QStringLiteral("giftDetails"))->isVisible());
      EXPECT_EQ(poster->code(), c.code);
      harness->capture();
      const QString shot = harness->savePng(
          QStringLiteral("app.content"),
          QStringLiteral("gift-poster-%1-%2").arg(c.enabled ? "enabled" : "used", theme));
      // The poster's QR code reads the credit's share link.
      const QString link = QStringLiteral("https://plenvik.test/gift?sc=%1&u=42").arg(c.code);
      EXPECT_EQ(page->link(), link);
      // The used credit has a share link as well and its poster still carries the QR code. Just
      // the section that offers the link is hidden.
      EXPECT_EQ(find(QStringLiteral("posterLinkSection"))->isVisible(), c.enabled);
      EXPECT_EQ(zbarRead(writePng(poster->renderPng(), QStringLiteral("gift.png"))), link);
    }
  }
  app::applyBrandTheme(QStringLiteral("quorvane"));
}

TEST_F(GiftPosterTest, ACodeNotListedYetShowsItsPosterUntilTheListBringsTheCredit) {
  // The test does not load the credits here. The page has the code alone and has to ask for the
  // list itself.
  auto page = pageFor({{"card_no", "SCDEMOGIFT01"}});
  // At once: the poster with the code, no cards, no details.
  EXPECT_EQ(page->code(), "SCDEMOGIFT01");
  EXPECT_FALSE(page->enabled());
  EXPECT_FALSE(page->used());
  EXPECT_FALSE(page->detailsShown());
  // Nothing is called on the page meanwhile: the arriving list has to turn the placeholder into
  // the full credit.
  ASSERT_TRUE(waitUntil([&] { return page->enabled(); }));
  EXPECT_EQ(page->message(), "A month of VIP for you");
  EXPECT_EQ(page->sender(), "Demo");
  EXPECT_EQ(detailKinds(*page), QStringList({"expiry", "created"}));

  // A code the list does not hold keeps the placeholder.
  settle(app::Milliseconds(61000));  // the list is due again
  // The list loaded for the first page would still be fresh without the 61 seconds. Now that it is
  // due, this page asks the backend about its code again.
  auto missing = pageFor({{"card_no", "SCNOTMINE999"}});
  // The request has to be over before the checks, because a placeholder seen while it runs would
  // not show that the code is missing.
  EXPECT_TRUE(waitUntil([&] { return !api->isInFlight(app::kStoreCreditsKey); }));
  settle();
  EXPECT_EQ(missing->code(), "SCNOTMINE999");
  EXPECT_FALSE(missing->enabled());
  EXPECT_FALSE(missing->detailsShown());
}

TEST_F(GiftPosterTest, SaveStoresTheTextsAndOnlyTheLatestUpdateApplies) {
  issueBareCard("SCBARECARD05");
  loadCredits();
  auto page = pageFor({{"card_no", "SCBARECARD05"}});
  // Enabled at once, because loadCredits() has already put the new card into the list. The page
  // finds it by its code.
  ASSERT_TRUE(page->enabled());
  EXPECT_TRUE(page->modified()) << "a credit without stored texts: Save from the start";
  EXPECT_EQ(page->message(), page->defaultMessage());
  // Typed texts of a credit without its own go to the preferences.
  page->edit(QStringLiteral("For you"), QStringLiteral("Ann"));
  EXPECT_EQ(stored("store_credit_poster_msg"), "For you");
  EXPECT_EQ(stored("poster_sender_name"), "Ann");

  // Saves while one is on its way: they wait, and only the texts saved last go after it.
  stack->state().posters.updateDelaysMs = {300};
  // The backend holds this first update for 300 ms, and the two saves below fall into that time.
  // "For you, my friend" is still waiting when "For you, with love" takes its place, so two
  // updates go out and not three.
  page->save();
  page->edit(QStringLiteral("For you, my friend"), QStringLiteral("Ann"));
  page->save();
  page->edit(QStringLiteral("For you, with love"), QStringLiteral("Ann"));
  page->save();
  waitForUpdates(*page);
  ASSERT_EQ(stack->state().posters.updates.size(), 2u);
  EXPECT_EQ(stack->state().posters.updates[0]["message"], "For you");
  EXPECT_EQ(stack->state().posters.updates[1]["message"], "For you, with love");
  EXPECT_EQ(card("SCBARECARD05")->message, "For you, with love");
  // The new text has to arrive in three places: the backend's card, the application's list and the
  // credit held by this page.
  EXPECT_EQ(listed("SCBARECARD05")->message, "For you, with love");
  ASSERT_TRUE(page->credit());
  EXPECT_EQ(page->credit()->message, "For you, with love");
  EXPECT_EQ(page->credit()->senderName, "Ann");
  EXPECT_FALSE(page->modified()) << "Save is disabled after the update";
  EXPECT_EQ(page->message(), "For you, with love");

  // Now the credit has its texts: edits stay out of the preferences; Reset restores them.
  page->edit(QStringLiteral("Changed"), QStringLiteral("Bob"));
  EXPECT_TRUE(page->modified());
  // Still the draft from the last edit before the update. "Changed" did not overwrite it, and the
  // successful save did not remove it.
  EXPECT_EQ(stored("store_credit_poster_msg"), "For you, with love");
  EXPECT_EQ(stored("poster_sender_name"), "Ann");
  page->reset();
  // Reset goes back to the credit's stored text now that it has one, not to the default message.
  EXPECT_EQ(page->message(), "For you, with love");
  EXPECT_EQ(page->sender(), "Ann");
  EXPECT_EQ(stored("store_credit_poster_msg"), "For you, with love") << "Reset keeps them too";

  // A refusal keeps the texts everywhere and shows its reason, "error_503" without one.
  struct Refusal {
    const char *reason, *shown;
  } refusals[] = {{"card is locked", "card is locked"},
                  {"", "The service is not available right now. Please try again later."}};
  for (const Refusal& r : refusals) {
    stack->state().posters.updateRefusal = QString::fromLatin1(r.reason);
    // The bar is emptied first, so the text checked below must come from this round's refusal.
    app::service<app::SnackBar>().hide();
    page->edit(QStringLiteral("Refused text"), QStringLiteral("Ann"));
    page->save();
    waitForUpdates(*page);
    EXPECT_EQ(app::service<app::SnackBar>().text(), r.shown);
    EXPECT_EQ(card("SCBARECARD05")->message, "For you, with love");
    EXPECT_EQ(page->credit()->message, "For you, with love");
    EXPECT_TRUE(page->modified());
    // Page and credit differ after a refusal, which keeps Save enabled: the user can try again
    // without typing the text anew.
    EXPECT_EQ(page->message(), "Refused text") << "the typed texts stay in the field";
  }
}

TEST_F(GiftPosterTest, TheShareLinkOfACreditPerCodeUserAndRoute) {
  remote({{"store_credit_link", "https://x.test/gift?from=app"},
          {"store_credit_poster_link", "https://x.test/app"}});
  // The space in "AB 12" becomes "+" in the link and "_" in the file name. Without a signed-in
  // user the "u" part is left out. A link given by the route is used as it stands, with neither
  // code nor uid added.
  struct Case {
    bool signedIn;
    QVariantMap route;
    const char *link, *qr, *file;
  } cases[] = {
      {true,
       {{"card_no", "AB 12"}},
       "https://x.test/gift?from=app&sc=AB+12&u=42",
       "https://x.test/gift?from=app&sc=AB+12&u=42",
       "plenvik_gift_AB_12.png"},
      {false,
       {{"card_no", "AB 12"}},
       "https://x.test/gift?from=app&sc=AB+12",
       "https://x.test/gift?from=app&sc=AB+12",
       "plenvik_gift_AB_12.png"},
      {true,
       {{"card_no", "AB/12"}, {"gift_link", "https://x.test/g"}},
       "https://x.test/g",
       "https://x.test/g",
       "plenvik_gift_AB_12.png"},
      // No code: no link, and the poster's QR code the configured poster link.
      {true, {}, "", "https://x.test/app", "plenvik_gift_poster.png"},
      // An explicit empty link: no QR code.
      {true, {{"gift_link", ""}}, "", "", "plenvik_gift_poster.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    if (c.signedIn) {
      signInDemo();
    } else {
      app::appUserModel().setUser(std::nullopt);
    }
    // Made after the sign-in or sign-out, because the user's uid is part of the link.
    auto page = pageFor(c.route);
    EXPECT_EQ(page->link(), c.link);
    EXPECT_EQ(page->qrLink(), c.qr);
    EXPECT_EQ(page->fileName(), c.file);
  }
  app::service<app::RemoteConfig>().keyMap.remove("store_credit_link");
  // Without a configured base no link is built, even for a signed-in user with a code.
  EXPECT_EQ(pageFor({{"card_no", "AB12"}})->link(), "");
}

}  // namespace
