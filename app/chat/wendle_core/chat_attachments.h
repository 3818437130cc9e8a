#pragma once
// Files the customer adds to the next message, and how attachments are shown: the kind of a
// file by its extension, the size limit of each kind, the check of a picked file, the icon of
// a document and the size text of a file.

#include "chat_records.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace app {

// A picked local file and its kind.
struct PendingAttachment {
  QString path;
  QString name;  // the file name shown; never used as a path
  AttachmentType kind = AttachmentType::file;
  bool operator==(const PendingAttachment&) const = default;
};

// At most this many files wait for the next message.
inline constexpr int kMaxPendingAttachments = 5;

// The extensions the document picker offers, in its order.
const QStringList& chatDocumentExtensions();

// video for mp4, mov, avi, mkv, webm; image for jpg, jpeg, png, gif, webp; file otherwise
// (compared after lower-casing).
AttachmentType attachmentTypeForExtension(const QString& extension);

// The size limit of a kind, by its position among the members of AttachmentType: the first
// 50 MiB, the second 10 MiB, the third 25 MiB.
qint64 attachmentSizeLimit(AttachmentType kind);

// The text after the last "." of a path, lower-cased; empty when the path holds no ".".
QString pathExtension(const QString& path);
// The extension of a file name as the attachment views show it: after the last "." of the
// base name, lower-cased; empty without a ".", or when its only "." is the first character.
QString nameExtension(const QString& name);

// The outcome of checking a picked file: its kind when it may be added, else the text value of
// the limit it passed ("50MB", "10MB" or "25MB").
struct AttachmentCheck {
  std::optional<AttachmentType> accepted;
  QString limitText;
};
AttachmentCheck checkAttachmentSize(qint64 length, const QString& path,
                                    std::optional<AttachmentType> kind);

// The icon of a document by its lower-case extension.
enum class DocumentIcon { pdf, text, spreadsheet, slides, archive, generic };
DocumentIcon documentIconFor(const QString& extension);

// "" for none; below 1024 "N B"; above 1048575 "X.Y MB"; otherwise "X.Y KB".
QString formatFileSize(std::optional<qint64> size);

}  // namespace app
