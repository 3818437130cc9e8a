// plenvik-devstack-backend --dir DIR [--config FILE] [--api-mode 3|1|get|zelt] [--hive PROGRAM]
//                          [--chat PROGRAM]
// Starts the development backend on loopback (with --hive also a node server for every node,
// with --chat the chat service at its production and test addresses),
// writes DIR/ca.pem, DIR/client.json and DIR/devstack.json once every host and node listens,
// and runs until SIGTERM or SIGINT. DIR/nodes holds the token file and the nodes' files.

#include "stack.h"
#include "termination.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("plenvik-devstack-backend"));
  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("The development backend: stand-in hub hosts on loopback."));
  parser.addHelpOption();
  parser.addOption({QStringLiteral("dir"),
                    QStringLiteral("Where ca.pem, client.json and devstack.json go."),
                    QStringLiteral("DIR")});
  parser.addOption({QStringLiteral("config"),
                    QStringLiteral("A JSON file merged over the built-in configuration."),
                    QStringLiteral("FILE")});
  parser.addOption({QStringLiteral("api-mode"),
                    QStringLiteral("What the hosts speak: 3, 1, get or zelt."),
                    QStringLiteral("MODE")});
  parser.addOption({QStringLiteral("hive"),
                    QStringLiteral("The node server program; a server runs for every node."),
                    QStringLiteral("PROGRAM")});
  parser.addOption({QStringLiteral("chat"),
                    QStringLiteral("The chat service program; it runs at two addresses."),
                    QStringLiteral("PROGRAM")});
  parser.process(app);
  if (!parser.isSet(QStringLiteral("dir"))) {
    std::fprintf(stderr, "plenvik-devstack-backend: --dir DIR is needed\n");
    return 2;
  }

  devstack::StackOptions options;
  options.apiMode = parser.value(QStringLiteral("api-mode"));
  options.connection.nodeDir =
      QDir(parser.value(QStringLiteral("dir"))).absoluteFilePath(QStringLiteral("nodes"));
  options.connection.hiveProgram = parser.value(QStringLiteral("hive"));
  options.chatProgram = parser.value(QStringLiteral("chat"));
  if (parser.isSet(QStringLiteral("config"))) {
    QFile f(parser.value(QStringLiteral("config")));
    if (!f.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "plenvik-devstack-backend: cannot read %s\n", qPrintable(f.fileName()));
      return 2;
    }
    const QByteArray bytes = f.readAll();
    options.overlay = devstack::Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!options.overlay.is_object()) {
      std::fprintf(stderr, "plenvik-devstack-backend: %s is not a JSON object\n",
                   qPrintable(f.fileName()));
      return 2;
    }
  }

  devstack::BackendStack stack;
  QString error;
  if (!stack.start(options, &error) ||
      !stack.writeFiles(parser.value(QStringLiteral("dir")), &error)) {
    std::fprintf(stderr, "plenvik-devstack-backend: %s\n", qPrintable(error));
    return 1;
  }

  devstack::quitOnTermination(app);
  std::printf("plenvik-devstack-backend: ready, control at %s\n", qPrintable(stack.controlUrl()));
  std::fflush(stdout);
  return app.exec();
}
