// scripts/devstack start and stop: the files it writes, what they name, and a clean stop.

#include "backend_fixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

namespace devstacktest {
namespace {

// The exit code starts at -1, so a value that was never filled in does not look like success.
struct ScriptRun {
  int exitCode = -1;
  QByteArray output;
};

// Runs the script through bash by its path in the source tree, so neither its execute bit nor the
// test's working directory matters. Error output is merged in, so a failed start can be printed
// whole.
ScriptRun devstackScript(const QStringList& arguments) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QStringLiteral("bash"),
          QStringList{QDir(testsupport::sourceDir()).filePath(QStringLiteral("scripts/devstack"))} +
              arguments);
  // A script still running after 60 seconds records a failure but does not end the test; the
  // caller's check of the exit code follows.
  EXPECT_TRUE(p.waitForFinished(60000));
  return ScriptRun{p.exitCode(), p.readAll()};
}

// Gives null for a file that cannot be opened, so callers check is_object() before they index the
// result.
Json readJson(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return Json();
  return parse(f.readAll());
}

// Has no SetUp that starts a backend: the script does that, and the test fills the fixture's
// members from the files it wrote.
class DevstackScript : public BackendTest {};

TEST_F(DevstackScript, StartWritesTheClientConfigurationAndStopEndsTheStack) {
  QTemporaryDir dir;
  const ScriptRun started =
      devstackScript({QStringLiteral("start"), QStringLiteral("--dir"), dir.path()});
  ASSERT_EQ(started.exitCode, 0) << started.output.toStdString();

  // These are members of the fixture and not locals: postSigned and control are called below
  // without settings, so client, info, tls and constant must be set before the first request.
  client = readJson(dir.filePath(QStringLiteral("client.json")));
  info = readJson(dir.filePath(QStringLiteral("devstack.json")));
  ASSERT_TRUE(client.is_object());
  ASSERT_TRUE(info.is_object());
  const Json& backend = client["backend"];
  EXPECT_EQ(backend["hub_hosts"].size(), 3u);
  EXPECT_EQ(backend["channel_hub_hosts"]["seo"].size(), 1u);
  EXPECT_EQ(backend["needle_pages"].size(), 2u);
  EXPECT_TRUE(q(backend["trusted_root"].get<std::string>())
                  .startsWith(QLatin1String("-----BEGIN CERTIFICATE-----")));
  EXPECT_EQ(backend["sign_constant"].get<std::string>().size(), 40u);
  // Counted as a QString, in UTF-16 units; the size of the std::string would count UTF-8 bytes and
  // differ for characters outside ASCII.
  EXPECT_EQ(q(backend["sign_substitutions"].get<std::string>()).size(), 11);
  // The key is stored as base64, so its length is checked after decoding: 32 bytes, the key size
  // of AES-256.
  EXPECT_EQ(
      QByteArray::fromBase64(QByteArray::fromStdString(client["app"]["aes_key"].get<std::string>()))
          .size(),
      32);
  // The chat service at its production and test addresses, trusted through the same root.
  const QString chat = q(client["chat"]["base_url"].get<std::string>());
  const QString chatTest = q(client["chat"]["test_base_url"].get<std::string>());
  EXPECT_TRUE(chat.startsWith(QLatin1String("https://"))) << chat.toStdString();
  EXPECT_TRUE(chatTest.startsWith(QLatin1String("https://"))) << chatTest.toStdString();
  EXPECT_NE(QUrl(chat).host(), QUrl(chatTest).host());
  // Both files must name the same chat addresses, as one configures the client and the other
  // describes the running stack.
  EXPECT_EQ(info["chat"]["production"]["https"], chat.toStdString());
  EXPECT_EQ(info["chat"]["test"]["https"], chatTest.toStdString());
  EXPECT_EQ(info["ca_file"], dir.filePath(QStringLiteral("ca.pem")).toStdString());
  EXPECT_EQ(info["client_config"], dir.filePath(QStringLiteral("client.json")).toStdString());

  // The stack that runs there: trusted through ca.pem, signed with client.json's settings.
  QFile ca(dir.filePath(QStringLiteral("ca.pem")));
  ASSERT_TRUE(ca.open(QIODevice::ReadOnly));
  // setCaCertificates replaces the default list, so the requests below succeed only if the
  // servers' certificates chain to this ca.pem.
  tls = QSslConfiguration::defaultConfiguration();
  tls.setCaCertificates(QSslCertificate::fromData(ca.readAll()));
  constant = QByteArray::fromStdString(backend["sign_constant"].get<std::string>());
  const QString hub = q(backend["hub_hosts"][0].get<std::string>());
  EXPECT_EQ(postSigned(hub + "/api/v3/ping", commonParams()).json()["data"]["mark"],
            "plenvik-devstack");
  // The ping is the one request logged so far; reading the log through the control does not add to
  // it.
  EXPECT_EQ(control("GET", QStringLiteral("/control/requests")).size(), 1u);
  EXPECT_EQ(http("POST", chat + "/api/v1/client/customers/token", bytes(Json::object())).status,
            401)
      << "no client id";
  // The chat service keeps a log of its own, which holds just the refused token request.
  EXPECT_EQ(http("GET", q(info["chat"]["control"].get<std::string>()) + "/control/requests")
                .json()
                .size(),
            1u);
  // devstack.json names the demo account, and it signs in.
  Json demo = commonParams();
  demo.update(Json{{"name", info["demo_account"]["name"]},
                   {"password", info["demo_account"]["password"]},
                   {"type", "username"}});
  EXPECT_EQ(postSigned(hub + "/api/v3/user/signin", demo).json()["data"]["status"], "ok");

  // The first stack is still running here, and the refused start must leave it alone: the checks
  // below find its chat service alive.
  const ScriptRun again =
      devstackScript({QStringLiteral("start"), QStringLiteral("--dir"), dir.path()});
  EXPECT_NE(again.exitCode, 0) << "a second start in the same folder is refused";

  const pid_t pid = info["pid"].get<pid_t>();
  const pid_t chatPid = info["chat"]["pid"].get<pid_t>();
  // Signal 0 sends nothing and only tests whether the process exists; 0 means that it does.
  EXPECT_EQ(::kill(chatPid, 0), 0);
  const ScriptRun stopped =
      devstackScript({QStringLiteral("stop"), QStringLiteral("--dir"), dir.path()});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.output.toStdString();
  // The backend must be gone by the time stop returns, while its chat service may take a moment
  // longer and is polled.
  EXPECT_NE(::kill(pid, 0), 0) << "the backend is gone";
  EXPECT_TRUE(testsupport::waitFor([chatPid] { return ::kill(chatPid, 0) != 0; }))
      << "and its chat service";
  EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("devstack.json"))));
  // A refused connection shows that nothing listens on the port any more; a timeout or a TLS error
  // would not count.
  EXPECT_EQ(http("GET", hub + "/api/v3/ping").error, QNetworkReply::ConnectionRefusedError);
}

TEST_F(DevstackScript, TheApiModeIsTheStacksOwnSetting) {
  QTemporaryDir dir;
  const ScriptRun started =
      devstackScript({QStringLiteral("start"), QStringLiteral("--dir"), dir.path(),
                      QStringLiteral("--api-mode"), QStringLiteral("zelt")});
  ASSERT_EQ(started.exitCode, 0) << started.output.toStdString();
  client = readJson(dir.filePath(QStringLiteral("client.json")));
  // In this mode the client gets socket addresses for its hubs, and the scheme is what tells it
  // so.
  for (const Json& h : client["backend"]["hub_hosts"])
    EXPECT_TRUE(q(h.get<std::string>()).startsWith(QLatin1String("tcp://")));
  // The stop has to succeed before the next start: in a folder with a running stack any start is
  // refused, and the wrong mode would not be what failed.
  EXPECT_EQ(devstackScript({QStringLiteral("stop"), QStringLiteral("--dir"), dir.path()}).exitCode,
            0);

  const ScriptRun wrong =
      devstackScript({QStringLiteral("start"), QStringLiteral("--dir"), dir.path(),
                      QStringLiteral("--api-mode"), QStringLiteral("4")});
  EXPECT_NE(wrong.exitCode, 0);
  // The output has to name the setting, which ties the failure to the mode and not to some other
  // trouble at start.
  EXPECT_TRUE(wrong.output.contains("api_mode")) << wrong.output.toStdString();
  // Without --dir there is no default folder to fall back on.
  EXPECT_NE(devstackScript({QStringLiteral("start")}).exitCode, 0);
}

}  // namespace
}  // namespace devstacktest
