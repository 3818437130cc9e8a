// The local port check: open and closed loopback ports, a listener that accepts only after the
// 300 ms, the result lines and the dialog that goes with a mounted entry only.

#include "diagnostics_world.h"

#include "app/diagnostics/port_check.h"

#include <QTcpServer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace diagnosticstest;
using app::Milliseconds;

namespace {

class PortCheckTest : public DiagnosticsWorld {
 protected:
  bool probe(quint16 port) {
    auto out = std::make_shared<std::optional<bool>>();
    auto run = [](std::shared_ptr<std::optional<bool>> out, quint16 port) -> QCoro::Task<> {
      *out = co_await app::isLocalPortOpen(port);
    };
    auto task = run(out, port);
    EXPECT_TRUE(stepUntil([&] { return out->has_value(); }, Milliseconds(1000)));
    return out->value_or(false);
  }
  static quint16 freePort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();  // closed again when `s` goes
  }
};

// A loopback listener whose accept queue is full: the kernel drops further handshakes, so a
// connection is set up only once the listener accepts (here: never within the test).
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Fill the queue (a backlog of 0 holds one connection).
    for (int i = 0; i < 2; ++i) {
      fillers_[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fillers_[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::usleep(50000);
  }
  ~FullListener() {
    for (int f : fillers_) ::close(f);
    ::close(fd_);
  }
  quint16 port() const { return port_; }

 private:
  int fd_ = -1;
  int fillers_[2] = {-1, -1};
  quint16 port_ = 0;
};

TEST_F(PortCheckTest, APortIsOpenWhenAConnectionIsSetUpWithin300Ms) {
  QTcpServer open;
  ASSERT_TRUE(open.listen(QHostAddress::LocalHost, 0));
  EXPECT_TRUE(probe(open.serverPort()));
  EXPECT_FALSE(probe(freePort())) << "refused";
  FullListener slow;
  const qint64 start = clock->monotonicMs();
  EXPECT_FALSE(probe(slow.port())) << "not accepted within 300 ms";
  EXPECT_EQ(clock->monotonicMs() - start, 300);
}

TEST_F(PortCheckTest, TheLinesNameEachPortInOrder) {
  EXPECT_EQ(app::portCheckText({{false, 1234}, {false, 9876}}), "1234: closed\n9876: closed");
  EXPECT_EQ(app::portCheckText({{false, 1234}, {true, 9876}}), "1234: closed\n9876: OPEN");
}

TEST_F(PortCheckTest, TheDialogShowsOnlyWhileTheEntryIsMounted) {
  QTcpServer open;
  ASSERT_TRUE(open.listen(QHostAddress::LocalHost, 0));
  const quint16 closed = freePort();
  platform::Settings::instance().set(
      QStringLiteral("diagnostics.local_check_ports"),
      Json::array({std::to_string(closed), std::to_string(open.serverPort())}));
  agreePolicy();
  app::ServiceLocator::instance().registerSingleton<app::splash::Sequence>(
      std::make_shared<app::splash::PassOn>());
  start();
  ASSERT_TRUE(until([&] { return atHome(); }));

  auto entry = std::make_unique<app::PortCheckEntryState>();
  entry->componentComplete();
  entry->check();
  ASSERT_TRUE(stepUntil([&] { return !topDialog().isEmpty(); }, Milliseconds(1000)));
  EXPECT_EQ(topDialog(), app::kPortCheckDialogUrl.toString());
  EXPECT_EQ(topDialogProperties().value("resultText").toString(),
            QString::number(closed) + ": closed\n" + QString::number(open.serverPort()) + ": OPEN");
  router().closeDialog();

  // The entry goes before the probes end: no dialog.
  FullListener slow;
  platform::Settings::instance().set(QStringLiteral("diagnostics.local_check_ports"),
                                     Json::array({std::to_string(slow.port())}));
  entry->check();
  entry.reset();
  stepUntil([] { return false; }, Milliseconds(600));
  EXPECT_EQ(topDialog(), "");
}

}  // namespace
