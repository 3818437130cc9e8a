// What the backend answers: the configuration in both forms, the hub report, translations and
// the needle pages, decoded here as a client decodes them.

#include "backend_fixture.h"

#include <QRegularExpression>
#include <QTextDocumentFragment>

#include <openssl/evp.h>

namespace devstacktest {
namespace {

// Asks a started stack for its configuration, hub report, translations and needle pages, and
// compares the answers with client.json and with what the control calls set. page() fetches a
// needle page as raw bytes, needleHosts() cuts out its payloads and undoes their wrapping, and
// aesCtr() decrypts them with key(). Both page() and key() read the stack's client data, so a test
// calls start() before it uses them. Later steps in a test build on the control calls made before
// them.
class Content : public BackendTest {
 protected:
  // The decoded key has to be 32 bytes long, since aesCtr() hands its bare pointer to a 256-bit
  // cipher.
  QByteArray key() const {
    return QByteArray::fromBase64(
        QByteArray::fromStdString(client["app"]["aes_key"].get<std::string>()));
  }

  // CTR turns the cipher into a key stream, so the output is as long as the input and there is no
  // padding for a final call to check. A wrong key gives unreadable bytes, not an error.
  static QByteArray aesCtr(const QByteArray& key, const QByteArray& iv, const QByteArray& data) {
    // The cipher reads 16 bytes from the IV pointer whatever the array holds, so an IV cut short
    // by a damaged payload must stop here.
    if (iv.size() != 16) return {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    QByteArray out(data.size(), Qt::Uninitialized);
    int n = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(n);
    return out;
  }

  // The payloads of a page: between the markers, HTML to text, backslash-u escapes, only the
  // Base64 alphabet, the IV and the cipher text, decrypted without padding, split at "|".
  QStringList needleHosts(const QByteArray& page, QStringList* ivs = nullptr) const {
    QStringList hosts;
    // The lazy match ends at the nearest closing marker, so two payloads on one page stay two
    // matches. The dot has to match line breaks too, as a payload may run over several lines.
    static const QRegularExpression pattern(
        QStringLiteral("emVsdG5lZWRsZQ(?<needle>.*?)L3plbHRuZWVkbGU"),
        QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression escape(QStringLiteral("\\\\u([0-9a-fA-F]{4})"));
    static const QRegularExpression notBase64(QStringLiteral("[^A-Za-z0-9+/=]"));
    auto matches = pattern.globalMatch(QString::fromUtf8(page));
    while (matches.hasNext()) {
      QString text =
          QTextDocumentFragment::fromHtml(matches.next().captured(QStringLiteral("needle")))
              .toPlainText();
      QString unescaped;
      qsizetype at = 0;
      auto escapes = escape.globalMatch(text);
      while (escapes.hasNext()) {
        const auto m = escapes.next();
        unescaped +=
            text.mid(at, m.capturedStart() - at) + QChar(m.captured(1).toUShort(nullptr, 16));
        at = m.capturedEnd();
      }
      // Adds what follows the last escape; without any escape `at` is still 0 and this is the
      // whole text.
      text = unescaped + text.mid(at);
      text.remove(notBase64);
      // 16 bytes of IV make exactly 24 Base64 characters with their padding, so the first 24 are
      // the IV and the rest is a Base64 text of its own.
      const QByteArray iv = QByteArray::fromBase64(text.left(24).toLatin1());
      // Appends, so a caller can pass one list to several calls and compare the IVs.
      if (ivs) *ivs << text.left(24);
      const QByteArray plain = aesCtr(key(), iv, QByteArray::fromBase64(text.mid(24).toLatin1()));
      // Keeps the order of first appearance, which the tests compare. An empty plain text still
      // splits into one empty entry.
      for (const QString& h : QString::fromUtf8(plain).split(QLatin1Char('|')))
        if (!hosts.contains(h)) hosts << h;
    }
    return hosts;
  }

  // `index` counts from 0 in the client's list, while the needle control numbers the pages from
  // "1". For "http" only the path of the listed URL is kept and put behind the plain HTTP base of
  // the pages host.
  QByteArray page(int index, const char* scheme = "https") {
    QString u = q(client["backend"]["needle_pages"][index].get<std::string>());
    if (QLatin1String(scheme) == QLatin1String("http")) u = url("pages", "http") + QUrl(u).path();
    const HttpAnswer a = http("GET", u);
    EXPECT_EQ(a.status, 200);
    return a.body;
  }
};

TEST_F(Content, ConfigurationInBothForms) {
  start();
  // With "auto" the answer takes the form of the path it was asked on; "legacy" and "current" fix
  // the form for either path, so the last two rows ask on the opposite path to show that the
  // setting wins.
  const struct {
    const char* form;
    bool legacyPath;
    bool legacyAnswer;
  } cases[] = {{"auto", false, false},
               {"auto", true, true},
               {"legacy", false, true},
               {"current", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.form) + (c.legacyPath ? " legacy path" : " current path"));
    control("POST", QStringLiteral("/control/config"),
            Json{{"form", c.form}, {"app_update", {{"version", "1.2.3"}}}, {"keys", {{"x", "1"}}}});
    const Json data =
        c.legacyPath
            ? getSigned(url("hub1"), "/light/dispatch/v2?cmd=const&" + commonQuery()).json()["data"]
            : postSigned(url("hub1") + "/api/v3/configurations", commonParams()).json()["data"];
    EXPECT_EQ(data["status"], "ok");
    const Json keys = c.legacyAnswer ? data["const"]["kv"] : data["config"];
    const Json update = c.legacyAnswer ? data["const"]["update"] : data["app_update"];
    // The control call named only "x", so finding the other keys beside it shows that its keys are
    // merged into the defaults.
    EXPECT_EQ(keys["api_version"], "3");
    EXPECT_EQ(keys["config_update_interval"], "15");
    EXPECT_EQ(keys["x"], "1");
    EXPECT_EQ(update["version"], "1.2.3");
    EXPECT_EQ(data.contains("config"), !c.legacyAnswer);
    EXPECT_TRUE(data["last_modified"].contains("config"));
  }
  // Set once and then asked on hub2, where the loop used hub1: the refusal is not tied to one
  // host.
  control("POST", QStringLiteral("/control/config"), Json{{"refusal", "maintenance"}});
  const Json refused =
      postSigned(url("hub2") + "/api/v3/configurations", commonParams()).json()["data"];
  EXPECT_EQ(refused["status"], "fail");
  EXPECT_EQ(refused["reason"], "maintenance");
}

TEST_F(Content, HubReportAnswersTheListsAndIsLogged) {
  start();
  // The inner braces make one-element lists, the shape in which these fields are sent and later
  // found in the log.
  Json fields = {{"hub_invalid", {"https://127.0.0.99:1"}},
                 {"msg", {"refused"}},
                 {"error_type", {"ClientException"}},
                 {"error_code", {"7400"}},
                 {"device_model", "PC"},
                 {"device_os_version", "Debian 12"}};
  const Json common = commonParams();
  for (auto it = common.begin(); it != common.end(); ++it) fields[it.key()] = it.value();
  const Json data = postSigned(url("hub1") + "/api/v3/hub/report", fields).json()["data"];
  EXPECT_EQ(data["status"], "ok");
  EXPECT_EQ(data["hub"], client["backend"]["hub_hosts"]);
  EXPECT_EQ(data["needle"], client["backend"]["needle_pages"]);
  EXPECT_EQ(requests().back()["params"]["hub_invalid"], fields["hub_invalid"]);

  // From here on the report answers these lists instead of the defaults. The empty one must come
  // back empty and not fall back to the default pages.
  control("POST", QStringLiteral("/control/hub-report"),
          Json{{"hub", {url("needle1").toStdString()}}, {"needle", Json::array()}});
  const Json legacy =
      getSigned(url("hub2"), "/api/v2/domain/report?" + commonQuery()).json()["data"];
  EXPECT_EQ(legacy["hub"], Json::array({url("needle1").toStdString()}));
  EXPECT_EQ(legacy["needle"], Json::array());
}

TEST_F(Content, TranslationsPerLanguageOnBothPaths) {
  start();
  EXPECT_EQ(postSigned(url("hub1") + "/api/v3/translations", commonParams("en"))
                .json()["data"]["devstack_hello"],
            "Hello from the development backend");
  // Taken before the change, for its stamp; the language differs from the one changed below.
  const Json before =
      getSigned(url("hub1"), "/api/all/translation?" + commonQuery("zh_hans")).json();
  EXPECT_TRUE(before["data"].contains("devstack_hello"));
  const Json changed =
      control("POST", QStringLiteral("/control/translations"),
              Json{{"lang", "en"}, {"table", {{"extra", "More"}}}, {"merge", true}});
  const Json after = postSigned(url("hub1") + "/api/v3/translations", commonParams("en")).json();
  EXPECT_EQ(after["data"]["extra"], "More");
  EXPECT_TRUE(after["data"].contains("devstack_hello"));
  EXPECT_EQ(after["last_modified"]["translation"], changed["stamp"]);
  // Only a step backwards fails; an equal stamp passes.
  EXPECT_GE(changed["stamp"].get<qint64>(), before["last_modified"]["translation"].get<qint64>());
}

TEST_F(Content, NeedlePagesDecodeWithTheApplicationKey) {
  start();
  const QString needle1 = url("needle1"), needle2 = url("needle2");
  QStringList ivs;
  EXPECT_EQ(needleHosts(page(0), &ivs), QStringList{needle1});
  EXPECT_EQ(needleHosts(page(0, "http"), &ivs), QStringList{needle1})
      << "public pages are served over HTTP too";
  EXPECT_NE(ivs[0], ivs[1]) << "every page served draws a fresh IV";
  // Page 2: a payload split by tags, with a character reference and a backslash-u escape,
  // then a second payload; together each host once.
  const QByteArray wrapped = page(1);
  // Makes sure that the page really carries all three wrappings, or the decoding below would prove
  // nothing about them.
  EXPECT_TRUE(wrapped.contains("<span")) << wrapped.toStdString();
  EXPECT_TRUE(wrapped.contains("&#")) << wrapped.toStdString();
  EXPECT_TRUE(wrapped.contains("\\u00")) << wrapped.toStdString();
  EXPECT_EQ(needleHosts(wrapped), (QStringList{needle2, needle1}));

  // A host may be given by its name, which is published as its URL, or as a full URL, which is
  // published unchanged.
  control("POST", QStringLiteral("/control/needle"),
          Json{{"page", "1"}, {"hosts", {"hub3", "https://127.0.0.77:4443"}}});
  EXPECT_EQ(needleHosts(page(0)),
            (QStringList{url("hub3"), QStringLiteral("https://127.0.0.77:4443")}));

  // What a broken payload decodes to is left open; the test only asks that the host set just
  // before no longer comes out.
  control("POST", QStringLiteral("/control/needle"), Json{{"page", "1"}, {"variant", "broken"}});
  const QStringList broken = needleHosts(page(0));
  EXPECT_FALSE(broken.contains(url("hub3")));
}

TEST_F(Content, NeedlePagesNameSocketHostsInZeltMode) {
  // The wrapping and the cipher are the same in this mode; only the published address changes,
  // from the HTTPS URL to the tcp one.
  start(QStringLiteral("zelt"));
  EXPECT_EQ(needleHosts(page(0)), QStringList{url("needle1", "tcp")});
}

}  // namespace
}  // namespace devstacktest
