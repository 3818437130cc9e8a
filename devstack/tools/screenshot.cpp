// plenvik-screenshot FILE.png: saves the whole screen of $DISPLAY as a PNG.

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: plenvik-screenshot FILE.png\n");
    return 2;
  }
  // Built before the screen lookup, because Qt's screens exist only while a QGuiApplication does.
  QGuiApplication app(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) {
    std::fprintf(stderr, "plenvik-screenshot: no screen\n");
    return 1;
  }
  // Window id 0 stands for the whole screen.
  const QPixmap shot = screen->grabWindow(0);
  // A failed grab yields a null pixmap; save() takes the format from the name's suffix.
  if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]))) {
    std::fprintf(stderr, "plenvik-screenshot: cannot save %s\n", argv[1]);
    return 1;
  }
  return 0;
}
