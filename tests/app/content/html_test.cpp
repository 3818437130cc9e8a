// The HTML test, the plain-text reduction, the clean-up of server markup, the style sheet, and
// the HTML view itself (pictures through the cache, links, screenshots in the three themes).

#include "content_world.h"

#include "app/content/web/html_content.h"
#include "app/content/web/html_text.h"
#include "app/shell/shell_support.h"

#include <QFile>
#include <QTextDocument>
#include <QTextFrame>

namespace contenttest {
namespace {

// Follows server markup to the screen: the test for HTML, the plain-text form, the style sheet,
// the clean-up and finally the live view in a window. The first four are plain functions and need
// no fixture; the test that changes the shared configuration resets it before and after itself.
// HtmlViewTest writes a small QML file around HtmlContent, loads it and then sets the markup from
// C++. Pictures arrive over the network, so those tests start the backend first and wait until no
// picture is pending before they look at the result.
TEST(LooksLikeHtml, AClosingTagIsHtmlByDefaultAndTheRemotePatternDecides) {
  app::service<app::RemoteConfig>().reset();
  // Comparison signs do not count, and neither does a lone br, since the default looks for a
  // closing tag. The quoted attributes with a > inside check that such a character does not end
  // the tag early.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"a < b and c > d", false},     {"<p>one</p>", true},        {"line<br>break", false},
      {"<a title='x>y'>t</a>", true}, {"</a href=\"x>y\">", true}, {"", false},
  };
  for (const auto& [text, html] : cases)
    EXPECT_EQ(app::looksLikeHtml(QString::fromUtf8(text)), html) << text;
  auto& keys = app::service<app::RemoteConfig>().keyMap;
  keys.insert(QStringLiteral("html_check_regex"), QStringLiteral("<br>"));
  // Both answers are the reverse of the default's, which shows that the remote pattern replaces
  // the built-in one and is not added to it.
  EXPECT_TRUE(app::looksLikeHtml(QStringLiteral("line<br>break")));
  EXPECT_FALSE(app::looksLikeHtml(QStringLiteral("<p>one</p>")));
  // An empty pattern: nothing is HTML. One that does not compile counts as unset.
  keys.insert(QStringLiteral("html_check_regex"), QString());
  EXPECT_FALSE(app::looksLikeHtml(QStringLiteral("<p>one</p>")));
  keys.insert(QStringLiteral("html_check_regex"), QStringLiteral("(unclosed"));
  EXPECT_TRUE(app::looksLikeHtml(QStringLiteral("<p>one</p>")));
  // The configuration is shared by the whole process, so the broken pattern must not reach later
  // tests.
  app::service<app::RemoteConfig>().reset();
}

TEST(HtmlText, PlainTextDropsTagsAndDecodesReferences) {
  // Tags are dropped before references are decoded, so &lt;y&gt; ends as a visible <y> and is not
  // removed as a tag. &#65; is A and &#x42;, which is 66, is B. Unknown references, a lone
  // ampersand and a tag that is never closed stay as text, and spaces are not collapsed.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"<b>bold</b> and <i>it</i>", "bold and it"},
      {"a < b", "a < b"},
      {"x &lt;y&gt; &#65;&#x42; &copy; &unknown; &", "x <y> AB \u00a9 &unknown; &"},
      {"<script>alert(1)</script>kept<style>p{}</style>", "kept"},
      {"<!-- note -->  spaced   text ", "  spaced   text "},
      {"<a href=\"x\"", "<a href=\"x\""},
  };
  for (const auto& [html, text] : cases)
    EXPECT_EQ(app::htmlPlainText(QString::fromUtf8(html)), QString::fromUtf8(text)) << html;
}

TEST(HtmlSheet, TheCallersBodyMergesAndOtherEntriesReplace) {
  // Three kinds of entry: body is merged with the default, p replaces a default, and .mine is new.
  const app::HtmlStyleSheet sheet =
      app::htmlStyleSheet({{"body", QVariantMap{{"fontSize", 20}}},
                           {"p", QVariantMap{{"margin", 2}}},
                           {".mine", QVariantMap{{"color", "#123456"}}}},
                          QStringLiteral("quorvane"));
  const QVariantMap body = app::htmlStyleOf(sheet, QStringLiteral("body"));
  EXPECT_EQ(body.value("fontSize").toInt(), 20);
  // Not given by the caller, so it must come from the default body that the font size was merged
  // into.
  EXPECT_DOUBLE_EQ(body.value("lineHeight").toDouble(), 1.38);
  EXPECT_EQ(body.value("color").value<QColor>(), QColor(Qt::white));
  // Comparing the whole map shows that nothing of the default paragraph style is left beside the
  // margin.
  EXPECT_EQ(app::htmlStyleOf(sheet, QStringLiteral("p")), (QVariantMap{{"margin", 2}}));
  EXPECT_FALSE(app::htmlStyleOf(sheet, QStringLiteral(".mine")).isEmpty());
  // The same entry under another theme: the text colour follows the theme name, white for quorvane
  // and black for tivara.
  EXPECT_EQ(
      app::htmlStyleOf(app::htmlStyleSheet({}, QStringLiteral("tivara")), QStringLiteral("body"))
          .value("color")
          .value<QColor>(),
      QColor(Qt::black));
  // em sizes in pixels of the body's size; the body's style is the wrapper's.
  const QString css = app::htmlStyleSheetCss(sheet);
  // The heading is 1.6 times the body size: 20 x 1.6 = 32. A default body size would give another
  // number, so this also checks that the caller's size is the one used.
  EXPECT_TRUE(css.contains(QStringLiteral(".h1, h1 { font-size: 32px }"))) << css.toStdString();
  EXPECT_TRUE(css.contains(QStringLiteral(".plenvik-body {"))) << css.toStdString();
  // The factor 1.38 is written as a percentage.
  EXPECT_TRUE(css.contains(QStringLiteral("line-height: 138%")));
}

TEST(HtmlCleanUp, HiddenElementsScriptsAndPicturesWithoutAWebAddressAreLeftOut) {
  const app::HtmlStyleSheet sheet = app::htmlStyleSheet({}, QStringLiteral("plenvik"));
  // One input holds all the cases, so the checks below also show that removing one element leaves
  // its neighbours in place.
  const QString out = app::prepareContentHtml(
      QStringLiteral(
          "<p>a<span class=\"x d-none\">hidden<b>deep</b></span>b</p>"
          "<script>steal()</script><img><img src=\"\"><img src=\"file:///etc/passwd\">"
          "<img src=\"data:image/png;base64,AAAA\"><img src=\"qrc:/x.png\">"
          "<img src=\"https://cdn.example/p.png\" width=\"10\" onload=\"x()\">"
          "<p onclick=\"x()\" style=\"background: url(file:///x)\">c</p>"
          "<div class=\"alert alert-danger\">warn</div><iframe src=\"https://x\">in</iframe>"
          "1 < 2"),
      sheet);
  EXPECT_FALSE(out.contains(QStringLiteral("hidden")));
  // The nested element must go with its hidden parent; dropping only the outer tag would let its
  // text through.
  EXPECT_FALSE(out.contains(QStringLiteral("deep")));
  EXPECT_FALSE(out.contains(QStringLiteral("steal")));
  EXPECT_FALSE(out.contains(QStringLiteral("passwd")));
  EXPECT_FALSE(out.contains(QStringLiteral("data:")));
  EXPECT_FALSE(out.contains(QStringLiteral("qrc:")));
  EXPECT_FALSE(out.contains(QStringLiteral("onload")));
  EXPECT_FALSE(out.contains(QStringLiteral("onclick")));
  EXPECT_FALSE(out.contains(QStringLiteral("url(")));
  // The frame goes together with its content: the plain text compared at the end has no "in"
  // between warn and 1.
  EXPECT_FALSE(out.contains(QStringLiteral("iframe")));
  // Six pictures go in. The one without a source, the empty one and the file, data and qrc ones
  // are dropped, which leaves the https one.
  EXPECT_EQ(out.count(QStringLiteral("<img")), 1);
  // The exact tag shows that the width is kept while the event handler is gone.
  EXPECT_TRUE(out.contains(QStringLiteral("<img src=\"https://cdn.example/p.png\" width=\"10\">")));
  EXPECT_TRUE(out.contains(QStringLiteral("1 &lt; 2")));
  // The alert is a one-cell table in its class's colours.
  EXPECT_TRUE(out.contains(QStringLiteral("background-color: #f8d7da")));
  EXPECT_TRUE(out.contains(QStringLiteral("border-color: #f5c2c7")));
  EXPECT_TRUE(out.contains(QStringLiteral("<td style=\"color: #842029\">warn</td></tr></table>")));

  // Reads the result with Qt's own HTML parser, the document class the view uses too, so markup
  // that only looks right as a string would fail here.
  QTextDocument document;
  document.setHtml(out);
  // The picture stands as one object character.
  EXPECT_EQ(document.toPlainText().remove(QChar::ObjectReplacementCharacter).simplified(),
            QStringLiteral("ab c warn 1 < 2"));
}

class HtmlViewTest : public ContentWorld {
 protected:
  // Each call builds a new harness, so an item returned by an earlier call must not be used
  // afterwards. The extra text goes inside HtmlContent as further QML properties.
  QQuickItem* showHtml(const QString& html, const QString& extra = {}) {
    const QString path = imageDir.filePath(QStringLiteral("HtmlView.qml"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral(
                   "import QtQuick\nimport Plenvik.Shell\nimport Plenvik.Content\n"
                   "Rectangle { color: Theme.backgroundColour\n"
                   "  HtmlContent { objectName: \"html\"; x: 12; y: 12; width: parent.width - 24;"
                   " height: implicitHeight; %1 }\n}\n")
                   .arg(extra)
                   .toUtf8());
    // Closed before loading, so that the whole text is on disk when the engine reads it.
    file.close();
    QQuickItem* root = load(QUrl::fromLocalFile(path).toString());
    if (!root) return nullptr;
    auto* view = harness->item(QStringLiteral("html"));
    // Set as a property rather than written into the QML text, which would need its quotes
    // escaped.
    view->setProperty("html", html);
    return view;
  }
};

// The %1 near the end takes a picture tag through QString::arg(), so a further percent sign
// followed by a digit would be taken for a placeholder too.
const char* const kSample =
    "<h2>Getting started</h2><p>Tap <b>connect</b>. <a "
    "href=\"https://www.site.example/help?x=1#top\">"
    "Help</a> <span class=\"text-success\">ok</span> <span class=\"text-danger\">no</span></p>"
    "<div class=\"alert alert-info\">The first connection asks for the system's permission.</div>"
    "<div class=\"alert alert-warning\">Prices differ by region.</div>"
    "<ul><li>Choose a region</li><li>Tap connect</li></ul><ol><li>One</li><li>Two</li></ol>"
    "<table border=\"1\" cellpadding=\"4\"><tr><th>Plan</th><th>Devices</th></tr>"
    "<tr><td>Regular</td><td>1</td></tr><tr><td>VIP</td><td>3</td></tr></table>"
    "<p class=\"d-none\">HIDDEN</p><img><p class=\"text-align-center\">%1</p>";

TEST_F(HtmlViewTest, PicturesComeThroughTheCacheAndTheViewLooksRightInEveryTheme) {
  startContentStack();
  contents().pictures["pics/wide.png"] = Json{{"width", 300}, {"height", 90}, {"seed", "wide"}};
  // The backend offers the picture under its proxy path, followed by the name it was registered
  // with above.
  const QString picture = hub(0) + QStringLiteral("/proxy/web-content/pics/wide.png");
  const QString html =
      QString::fromUtf8(kSample).arg(QStringLiteral("<img src=\"%1\">").arg(picture));
  for (const char* theme : {"quorvane", "plenvik", "tivara"}) {
    SCOPED_TRACE(theme);
    app::applyBrandTheme(QString::fromLatin1(theme));
    QQuickItem* view = showHtml(html);
    ASSERT_NE(view, nullptr);
    const QString text = view->property("plainText").toString();
    EXPECT_FALSE(text.contains(QStringLiteral("HIDDEN")));
    EXPECT_TRUE(text.contains(QStringLiteral("Prices differ by region.")));
    // The backend answers in real time, so this waits for the download and does not move the
    // virtual clock.
    ASSERT_TRUE(waitUntil([&] { return view->property("pendingImages").toInt() == 0; }));
    EXPECT_TRUE(images().contains(picture));
    EXPECT_GT(view->implicitHeight(), 300);
    harness->savePng(QStringLiteral("app.content"), QStringLiteral("html-%1").arg(theme));
  }
  // Three views, one download.
  EXPECT_EQ(requestsTo(QStringLiteral("/proxy/web-content/pics/wide.png")), 1);
  // The cache's own count agrees with the backend's: it outlives the view of each theme, so the
  // second and third views find the picture there.
  EXPECT_EQ(images().downloadsStarted(), 1);
}

TEST_F(HtmlViewTest, AFailedPictureLeavesAnEmptyBoxAndATappedLinkRecordsItsEvent) {
  startContentStack();
  contents().pictures["pics/gone.png"] = Json{{"fail", 404}};
  const QString picture = hub(0) + QStringLiteral("/proxy/web-content/pics/gone.png");
  QQuickItem* view =
      showHtml(QStringLiteral("<p><a href=\"https://www.site.example:8443/help?t=1#x\">"
                              "Help me</a></p><img src=\"%1\" width=\"40\" height=\"40\">")
                   .arg(picture));
  ASSERT_NE(view, nullptr);
  // A failed download must also leave the pending count, otherwise this wait would run out.
  ASSERT_TRUE(waitUntil([&] { return view->property("pendingImages").toInt() == 0; }));
  EXPECT_FALSE(images().contains(picture));
  harness->capture();
  QString atStart;
  // The link is the first text of the view, so a point just inside the top left corner lies on it.
  QMetaObject::invokeMethod(view, "linkAt", Q_RETURN_ARG(QString, atStart), Q_ARG(double, 4),
                            Q_ARG(double, 6));
  EXPECT_EQ(atStart, QStringLiteral("https://www.site.example:8443/help?t=1#x"));
  // The same point for the mouse, in scene coordinates: the view stands 12 pixels in from the left
  // and the top of its parent.
  const QPointF at = view->mapToScene(QPointF(4, 6));
  QTest::mouseClick(&harness->window(), Qt::LeftButton, Qt::NoModifier, at.toPoint());
  ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }));
  EXPECT_EQ(opened, QStringList{"https://www.site.example:8443/help?t=1#x"});
  const QList<Json> launched = events(QStringLiteral("launch_url"));
  ASSERT_EQ(launched.size(), 1);
  // The event keeps the port but drops the query and the fragment, while the desktop gets the
  // address in full.
  EXPECT_EQ(q(launched[0]["url"]), QStringLiteral("https://www.site.example:8443/help"));
}

TEST_F(HtmlViewTest, TheBodysPaddingAndMarginHoldAroundTheFirstAndLastBlocks) {
  // Blocks with margins of their own (headings, paragraphs) first and last: the body's sides
  // still stand around them.
  const QString html = QStringLiteral("<h3>Title</h3><p>Text</p>");
  QQuickItem* plain = showHtml(html, QStringLiteral("styles: ({\"body\": {\"margin\": 0}})"));
  ASSERT_NE(plain, nullptr);
  // Read before the next showHtml(), which destroys this view.
  const qreal base = plain->implicitHeight();
  QQuickItem* padded =
      showHtml(html, QStringLiteral("styles: ({\"body\": {\"margin\": {\"top\": 3, \"bottom\": 4}, "
                                    "\"padding\": {\"top\": 25, \"bottom\": 25}}})"));
  ASSERT_NE(padded, nullptr);
  // Margin and padding add up: 3 + 4 + 25 + 25 = 57 pixels. One pixel is allowed for rounding.
  EXPECT_NEAR(padded->implicitHeight() - base, 57, 1);
  QTextDocument* document = qobject_cast<app::HtmlContent*>(padded)->document();
  // The top margin of the body, 3, and its top padding, 25, together form the margin of the
  // document's root frame.
  EXPECT_EQ(document->rootFrame()->frameFormat().topMargin(), 28);
}

TEST_F(HtmlViewTest, HiddenElementsAndPicturesWithoutSourceLeaveNoGap) {
  const QString list = QStringLiteral("<p>Steps</p><ul><li>Choose a region</li><li>Tap</li></ul>");
  QQuickItem* view = showHtml(list);
  ASSERT_NE(view, nullptr);
  // The same view is used for all the tails, so the width and the styles are the same and only the
  // markup can change the height.
  const qreal base = view->implicitHeight();
  for (const char* tail : {"<img>", "<p class=\"d-none\">Hidden</p>", "<img src=\"\">",
                           "<img><p class=\"d-none\">Hidden</p>"}) {
    SCOPED_TRACE(tail);
    view->setProperty("html", list + QString::fromLatin1(tail));
    // Compared exactly, because even one empty paragraph left behind by a removed element would
    // add the height of a line.
    EXPECT_EQ(view->implicitHeight(), base);
  }
}

}  // namespace
}  // namespace contenttest
