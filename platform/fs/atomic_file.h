#pragma once
// Files written whole: the new content goes to a ".tmp" file beside the target, is flushed to
// disk, and then renamed over the target, so that the target holds either its old or its new
// content whatever happens in between (a crash, a full disk, a second writer).

#include <QByteArray>
#include <QString>

namespace platform {

// Writes `data` to `tmpPath` (created user-private, replacing what was there) and flushes it
// to disk.
bool writeTempFile(const QString& tmpPath, const QByteArray& data, QString* error = nullptr);

// Renames `from` over `to` (replacing it) and flushes the folder's entry to disk.
bool replaceFile(const QString& from, const QString& to, QString* error = nullptr);

// A temporary name beside `path` that no other writer uses: `path` + ".tmp-" + the process id
// and a random part, so that two processes (the window and a background run) or two writes
// of one process never share one.
QString uniqueTempPath(const QString& path);

// Both steps, with a uniqueTempPath of `path` as the temporary file. On failure the target is
// unchanged and the temporary file is removed.
bool writeFileAtomically(const QString& path, const QByteArray& data, QString* error = nullptr);

// Moves a damaged `path` aside as `path` + ".corrupt" (replacing an earlier one), so that it
// can be looked at while a fresh file takes its place. False when it could not be moved.
bool keepAsideAsCorrupt(const QString& path, QString* keptAt = nullptr);

// Creates `path` and its parents, user-private (0700) where it creates them.
bool makePrivateDir(const QString& path);

}  // namespace platform
