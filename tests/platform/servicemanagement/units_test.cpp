// The systemd units of the helper, checked by systemd itself (systemd-analyze verify), and
// the installed paths they name.

#include "platform/servicemanagement/units.h"
#include "platform/servicemanagement/install_paths.h"

#include "test_env.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace platform::servicemanagement;
using ::testing::HasSubstr;

namespace {

TEST(HelperUnits, NameTheInstalledPathsAndKeepTheInstallerRunning) {
  const UnitPaths paths = installedUnitPaths();
  EXPECT_EQ(paths.socketPath, "/run/plenvik/com.plenvik424.mac.helper.sock");
  EXPECT_THAT(socketUnit(paths),
              HasSubstr("ListenStream=/run/plenvik/com.plenvik424.mac.helper.sock\n"));
  // With Accept=no systemd hands the listening socket itself to one service, instead of starting
  // an instance for each connection.
  EXPECT_THAT(socketUnit(paths), HasSubstr("Accept=no\n"));
  EXPECT_THAT(serviceUnit(paths),
              HasSubstr("ExecStart=/usr/libexec/plenvik/com.plenvik424.mac.helper --config "
                        "/etc/plenvik/com.plenvik424.mac.helper.json\n"));
  // On a stop systemd then kills only the main process. The default would end every process in the
  // unit's control group, an installer started by the helper included.
  EXPECT_THAT(serviceUnit(paths), HasSubstr("KillMode=process\n"));
}

TEST(HelperUnits, PassSystemdAnalyzeVerify) {
  const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
  if (analyze.isEmpty()) GTEST_SKIP() << "systemd-analyze is not installed";
  QTemporaryDir dir;
  // The same units with paths that exist here (verify checks the executable).
  const UnitPaths paths{testsupport::outputDir().toStdString() + "/bin/com.plenvik424.mac.helper",
                        dir.filePath("helper.json").toStdString(),
                        dir.filePath("run/helper.sock").toStdString()};
  const QString socket = dir.filePath(QStringLiteral("com.plenvik424.mac.helper.socket"));
  const QString service = dir.filePath(QStringLiteral("com.plenvik424.mac.helper.service"));
  // Each file is closed at the end of its round, so the text is complete before systemd-analyze
  // reads it. Both files share one base name, by which systemd pairs a socket with its service by
  // default.
  for (const auto& [file, text] :
       {std::pair{socket, socketUnit(paths)}, std::pair{service, serviceUnit(paths)}}) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromStdString(text));
  }
  QProcess p;
  // The two units are verified together, so that one can be resolved from the other. --man=no
  // leaves out the check that documented manual pages exist.
  p.start(analyze, {QStringLiteral("verify"), QStringLiteral("--man=no"), socket, service});
  ASSERT_TRUE(p.waitForFinished(30000));
  // Both streams are gathered because the tool can print a warning and still exit with 0; the test
  // accepts no output at all.
  const QString out = QString::fromUtf8(p.readAllStandardError() + p.readAllStandardOutput());
  EXPECT_EQ(p.exitCode(), 0) << out.toStdString();
  EXPECT_TRUE(out.trimmed().isEmpty()) << out.toStdString();
}

}  // namespace
