/*
 * Saves files by way of a temporary one: writeFileAtomically() picks a unique name, writes and
 * flushes there, then renames over the target and flushes the folder. Failures travel as false
 * plus a text made from errno, so errno has to survive any clean-up before fail() reads it.
 */
#include "atomic_file.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {
bool fail(QString* error, const QString& what) {
  if (error) *error = what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
  return false;
}

void syncFolderOf(const QString& path) {
  const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
  const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Ignored, since the rename has already happened by now and replaceFile() still reports success.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
}  // namespace

bool writeTempFile(const QString& tmpPath, const QByteArray& data, QString* error) {
  const QByteArray name = QFile::encodeName(tmpPath);
  const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(error, QStringLiteral("cannot create ") + tmpPath);
  qsizetype done = 0;
  while (done < data.size()) {
    // write() may take fewer bytes than asked: if 4096 of 10000 go first, the next call starts at
    // offset 4096 with 5904 left.
    const ssize_t n = ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return fail(error, QStringLiteral("cannot write ") + tmpPath);
    }
    done += n;
  }
  if (::fsync(fd) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return fail(error, QStringLiteral("cannot flush ") + tmpPath);
  }
  if (::close(fd) != 0) return fail(error, QStringLiteral("cannot close ") + tmpPath);
  return true;
}

bool replaceFile(const QString& from, const QString& to, QString* error) {
  if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
    return fail(error, QStringLiteral("cannot rename ") + from + QStringLiteral(" to ") + to);
  syncFolderOf(to);
  return true;
}

// The numbers are filled into the suffix alone, so a "%1" in the path stays as it is. Process 4321
// with random value 255 gives ".tmp-4321-00000000000000ff".
QString uniqueTempPath(const QString& path) {
  return path + QStringLiteral(".tmp-%1-%2")
                    .arg(::getpid())
                    .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
}

bool keepAsideAsCorrupt(const QString& path, QString* keptAt) {
  const QString aside = path + QStringLiteral(".corrupt");
  // Set before the move, so it is filled in even when the move fails.
  if (keptAt) *keptAt = aside;
  return replaceFile(path, aside);
}

bool writeFileAtomically(const QString& path, const QByteArray& data, QString* error) {
  const QString tmp = uniqueTempPath(path);
  if (writeTempFile(tmp, data, error) && replaceFile(tmp, path, error)) return true;
  QFile::remove(tmp);
  return false;
}

bool makePrivateDir(const QString& path) {
  if (QFileInfo(path).isDir()) return true;
  const QString parent = QFileInfo(path).absolutePath();
  if (parent != path && !makePrivateDir(parent)) return false;
  // Another process may have made the folder since the check above, so EEXIST counts as success.
  return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0 || errno == EEXIST;
}

}  // namespace platform
