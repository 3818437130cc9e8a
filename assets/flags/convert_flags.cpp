// Converts Debian's country flags (iso-flags-png-320x240: one PNG per ISO 3166 code) into the
// application's flag assets: each flag scaled to 64 × 48 (twice the largest size a page draws
// it at) and saved under its lower-case two-letter code.
//
//   plenvik-convert-flags OUTPUT_DIR SOURCE.png...

#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>

#include <cstdio>

int main(int argc, char** argv) {
  // Only the image codecs are needed: no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: plenvik-convert-flags OUTPUT_DIR SOURCE.png...\n");
    return 2;
  }
  const QString output = QString::fromLocal8Bit(argv[1]);
  for (int i = 2; i < argc; ++i) {
    const QString source = QString::fromLocal8Bit(argv[i]);
    const QString code = QFileInfo(source).completeBaseName().toLower();
    QImage image(source);
    if (image.isNull()) {
      std::fprintf(stderr, "plenvik-convert-flags: cannot read %s\n", argv[i]);
      return 1;
    }
    const QImage scaled = image.convertToFormat(QImage::Format_ARGB32)
                              .scaled(64, 48, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QString target = output + QStringLiteral("/") + code + QStringLiteral(".png");
    if (!scaled.save(target, "PNG", 9)) {
      std::fprintf(stderr, "plenvik-convert-flags: cannot write %s\n", qPrintable(target));
      return 1;
    }
  }
  return 0;
}
