// A second process for the background-run tests: the application object, then libApp's
// exported background-fetch entry point, which runs one background refresh to its end.

#include <QGuiApplication>

extern "C" int backgroundFetchHeadlessTask(int argc, char** argv);

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("com.plenvik424.mac"));
  return backgroundFetchHeadlessTask(argc, argv);
}
