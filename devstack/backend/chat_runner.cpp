/*
 * Runs the chat service as a child process and learns from it where it listens. start() checks the
 * addresses, gets a certificate for them, writes all settings as one JSON text to the child's
 * standard input and waits for its first line of output. The URLs in that line feed
 * productionUrl(), testUrl() and describe(), which have nothing to report before then.
 */
#include "chat_runner.h"

#include "certificates.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QProcess>

#include <sys/prctl.h>

#include <csignal>

namespace devstack {

ChatRunner::ChatRunner(QObject* parent) : QObject(parent) {}

// Asks the child to end and kills it if it is still there after 3 s, so this can block for about 4
// s.
ChatRunner::~ChatRunner() {
  if (!process_ || process_->state() == QProcess::NotRunning) return;
  process_->terminate();
  if (!process_->waitForFinished(3000)) {
    process_->kill();
    process_->waitForFinished(1000);
  }
}

bool ChatRunner::start(const Json& settings, const TlsMaterial& tls, const QString& program,
                       QString* error) {
  QStringList addresses;
  Json services = Json::object();
  for (const char* name : {"production", "test"}) {
    const Json s = settings.value(name, Json::object());
    const QHostAddress address(textOf(s, "address"));
    if (address.isNull() || !address.isLoopback()) {
      if (error) *error = QStringLiteral("chat.%1 needs a loopback address").arg(name);
      return false;
    }
    addresses << address.toString();
    services[name] = s;
  }
  auto issued = issueServerCertificate(tls, QStringLiteral("chat"), addresses,
                                       {QStringLiteral("localhost")}, 30, error);
  if (!issued) return false;
  clientId_ = textOf(settings, "client_id");
  Json input = {{"services", services},
                {"control", settings.value("control", Json::object())},
                {"client_id", ss(clientId_)},
                {"tls",
                 {{"certificate", issued->certificatePem.toStdString()},
                  {"key", issued->keyPem.toStdString()}}}};
  if (settings.contains("script")) input["script"] = settings["script"];

  process_ = std::make_unique<QProcess>();
  process_->setProgram(program);
  process_->setProcessChannelMode(QProcess::SeparateChannels);
  // Runs in the child between fork and exec, where little more than plain system calls is allowed.
  // Linux sends the signal when the thread that started the child ends, so start() belongs on a
  // thread that lives as long as the backend.
  process_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
  process_->start();
  if (!process_->waitForStarted(5000)) {
    if (error)
      *error = QStringLiteral("the chat service %1 does not start: %2")
                   .arg(program, process_->errorString());
    return false;
  }
  process_->write(compact(input));
  // Closes once the written data is out; the child then sees the end of its input.
  process_->closeWriteChannel();

  const QDeadlineTimer deadline(15000);
  while (!process_->canReadLine()) {
    if (process_->state() == QProcess::NotRunning || deadline.hasExpired()) {
      if (error)
        *error = QStringLiteral("the chat service did not start listening: %1")
                     .arg(QString::fromUtf8(process_->readAllStandardError()).trimmed());
      return false;
    }
    // Short waits let the loop notice within about 100 ms that the child has exited or the time is
    // up.
    process_->waitForReadyRead(100);
  }
  const QByteArray line = process_->readLine().trimmed();
  const QByteArray prefix = "ready ";
  // With exceptions off, text that isn't JSON gives a discarded value, which the object test below
  // catches.
  if (line.startsWith(prefix))
    urls_ = Json::parse(line.mid(prefix.size()).toStdString(), nullptr, false);
  if (!urls_.is_object()) {
    if (error) *error = QStringLiteral("the chat service said: ") + QString::fromUtf8(line);
    // The getters call value(), which throws on anything but an object.
    urls_ = Json::object();
    return false;
  }
  return true;
}

QString ChatRunner::productionUrl() const {
  return textOf(urls_.value("production", Json::object()), "https");
}

QString ChatRunner::testUrl() const { return textOf(urls_.value("test", Json::object()), "https"); }

Json ChatRunner::describe() const {
  Json d = urls_;
  d["pid"] = process_ ? process_->processId() : 0;
  d["client_id"] = ss(clientId_);
  return d;
}

}  // namespace devstack
