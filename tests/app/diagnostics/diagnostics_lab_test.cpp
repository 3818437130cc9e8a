// The diagnostics in the network lab (root): a check-IP target measured at a TLS listener on
// port 443 at the web server's address (white.test, found through the lab's resolver), a closed
// one (black.test: nothing listens on 443 there), one whose certificate names another host, and
// the DNS latency test against the lab's resolver. The lab's servers run in their namespaces;
// the cases that measure run inside the client namespace, in a copy of this executable that
// `ip netns exec` starts there (which also gives that copy the lab's resolver).

#include "netlab.h"

#include "app/diagnostics/check_ip.h"
#include "app/diagnostics/dns_latency_test.h"
#include "platform/config/settings.h"
#include "test_env.h"

#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

namespace {

// Set, to the lab CA's certificate file, in the copy that runs inside the client namespace.
constexpr const char* kLabCa = "PLENVIK_DIAGNOSTICS_LAB_CA";

#define SKIP_OUTSIDE_THE_CLIENT_NAMESPACE()                                                \
  do {                                                                                     \
    if (qEnvironmentVariableIsEmpty(kLabCa))                                               \
      GTEST_SKIP() << "runs inside the lab's client namespace (DiagnosticsLab starts it)"; \
  } while (0)

void trustTheLabsCa() {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.addCaCertificates(QSslCertificate::fromPath(qEnvironmentVariable(kLabCa)));
  QSslConfiguration::setDefaultConfiguration(config);
}

TEST(DiagnosticsInLab, ATlsTargetOn443GetsALatencyAClosedOrMisnamedOneNone) {
  SKIP_OUTSIDE_THE_CLIENT_NAMESPACE();
  trustTheLabsCa();
  const std::optional<int> open =
      QCoro::waitFor(app::probeTarget({"Lab", "white.test", 443, true}));
  ASSERT_TRUE(open) << "the listener at the web server's address answers for white.test";
  EXPECT_LT(*open, 3000);
  EXPECT_EQ(QCoro::waitFor(app::probeTarget({"Closed", "black.test", 443, false})), std::nullopt)
      << "nothing listens there: shown as check_ip_conn_timeout";
  EXPECT_EQ(QCoro::waitFor(app::probeTarget({"Misnamed", "other.test", 443, false})), std::nullopt)
      << "its certificate is white.test's";
}

TEST(DiagnosticsInLab, TheDnsTestAsksTheLabsResolverFiveTimes) {
  SKIP_OUTSIDE_THE_CLIENT_NAMESPACE();
  auto& settings = platform::Settings::instance();
  settings.set(QStringLiteral("diagnostics.dns_test_resolver"), "203.0.113.53");
  settings.set(QStringLiteral("diagnostics.dns_test_name"), "latency.lab");
  app::DnsLatencyTestState state;
  QCoro::waitFor(state.run());
  ASSERT_TRUE(state.resultsReady()) << state.statusKey().toStdString();
  EXPECT_EQ(state.successfulText(), "5");
  EXPECT_LE(state.fastestText().toDouble(), state.averageText().toDouble());
  EXPECT_LE(state.averageText().toDouble(), state.slowestText().toDouble());
}

TEST(DiagnosticsLab, TargetsAndTheDnsTestFromTheClientNamespace) {
  SKIP_WITHOUT_NAMESPACES();
  coretest::NetLab lab;
  ASSERT_FALSE(HasFailure());
  // white.test's listener at the web server's address, and one at other.test's address that
  // also shows white.test's certificate.
  for (const char* address : {"203.0.113.10", "203.0.113.12"}) {
    const QString ready = lab.path(QStringLiteral("tls-%1.ready").arg(address));
    lab.start(lab.internet, QStringLiteral(PLENVIK_NETLAB),
              {"tls", "--listen", address, "--port", "443", "--host", "white.test", "--ca-cert",
               PLENVIK_TEST_PKI "/ca.pem", "--ca-key", PLENVIK_TEST_PKI "/ca.key", "--log",
               lab.path("tls.log"), "--ready", ready});
    ASSERT_TRUE(testsupport::waitFor([&] { return QFile::exists(ready); }, 10000)) << address;
  }
  int code = -1;
  const QString out =
      lab.run(lab.client, QStringLiteral("env"),
              {QStringLiteral("%1=%2").arg(kLabCa, PLENVIK_TEST_PKI "/ca.pem"),
               QCoreApplication::applicationFilePath(), "--gtest_filter=DiagnosticsInLab.*"},
              &code, 120000);
  EXPECT_EQ(code, 0) << out.toStdString();
  EXPECT_TRUE(out.contains("[  PASSED  ] 2 tests")) << out.toStdString();
  // The measurements reached the listeners from the client's address, and the resolver had the
  // five queries.
  EXPECT_TRUE(coretest::waitForLogLine(lab, "tls.log", {coretest::kClientSeen, "connected"}))
      << lab.logLines("tls.log").join('\n').toStdString();
  int queries = 0;
  for (const QString& line : lab.logLines("dns.log"))
    if (line == QStringLiteral("%1 latency.lab A").arg(coretest::kClientSeen)) ++queries;
  EXPECT_EQ(queries, 5);
}

}  // namespace
