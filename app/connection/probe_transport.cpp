/*
 * Runs the probes' network steps on worker threads and brings each result back to the coroutine
 * that awaits it. A link posts a numbered step to its connection's strand, the connection reports
 * through the mailbox, and a queued call to take() wakes outcomeOf(), which returns the outcome or
 * throws ProbeError. The steps go in the order connect, TLS, exchange, one awaited at a time, as a
 * link keeps a single awaited step number. Links of one transport share its threads and TLS
 * contexts, and a lock guards the context map.
 */
#include "probe_transport.h"

#include "node_probe.h"

#include "app/core/async.h"

#include <QSslConfiguration>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <asio.hpp>
#include <asio/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace app {

// The trusted roots as the worker builds its store from them (DER), numbered: a new set gets a
// new number, and with it a context of its own.
struct ProbeLink::Trust {
  // The key of the context map; comparing numbers spares comparing whole certificate lists.
  quint64 serial = 0;
  std::vector<QByteArray> der;
};

// The threads that run the probes' sockets and TLS sessions (one per core, up to eight: a
// handshake is mostly the processor's work, and two hundred at once are done side by side; each
// connection's steps run in order on its own strand), and the TLS contexts they built.
struct ProbeLink::Worker {
  Worker() : guard(asio::make_work_guard(io)) {
    // hardware_concurrency() may return 0 when the count is unknown, so at least one thread is
    // started; 16 cores give 8 threads. The guard keeps io.run() from returning while there is no
    // work yet.
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    for (unsigned i = 0; i < count; ++i) threads.emplace_back([this] { io.run(); });
  }
  // stop() abandons handlers still queued, so join() waits only for those already running. It must
  // not run on one of these threads, which would then join itself.
  ~Worker() {
    guard.reset();
    io.stop();
    for (std::thread& t : threads) t.join();
  }

  // On a worker thread.
  std::shared_ptr<asio::ssl::context> context(const Trust& trust) {
    // The lock is held during the build too. When many handshakes start with a new set, the first
    // builds the context and the others wait and then find it, instead of each building its own.
    const std::lock_guard<std::mutex> held(contextLock);
    auto it = contexts.find(trust.serial);
    if (it != contexts.end()) return it->second;
    auto made = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    // TLS 1.2 or later, as the default TLS configuration allows.
    made->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1);
    // An empty list falls back on OpenSSL's default certificate locations.
    if (trust.der.empty()) {
      asio::error_code ignored;
      made->set_default_verify_paths(ignored);
    } else {
      X509_STORE* store = SSL_CTX_get_cert_store(made->native_handle());
      // A listed certificate is trusted as it is, also one that is not self-signed.
      X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
      for (const QByteArray& der : trust.der) {
        // d2i_X509 advances the pointer it is given, so it gets a local copy. A certificate that
        // cannot be parsed is skipped, and the store takes its own reference, which is why ours is
        // freed afterwards.
        const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
        if (X509* cert = d2i_X509(nullptr, &p, der.size())) {
          X509_STORE_add_cert(store, cert);
          X509_free(cert);
        }
      }
    }
    // Only the newest set is used again; older ones go with their last connection.
    contexts.clear();
    contexts.emplace(trust.serial, made);
    ++built;
    return made;
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::mutex contextLock;
  std::map<quint64, std::shared_ptr<asio::ssl::context>> contexts;
  // Atomic because it is raised on a worker thread and read through contextsBuilt() without the
  // lock.
  std::atomic<int> built{0};
  std::vector<std::thread> threads;
};

// Where the worker hands a step's outcome: the link while it lives. The lock keeps the link
// from going while an outcome is posted to it; once it is gone nothing more is posted, and
// what was posted already is dropped with the link's other events.
struct ProbeLink::Mailbox {
  std::mutex lock;
  ProbeLink* link = nullptr;

  void post(Outcome outcome) {
    const std::lock_guard<std::mutex> held(lock);
    if (!link) return;
    // The queued call runs take() on the link's own thread, so the worker threads leave the link's
    // waiting state alone.
    QMetaObject::invokeMethod(
        link, [link = link, outcome = std::move(outcome)]() mutable { link->take(outcome); },
        Qt::QueuedConnection);
  }
};

// One connection on the worker threads; every member is touched only on its strand.
struct ProbeLink::Connection : std::enable_shared_from_this<Connection> {
  // The socket and the resolver get the strand as their executor, so their handlers run on it
  // without further binding. The strand must therefore stay declared before them.
  Connection(asio::io_context& io, std::shared_ptr<Mailbox> mailbox)
      : strand(asio::make_strand(io)),
        socket(strand),
        resolver(strand),
        mailbox(std::move(mailbox)) {}

  void succeed(quint64 step, QByteArray answer = {}) {
    Outcome o;
    o.step = step;
    o.ok = true;
    o.answer = std::move(answer);
    mailbox->post(std::move(o));
  }
  void fail(quint64 step, const QString& error, bool addressInUse = false) {
    Outcome o;
    o.step = step;
    o.error = error.isEmpty() ? QStringLiteral("Connection failed") : error;
    o.addressInUse = addressInUse;
    mailbox->post(std::move(o));
  }
  void fail(quint64 step, const asio::error_code& ec) {
    // The socket layer's "address in use" refusal makes the probe re-send the node and retry.
    if (ec == asio::error::address_in_use)
      return fail(step, QStringLiteral("Connection failed"), true);
    fail(step, QString::fromStdString(ec.message()));
  }

  // Each handler holds self, which keeps the connection alive until its last pending operation
  // ends, even when the link is gone.
  void connect(quint64 step, const std::string& address, quint16 port) {
    asio::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(address, ec);
    auto self = shared_from_this();
    const auto connected = [self, step](const asio::error_code& e) {
      if (e) return self->fail(step, e);
      // A refused no-delay option affects only latency, so the connection still counts as made.
      asio::error_code ignored;
      self->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      self->succeed(step);
    };
    // A literal IP address parses without error and skips the resolver; other text is looked up as
    // a host name.
    if (!ec) {
      socket.async_connect(asio::ip::tcp::endpoint(ip, port), connected);
      return;
    }
    resolver.async_resolve(
        address, std::to_string(port),
        [self, step, connected](const asio::error_code& e,
                                const asio::ip::tcp::resolver::results_type& results) {
          if (e) return self->fail(step, QStringLiteral("Host not found"));
          // Tries the resolved endpoints in turn until one accepts, and reports an error if none
          // does.
          asio::async_connect(
              self->socket, results,
              [connected](const asio::error_code& c, const auto&) { connected(c); });
        });
  }

  // Needs a connected socket, as the TLS stream works on it by reference. The context is kept in a
  // member declared before the stream, so it is destroyed after it.
  void handshake(quint64 step, const std::string& name, std::shared_ptr<asio::ssl::context> with) {
    context = std::move(with);
    tls.emplace(socket, *context);
    SSL* ssl = tls->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    asio::error_code notAddress;
    asio::ip::make_address(name, notAddress);
    // An IP address is matched against the certificate's address entries and no server name is
    // sent, since that extension carries host names only. A host name is both sent and checked; a
    // wildcard must then fill its whole label.
    if (!notAddress) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, name.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
    tls->set_verify_mode(asio::ssl::verify_peer);
    auto self = shared_from_this();
    tls->async_handshake(asio::ssl::stream_base::client, [self, step](const asio::error_code& e) {
      if (!e) return self->succeed(step);
      // A certificate failure is reported with OpenSSL's verification text, which says more than
      // the general handshake error.
      const long verify = SSL_get_verify_result(self->tls->native_handle());
      if (verify != X509_V_OK)
        return self->fail(step, QString::fromUtf8(X509_verify_cert_error_string(verify)));
      self->fail(step, e);
    });
  }

  void exchange(quint64 step, QByteArray bytes, qsizetype limit) {
    // async_write does not copy its buffer, so the request must live in a member until the write
    // has ended.
    request = std::move(bytes);
    cap = limit;
    answer.clear();
    auto self = shared_from_this();
    asio::async_write(*tls, asio::buffer(request.constData(), std::size_t(request.size())),
                      [self, step](const asio::error_code& e, std::size_t) {
                        if (e) return self->fail(step, e);
                        self->readMore(step);
                      });
  }

  void readMore(quint64 step) {
    auto self = shared_from_this();
    tls->async_read_some(asio::buffer(chunk),
                         [self, step](const asio::error_code& e, std::size_t n) {
                           // The bytes are added before the error is looked at, so the size limit
                           // also holds for the last read. With a limit of 20000, a first read of
                           // 16384 passes and a second of 4000 makes 20384 and fails; exactly
                           // 20000 is allowed.
                           self->answer.append(self->chunk.data(), qsizetype(n));
                           if (self->answer.size() > self->cap)
                             return self->fail(step, QStringLiteral("the answer is too large"));
                           // The node closes the connection after its answer, with or without a TLS
                           // close.
                           if (e == asio::error::eof || e == asio::ssl::error::stream_truncated)
                             return self->succeed(step, std::move(self->answer));
                           if (e) return self->fail(step, e);
                           // The next read starts only after the last one was handled, so one
                           // chunk buffer is enough.
                           self->readMore(step);
                         });
  }

  // Must run on the strand. Pending operations end with an error, and the outcome they report is
  // dropped by the mailbox or by take() when nobody awaits it.
  void close() {
    asio::error_code ignored;
    resolver.cancel();
    socket.close(ignored);
  }

  asio::strand<asio::io_context::executor_type> strand;
  asio::ip::tcp::socket socket;
  asio::ip::tcp::resolver resolver;
  std::shared_ptr<asio::ssl::context> context;
  std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> tls;
  std::shared_ptr<Mailbox> mailbox;
  QByteArray request, answer;
  qsizetype cap = 0;
  std::array<char, 16384> chunk{};
};

ProbeLink::ProbeLink(std::shared_ptr<Worker> worker, std::shared_ptr<const Trust> trust)
    : worker_(std::move(worker)), trust_(std::move(trust)), mailbox_(std::make_shared<Mailbox>()) {
  // Set before any step is posted, so no worker can be reading it yet and no lock is needed.
  mailbox_->link = this;
  connection_ = std::make_shared<Connection>(worker_->io, mailbox_);
}

ProbeLink::~ProbeLink() {
  {
    // Waits for a post in progress; later ones find null. The connection can outlive the link
    // through its handlers, so the mailbox has to be cut off first.
    const std::lock_guard<std::mutex> held(mailbox_->lock);
    mailbox_->link = nullptr;
  }
  close();
}

void ProbeLink::close() {
  // Repeated calls, such as a timeout followed by the destructor, post a single close. From then
  // on, new steps throw at once.
  if (closed_) return;
  closed_ = true;
  asio::post(connection_->strand, [c = connection_] { c->close(); });
}

void ProbeLink::take(Outcome outcome) {
  // Drops late outcomes: if step 2 timed out, waitingStep_ is 0 or already 3 when its result
  // comes, so it cannot be taken for the answer to another step.
  if (outcome.step != waitingStep_ || !waiting_) return;
  arrived_ = std::move(outcome);
  waiting_->set();
}

QCoro::Task<ProbeLink::Outcome> ProbeLink::outcomeOf(quint64 step, Milliseconds limit,
                                                     QString timeoutText) {
  // The step is already with the worker, but its outcome arrives through this thread's event loop,
  // so it cannot be taken before these fields are set.
  waitingStep_ = step;
  arrived_.reset();
  auto* event = new AsyncEvent(this);
  waiting_ = event;
  auto timedOut = std::make_shared<bool>(false);
  singleShot(limit, event, [event, timedOut] {
    *timedOut = true;
    event->set();
  });
  co_await event->wait();
  waiting_ = nullptr;
  waitingStep_ = 0;
  event->deleteLater();
  // The presence of an outcome decides, not what set the event. On a timeout the step may still be
  // running, so the connection is closed and the link cannot be used again.
  if (!arrived_) {
    close();
    throw ProbeError(timeoutText);
  }
  Outcome outcome = std::move(*arrived_);
  arrived_.reset();
  // A failed step throws without closing the link here; addressInUse travels with the error for
  // the caller to act on.
  if (!outcome.ok) throw ProbeError(outcome.error, outcome.addressInUse);
  co_return outcome;
}

QCoro::Task<> ProbeLink::connectTo(QString address, quint16 port, Milliseconds limit) {
  if (closed_) throw ProbeError(QStringLiteral("Connection failed"));
  const quint64 step = ++lastStep_;
  // The address is converted here and moved into the handler as its own copy, so the worker shares
  // no string with the coroutine.
  asio::post(connection_->strand, [c = connection_, step, a = address.toStdString(), port] {
    c->connect(step, a, port);
  });
  co_await outcomeOf(step, limit, QStringLiteral("Connection timed out"));
}

QCoro::Task<> ProbeLink::startTls(QString serverName, Milliseconds limit) {
  if (closed_) throw ProbeError(QStringLiteral("Connection failed"));
  const quint64 step = ++lastStep_;
  asio::post(connection_->strand,
             [w = worker_.get(), c = connection_, t = trust_, step, n = serverName.toStdString()] {
               c->handshake(step, n, w->context(*t));
             });
  co_await outcomeOf(step, limit, QStringLiteral("TLS handshake timed out"));
}

// Returns the whole answer once the peer has closed the connection, so a link serves one exchange.
QCoro::Task<QByteArray> ProbeLink::exchange(QByteArray request, Milliseconds limit, qsizetype cap) {
  if (closed_) throw ProbeError(QStringLiteral("Connection failed"));
  const quint64 step = ++lastStep_;
  asio::post(connection_->strand,
             [c = connection_, step, request, cap] { c->exchange(step, request, cap); });
  Outcome outcome = co_await outcomeOf(step, limit, QStringLiteral("the answer timed out"));
  co_return std::move(outcome.answer);
}

ProbeTransport::ProbeTransport() : worker_(std::make_shared<ProbeLink::Worker>()) {}

ProbeTransport::~ProbeTransport() = default;

std::unique_ptr<ProbeLink> ProbeTransport::open() {
  const QList<QSslCertificate> roots = QSslConfiguration::defaultConfiguration().caCertificates();
  // The test of trust_ covers the first call, when an empty root list would equal the empty
  // roots_. An unchanged list reuses the same set and so the same TLS context. A changed one
  // raises the number, say from 1 to 2, and the next handshake builds a new context, while open
  // links keep the set they began with.
  if (!trust_ || roots != roots_) {
    auto trust = std::make_shared<ProbeLink::Trust>();
    trust->serial = ++trustSerial_;
    trust->der.reserve(std::size_t(roots.size()));
    for (const QSslCertificate& root : roots) trust->der.push_back(root.toDer());
    roots_ = roots;
    trust_ = std::move(trust);
  }
  return std::make_unique<ProbeLink>(worker_, trust_);
}

// Counts contexts as handshakes build them; opening a link alone does not raise it.
int ProbeTransport::contextsBuilt() const { return worker_->built.load(); }

}  // namespace app
