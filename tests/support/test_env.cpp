/*
 * Gives tests private home folders, environments for child processes, output paths, file helpers
 * and a wait that keeps Qt events flowing. pointHomeAt changes this process's own environment,
 * whereas the two environment builders return a copy for a child and leave this process untouched.
 * The source and output folders come from environment variables when these are non-empty,
 * otherwise from defaults compiled in.
 */
#include "test_env.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

#include <fstream>
#include <sstream>

namespace testsupport {

void pointHomeAt(const QString& root) {
  QDir dir(root);
  const struct {
    const char* name;
    const char* sub;
  } vars[] = {{"HOME", ""},
              {"XDG_CACHE_HOME", ".cache"},
              {"XDG_CONFIG_HOME", ".config"},
              {"XDG_DATA_HOME", ".local/share"},
              {"XDG_RUNTIME_DIR", "run"}};
  // The empty sub makes HOME the root itself; with root /tmp/t, XDG_DATA_HOME becomes
  // /tmp/t/.local/share.
  for (const auto& v : vars) {
    const QString path = dir.filePath(QString::fromLatin1(v.sub));
    dir.mkpath(path);
    qputenv(v.name, QFile::encodeName(QDir::cleanPath(path)));
  }
  // The XDG specification wants a runtime folder that only its owner can access, which mkpath
  // alone does not ensure.
  QFile::setPermissions(dir.filePath(QStringLiteral("run")),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QProcessEnvironment isolatedEnvironment(const QString& home) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "PLENVIK_CONFIG"})
    env.remove(name);
  env.insert("HOME", home);
  env.insert("XDG_DATA_HOME", home + "/.local/share");
  env.insert("XDG_CONFIG_HOME", home + "/.config");
  env.insert("XDG_CACHE_HOME", home + "/.cache");
  return env;
}

QProcessEnvironment offscreenEnvironment(const QString& home) {
  QProcessEnvironment env = isolatedEnvironment(home);
  env.insert("QT_QPA_PLATFORM", "offscreen");
  // isolatedEnvironment leaves the inherited XDG_RUNTIME_DIR in place, so it is replaced here to
  // keep the child out of the real session's folder.
  const QString runtime = home + "/runtime";
  QDir().mkpath(runtime);
  QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  env.insert("XDG_RUNTIME_DIR", runtime);
  return env;
}

QString sourceDir() {
  const QString fromEnv = qEnvironmentVariable("PLENVIK_SOURCE_DIR");
  return fromEnv.isEmpty() ? QStringLiteral(PLENVIK_SOURCE_DIR_DEFAULT) : fromEnv;
}

QString outputDir() {
  const QString fromEnv = qEnvironmentVariable("PLENVIK_OUTPUT_DIR");
  return fromEnv.isEmpty() ? QStringLiteral(PLENVIK_OUTPUT_DIR_DEFAULT) : fromEnv;
}

QString testOutputDir(const QString& suite) {
  const QString path = QDir(outputDir()).filePath(QStringLiteral("test-output/") + suite);
  QDir().mkpath(path);
  return path;
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  // The condition is tested before the deadline, so it is evaluated at least once, even with a
  // timeout of 0.
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents does not carry out deleteLater() requests here, so a condition waiting for an
    // object to disappear needs them delivered explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(1);
  }
  return true;
}

QString readText(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are handed over
  // before the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace testsupport
