#pragma once
// Shared helpers of the test executables.

#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <ostream>
#include <string>

// Readable values in GoogleTest's messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) {
  *os << '[';
  for (qsizetype i = 0; i < l.size(); ++i) *os << (i ? ", \"" : "\"") << l[i].toStdString() << '"';
  *os << ']';
}

namespace testsupport {

// Points HOME and the XDG folders at `root` (created as needed).
void pointHomeAt(const QString& root);

// The environment of a child application that sees only `home`: this process's environment
// without a display, a platform choice or a configuration file, and HOME and the XDG data,
// configuration and cache folders under `home`.
QProcessEnvironment isolatedEnvironment(const QString& home);
// The same, offscreen, with the private runtime folder `home`/runtime (made here).
QProcessEnvironment offscreenEnvironment(const QString& home);

// The repository's source folder and the build output folder (bin/, lib/).
QString sourceDir();
QString outputDir();
// A folder for files a test keeps (screenshots), under the build tree.
QString testOutputDir(const QString& suite);

// Processes events until `condition` holds or `timeoutMs` of real time passed.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 5000);

// Reads a whole text file (empty when missing).
QString readText(const QString& path);

// Reads a whole file's bytes (empty when missing); writes bytes, replacing the file.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace testsupport
