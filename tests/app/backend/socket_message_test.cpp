// The socket-message transport: the scrambling, the reply decoding with its worker gate, and
// every failure code of a session, against the development backend and injected sockets.

#include "backend_world.h"

#include "app/backend/signing.h"
#include "app/backend/socket_message.h"
#include "app/core/service_locator.h"

#include <QTcpSocket>
#include <QTimer>

namespace backendtest {
namespace {

using app::MessageReply;

// The server's side of the reply scrambling, written here from the wire format.
QByteArray serverScramble(const QByteArray& plain) {
  // Byte 0 goes out unchanged, and each later byte is XORed with k and with the plain byte before
  // it. For "abc" k is 3, so the bytes 61 62 63 become 61 00 02. The decoder must therefore chain
  // on the bytes it has already decoded, not on the ones it received.
  QByteArray out = plain;
  // Scrambling keeps the length, so the receiver can work out the same k from what arrives.
  const char k = static_cast<char>(plain.size() % 256);
  for (qsizetype i = 1; i < plain.size(); ++i)
    out[i] = static_cast<char>(plain[i] ^ k ^ plain[i - 1]);
  return out;
}

TEST(SocketScrambling, VectorsOfTheWireFormat) {
  // Requests are XORed throughout, byte 0 included, with the length modulo 256 and without
  // chaining: 300 % 256 is 44, so byte 1 goes from 7 to 43. The casts compare low bytes, since i *
  // 7 soon passes 255.
  QByteArray request(300, Qt::Uninitialized);
  for (int i = 0; i < 300; ++i) request[i] = static_cast<char>(i * 7);
  const QByteArray scrambled = app::scrambleRequestBytes(request);
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(static_cast<unsigned char>(scrambled[i]), static_cast<unsigned char>((i * 7) ^ 44))
        << i;

  // A length of 256 makes k zero, which isolates the chaining: bytes 255, 254, 253 decode to 255,
  // 1, 252.
  QByteArray reply(256, Qt::Uninitialized);
  for (int i = 0; i < 256; ++i) reply[i] = static_cast<char>(255 - i);
  const QByteArray unscrambled = app::unscrambleReplyBytes(reply);
  EXPECT_EQ(unscrambled[0], reply[0]);
  for (int i = 1; i < 256; ++i)
    ASSERT_EQ(unscrambled[i], static_cast<char>(reply[i] ^ unscrambled[i - 1]))
        << "k = 0 leaves the chaining, byte " << i;

  // One byte has k = 1, yet it must come back as it is; applying k to byte 0 would turn "Z" into
  // "[".
  EXPECT_EQ(app::unscrambleReplyBytes(QByteArray("Z")), QByteArray("Z"));
  EXPECT_EQ(app::unscrambleReplyBytes(QByteArray()), QByteArray());
  // The "é" takes two bytes in UTF-8, so k has to come from the byte count and not from the number
  // of characters.
  const QByteArray text = R"({"data":{"mark":"plenvik","list":[1,2,3]},"pad":"é"})";
  EXPECT_EQ(app::unscrambleReplyBytes(serverScramble(text)), text);
}

TEST(SocketMessages, EnvelopeAndReplyForms) {
  // Method and headers are left out of the envelope while unset. The data keeps its insertion
  // order, b before a, which differs from the sorted text that gets signed.
  app::MessageEnvelope envelope;
  envelope.domain = QStringLiteral("127.0.0.11");
  envelope.path = QStringLiteral("/api/v3/ping");
  envelope.data = Json{{"b", 1}, {"a", 2}};
  EXPECT_EQ(envelope.toJson(42),
            R"({"domain":"127.0.0.11","path":"/api/v3/ping","data":{"b":1,"a":2},"timestamp":42})");
  envelope.method = QStringLiteral("POST");
  envelope.headers = Json{{"Accept", "*/*"}};
  EXPECT_EQ(
      envelope.toJson(1),
      R"({"domain":"127.0.0.11","path":"/api/v3/ping","method":"POST","headers":{"Accept":"*/*"},"data":{"b":1,"a":2},"timestamp":1})");

  // These bytes are not valid UTF-8, which is reported as 6006 before JSON comes into play. Valid
  // text that breaks off as JSON is 6007, and its message quotes the text ahead of the reason.
  const MessageReply binary = MessageReply::fromBytes(QByteArray("\xff\xfe\xc3\x28"));
  ASSERT_TRUE(binary.error);
  EXPECT_EQ((*binary.error)["code"], "6006");
  const MessageReply garbage = MessageReply::fromBytes(QByteArray("{\"data\":"));
  ASSERT_TRUE(garbage.error);
  EXPECT_EQ((*garbage.error)["code"], "6007");
  EXPECT_TRUE(q((*garbage.error)["message"]).startsWith("{\"data\": - "));
  EXPECT_FALSE(MessageReply::fromBytes("null").data) << "a null reply holds no data";
  // A reply that is a bare list is wrapped under "data", so callers of dataMap get an object here
  // too.
  EXPECT_EQ(MessageReply::fromBytes("[1]").dataMap(), (Json{{"data", {1}}}));
}

// The error map of a failed exchange, none when it succeeded.
QCoro::Task<std::optional<Json>> exchangeFailure(QUrl target, Json data) {
  // The parameters are taken by value because the coroutine may still be suspended when the
  // caller's arguments are gone. Exceptions other than ZELTException pass through to the awaiting
  // side.
  try {
    co_await app::exchangeEnvelope(target, app::Milliseconds(30000), data);
  } catch (const app::ZELTException& e) {
    co_return e.data();
  }
  co_return std::nullopt;
}

class Sessions : public BackendWorld {
 protected:
  Json signedData() {
    Json data = Json::object();
    // The right side of the assignment is evaluated first, so the signature is made before the
    // "sign" key exists. signRequest also adds the timestamp to data, which must travel along for
    // the signature to match.
    data["sign"] = app::signRequest(data).toStdString();
    return data;
  }
  // The error map of a failed exchange (none when it succeeded).
  std::optional<Json> failureOf(const QString& url, app::Milliseconds step = app::Milliseconds(0)) {
    QUrl target(url + QStringLiteral("/api/v3/ping"));
    return await(exchangeFailure(target, signedData()), step);
  }
};

TEST_F(Sessions, AnExchangeCarriesOneSignedEnvelope) {
  startStack(QStringLiteral("zelt"));
  const Json reply = await(
      app::exchangeEnvelope(QUrl(hub(0) + "/api/v3/ping"), app::Milliseconds(30000), signedData()));
  EXPECT_EQ(reply["data"]["mark"], "plenvik-devstack");
  const Json log = requests();
  // The log comes from the backend, so one entry with sign "ok" shows that a single envelope
  // arrived and that its signature held there. The domain is logged without the port.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["transport"], "tcp");
  EXPECT_EQ(log[0]["domain"], "127.0.0.11");
  EXPECT_EQ(log[0]["sign"], "ok");
}

TEST_F(Sessions, EveryFailureHasItsCode) {
  startStack(QStringLiteral("zelt"));
  auto* h = host(hub(0));
  // Each row pairs an injected fault with the code, message start and type it must produce.
  // Messages are compared by their start because the parser's own wording follows.
  struct Case {
    const char* fault;
    const char* code;
    const char* message;  // the start of it
    const char* type;
  } cases[] = {
      {"empty", "6005", "Empty response", "EmptyResponse"},
      {"binary", "6006", "FormatException", "FormatException"},
      {"garbage", "6007", "{\"data\":{\"mark\":\"plenv - FormatException", "FormatException"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    devstack::HostFault fault;
    fault.kind = QString::fromLatin1(c.fault);
    // The fault is set for one request and set again on each turn, so the cases do not run into
    // one another.
    fault.times = 1;
    h->setFault(fault);
    const auto error = failureOf(hub(0));
    // An ASSERT leaves the test here, which keeps an empty optional from being dereferenced below.
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["code"], c.code);
    EXPECT_TRUE(q((*error)["message"]).startsWith(QString::fromUtf8(c.message)))
        << (*error)["message"];
    EXPECT_EQ((*error)["type"], c.type);
  }

  h->setDown(true);
  const auto refused = failureOf(hub(0));
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["code"], "6001");
  EXPECT_TRUE(q((*refused)["message"]).startsWith("SocketException: ")) << (*refused)["message"];
  EXPECT_TRUE(app::ZELTException::fromErrorMap(*refused).isConnectFailure());
  h->setDown(false);

  // No reply within 30 seconds: "6004"; the reply that comes afterwards is dropped.
  h->setDelayMs(300);
  // The 30000 ms limit runs on the virtual clock, which the 10000 ms step passed to await moves
  // along, so it expires while the host still holds its reply back for 300 ms.
  const auto late = failureOf(hub(0), app::Milliseconds(10000));
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)["code"], "6004");
  EXPECT_EQ((*late)["message"], "Connection timeout");
  EXPECT_EQ((*late)["type"], "TimeoutException");
  // The condition is never true, so this just keeps waiting for 400 ms, longer than the host's 300
  // ms delay. The late reply thus falls due before the next exchange begins.
  testsupport::waitFor([] { return false; }, 400);

  // A reply past the size limit ends the exchange.
  h->setDelayMs(0);
  // The limit is read from the settings, so lowering it to 16 makes an ordinary reply too large.
  // The failure shares code 6003 with a connection lost while receiving.
  platform::Settings::instance().set(QStringLiteral("backend.socket_reply_limit"), 16);
  const auto large = failureOf(hub(0));
  ASSERT_TRUE(large);
  EXPECT_EQ((*large)["code"], "6003");
  EXPECT_TRUE(q((*large)["message"]).contains("larger than 16 bytes"));
}

// A socket whose writes fail.
class FailingWriteSocket : public QTcpSocket {
 protected:
  // The connection itself is opened as usual and only the write reports -1, which is what sets
  // 6002 apart from the refused connection's 6001. The error string set here ends up in the
  // message.
  qint64 writeData(const char*, qint64) override {
    setErrorString(QStringLiteral("Broken pipe"));
    return -1;
  }
};

// A socket that reports a network error once the request is written.
class DroppingSocket : public QTcpSocket {
 protected:
  qint64 writeData(const char* data, qint64 size) override {
    // The zero timer fires on a later turn of the event loop, after write has returned, so the
    // error counts as a receive failure. Error and text are set before the signal because its
    // slots may read them. With this as context, the timer lapses if the socket is destroyed
    // first.
    QTimer::singleShot(0, this, [this] {
      setSocketError(QAbstractSocket::NetworkError);
      setErrorString(QStringLiteral("Network dropped"));
      Q_EMIT errorOccurred(QAbstractSocket::NetworkError);
    });
    return QTcpSocket::writeData(data, size);
  }
};

// Sessions get their sockets from a factory of T.
template <typename T>
void useSockets() {
  class Factory final : public app::SocketFactory {
   public:
    // The factory keeps no pointer to the socket, so whoever asked for it has to own it.
    QTcpSocket* createSocket() override { return new T; }
  };
  app::ServiceLocator::instance().registerSingleton<app::SocketFactory>(
      std::make_shared<Factory>());
}

TEST_F(Sessions, WriteAndReceiveFailuresOfTheConnection) {
  startStack(QStringLiteral("zelt"));
  // The real reply is held back for 200 ms so that it cannot overtake the error raised by
  // DroppingSocket.
  host(hub(0))->setDelayMs(200);
  useSockets<FailingWriteSocket>();
  const auto write = failureOf(hub(0));
  ASSERT_TRUE(write);
  EXPECT_EQ((*write)["code"], "6002");
  EXPECT_EQ((*write)["message"], "SocketException: Broken pipe");

  // Registering again replaces the previous factory, so the next session gets the new kind of
  // socket.
  useSockets<DroppingSocket>();
  const auto receive = failureOf(hub(0));
  ASSERT_TRUE(receive);
  EXPECT_EQ((*receive)["code"], "6003");
  EXPECT_EQ((*receive)["message"], "SocketException: Network dropped");
  EXPECT_EQ((*receive)["type"], "SocketException");
}

TEST_F(Sessions, LargeRepliesWaitForADecodingPermit) {
  auto& gate = app::service<app::DecryptGate>();
  const QByteArray large = serverScramble("{\"data\":\"" + QByteArray(600000, 'x') + "\"}");
  const QByteArray medium = serverScramble("{\"data\":\"" + QByteArray(100000, 'y') + "\"}");

  // The outcomes are shared because the decodings finish later and write their results through
  // them.
  std::vector<std::shared_ptr<detail::Outcome<MessageReply>>> outs;
  // The gate has two permits. decodeReply runs up to the gate as soon as it is called, so the
  // counts can be checked without a turn of the event loop.
  for (int i = 0; i < 3; ++i) {
    outs.push_back(std::make_shared<detail::Outcome<MessageReply>>());
    detail::keep(app::decodeReply(large, std::nullopt), outs.back());
  }
  EXPECT_EQ(gate.inUse(), 2) << "two on workers";
  EXPECT_EQ(gate.waiting(), 1) << "the third waits";
  auto inlineOut = std::make_shared<detail::Outcome<MessageReply>>();
  detail::keep(app::decodeReply(medium, std::nullopt), inlineOut);
  EXPECT_TRUE(inlineOut->done) << "a medium reply finding no permit is decoded at once";
  EXPECT_EQ((*inlineOut->value->data)["data"].get<std::string>().size(), 100000u);
  // Waiting lets the workers finish; a permit given back by one of the first two lets the third
  // decode.
  ASSERT_TRUE(
      testsupport::waitFor([&] { return outs[0]->done && outs[1]->done && outs[2]->done; }));
  for (const auto& o : outs)
    EXPECT_EQ((*o->value->data)["data"].get<std::string>().size(), 600000u);
  EXPECT_EQ(gate.inUse(), 0);

  // A wait past its time-out fails; a released permit passes to the next waiter.
  auto holdA = coretest::finish(clock.get(), gate.acquire(std::nullopt));
  auto holdB = coretest::finish(clock.get(), gate.acquire(std::nullopt));
  auto late = coretest::finish(clock.get(), gate.acquire(app::Milliseconds(100)));
  auto patient = coretest::finish(clock.get(), gate.acquire(std::nullopt));
  EXPECT_EQ(gate.waiting(), 2);
  // The limit counts as passed at exactly 100 ms. The expired waiter must leave the queue, or the
  // release below would hand the permit to it and not to patient.
  clock->advance(app::Milliseconds(100));
  ASSERT_TRUE(late->done);
  ASSERT_TRUE(late->error);
  EXPECT_EQ(app::failureText(late->error), "Decrypt semaphore timeout");
  gate.release();
  EXPECT_TRUE(patient->done);
  EXPECT_EQ(gate.inUse(), 2) << "the permit passed on";
  // Permits are given back by hand: one release for the permit still held from the start, one for
  // the permit passed to patient.
  gate.release();
  gate.release();
  EXPECT_EQ(gate.inUse(), 0);
}

TEST_F(Sessions, ReplyDecodingThatFindsNoPermitInTimeIsDecryptQueueTimeout) {
  startStack(QStringLiteral("zelt"),
             Json{{"remote_config", {{"keys", {{"bulk", std::string(600000, 'z')}}}}}});
  auto& gate = app::service<app::DecryptGate>();
  // The test takes both permits before sending, so the reply, made large by the 600000 characters
  // of configuration, has to queue.
  ASSERT_TRUE(gate.tryAcquire());
  ASSERT_TRUE(gate.tryAcquire());
  Json data = Json::object();
  data["sign"] = app::signRequest(data).toStdString();
  auto out = std::make_shared<detail::Outcome<std::optional<Json>>>();
  detail::keep(exchangeFailure(QUrl(hub(0) + "/api/v3/configurations"), data), out);
  // The clock may move only once the reply is waiting at the gate; earlier, the 30 seconds would
  // end the exchange itself with 6004 and not 6008.
  ASSERT_TRUE(testsupport::waitFor([&] { return gate.waiting() == 1; }, 10000))
      << "the reply arrived and waits";
  clock->advance(app::Milliseconds(30000));
  ASSERT_TRUE(out->done);
  // There are two layers: the outer value says the coroutine ended without throwing, the inner one
  // holds the error map.
  ASSERT_TRUE(out->value && *out->value);
  EXPECT_EQ((**out->value)["code"], "6008");
  EXPECT_EQ((**out->value)["message"], "Decrypt queue timeout");
  gate.release();
  gate.release();
}

}  // namespace
}  // namespace backendtest
