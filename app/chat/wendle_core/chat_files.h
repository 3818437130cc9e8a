#pragma once
// The chat's own files: a private folder (0700, the user's alone) for the copies of picked
// photos and for videos fetched to be played. The customer's picked files are never changed.

#include "chat_api.h"

#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

// The folder, made when missing; empty when it cannot be made private.
QString chatPrivateFolder();
// Removes the folder's files older than `maxAgeMs`.
void purgeChatPrivateFolder(qint64 maxAgeMs);

// A JPEG copy of a picked photo in the private folder, at most `maxWidth` wide at `quality`;
// none when the photo cannot be decoded or the copy cannot be written.
std::optional<QString> reencodePickedImage(const QString& path, int maxWidth, int quality);

// A service video (https) fetched through the chat's HTTP client into the private folder, once
// per address; none on any failure or when it is larger than `maxBytes`.
QCoro::Task<std::optional<QString>> fetchChatVideo(std::shared_ptr<ChatHttpClient> http,
                                                   QString url, qint64 maxBytes);

}  // namespace app
