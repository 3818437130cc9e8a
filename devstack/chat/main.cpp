// plenvik-devstack-chat [--settings FILE]
// The chat service of the development stack. Reads its settings (chat_server.h) from FILE, else
// from standard input until its end (so that a TLS key never touches the disk), listens, prints
// one line "ready " + {"production": {...}, "test": {...}, "control": URL} and runs until
// SIGTERM or SIGINT. The development backend starts it this way (devstack/backend/chat_runner.h).

#include "chat_server.h"
#include "termination.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("plenvik-devstack-chat"));
  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("The chat service of the development stack, on loopback."));
  parser.addHelpOption();
  parser.addOption({QStringLiteral("settings"),
                    QStringLiteral("A JSON file with the settings; default: standard input."),
                    QStringLiteral("FILE")});
  parser.process(app);

  QFile in;
  const bool fromFile = parser.isSet(QStringLiteral("settings"));
  if (fromFile) in.setFileName(parser.value(QStringLiteral("settings")));
  if (!(fromFile ? in.open(QIODevice::ReadOnly) : in.open(stdin, QIODevice::ReadOnly))) {
    std::fprintf(stderr, "plenvik-devstack-chat: cannot read the settings\n");
    return 2;
  }
  const QByteArray bytes = in.readAll();
  const devstack::Json settings =
      bytes.trimmed().isEmpty() ? devstack::Json::object()
                                : devstack::Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!settings.is_object()) {
    std::fprintf(stderr, "plenvik-devstack-chat: the settings are not a JSON object\n");
    return 2;
  }

  devstack::chat::ChatServer server(settings);
  QString error;
  bool started = false;
  try {
    started = server.start(&error);
  } catch (const std::exception& e) {
    error = QStringLiteral("settings: ") + QString::fromUtf8(e.what());
  }
  if (!started) {
    std::fprintf(stderr, "plenvik-devstack-chat: %s\n", qPrintable(error));
    return 1;
  }

  devstack::quitOnTermination(app);
  std::printf("ready %s\n", server.describe().dump().c_str());
  std::fflush(stdout);
  return app.exec();
}
