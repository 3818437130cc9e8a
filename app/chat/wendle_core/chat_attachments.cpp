/*
 * Sorts a picked file into video, image or plain file by its extension, checks its byte count
 * against the limit of that kind, and turns extensions and sizes into what the attachment views
 * show. checkAttachmentSize chains the first steps: path to extension, extension to kind, kind to
 * limit. The functions share no state and can be called in any order.
 */
#include "chat_attachments.h"

namespace app {

const QStringList& chatDocumentExtensions() {
  static const QStringList list{
      QStringLiteral("pdf"),  QStringLiteral("doc"), QStringLiteral("docx"), QStringLiteral("xls"),
      QStringLiteral("xlsx"), QStringLiteral("ppt"), QStringLiteral("pptx"), QStringLiteral("txt"),
      QStringLiteral("csv"),  QStringLiteral("rtf"), QStringLiteral("zip"),  QStringLiteral("rar")};
  return list;
}

AttachmentType attachmentTypeForExtension(const QString& extension) {
  static const QStringList videos{QStringLiteral("mp4"), QStringLiteral("mov"),
                                  QStringLiteral("avi"), QStringLiteral("mkv"),
                                  QStringLiteral("webm")};
  static const QStringList images{QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                  QStringLiteral("png"), QStringLiteral("gif"),
                                  QStringLiteral("webp")};
  const QString e = extension.toLower();
  if (videos.contains(e)) return AttachmentType::video;
  if (images.contains(e)) return AttachmentType::image;
  return AttachmentType::file;
}

qint64 attachmentSizeLimit(AttachmentType kind) {
  static constexpr qint64 kMiB = 1024 * 1024;
  // The index is the enumerator's numeric value, so reordering AttachmentType or adding a member
  // means changing this table with it.
  static constexpr qint64 byPosition[] = {50 * kMiB, 10 * kMiB, 25 * kMiB};
  return byPosition[static_cast<int>(kind)];
}

QString pathExtension(const QString& path) {
  const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
  return dot < 0 ? QString() : path.mid(dot + 1).toLower();
}

QString nameExtension(const QString& name) {
  const QString base = name.section(QLatin1Char('/'), -1);
  const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
  // A dot at position 0 does not count: ".env" gives an empty text, while "a.tar.gz" gives "gz".
  return dot <= 0 ? QString() : base.mid(dot + 1).toLower();
}

AttachmentCheck checkAttachmentSize(qint64 length, const QString& path,
                                    std::optional<AttachmentType> kind) {
  // A kind given by the caller wins over the one the extension suggests.
  const AttachmentType chosen = kind.value_or(attachmentTypeForExtension(pathExtension(path)));
  const qint64 limit = attachmentSizeLimit(chosen);
  // A file of exactly the limit passes: with 10 MiB, 10485760 bytes are accepted and 10485761
  // return "10MB".
  if (length > limit) return {std::nullopt, QString::number(limit / (1024 * 1024)) + "MB"};
  return {chosen, {}};
}

DocumentIcon documentIconFor(const QString& extension) {
  const QString e = extension.toLower();
  if (e == QLatin1String("pdf")) return DocumentIcon::pdf;
  if (e == QLatin1String("doc") || e == QLatin1String("docx") || e == QLatin1String("rtf") ||
      e == QLatin1String("txt"))
    return DocumentIcon::text;
  if (e == QLatin1String("xls") || e == QLatin1String("xlsx") || e == QLatin1String("csv"))
    return DocumentIcon::spreadsheet;
  if (e == QLatin1String("ppt") || e == QLatin1String("pptx")) return DocumentIcon::slides;
  if (e == QLatin1String("zip") || e == QLatin1String("rar")) return DocumentIcon::archive;
  return DocumentIcon::generic;
}

QString formatFileSize(std::optional<qint64> size) {
  if (!size) return {};
  if (*size < 1024) return QString::number(*size) + QStringLiteral(" B");
  // 1048576 bytes give "1.0 MB"; 1048575 still falls through to the last line, where rounding
  // makes it "1024.0 KB".
  if (*size > 1048575) return QString::number(*size / 1048576.0, 'f', 1) + QStringLiteral(" MB");
  return QString::number(*size / 1024.0, 'f', 1) + QStringLiteral(" KB");
}

}  // namespace app
