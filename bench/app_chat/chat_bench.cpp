// One poll that adds a message to a chat of 5,000 messages: the store's snapshot, the
// controller's merge with unsent messages, its view items, and the rows the conversation
// builds from them. The chat service is a scripted stand-in that answers at once.

#include "instant_service.h"

#include "app/chat/wendle_core/chat_controller.h"
#include "app/core/clock.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace {

constexpr int kMessages = 5000;

using chatbench::InstantService;

app::ChatMessage message(qint64 id) {
  app::ChatMessage m;
  m.id = id;
  m.chatId = 1;
  m.chatSessionId = 1 + id / 500;
  static const char* authors[] = {"customer", "ai", "agent"};
  m.authorType = QString::fromLatin1(authors[id % 3]);
  m.content = QStringLiteral("Message number %1 with a few words in it").arg(id);
  m.createdAt = QDateTime(QDate(2026, 1, 1), QTime(8, 0), Qt::UTC).addSecs(id * 97).toLocalTime();
  if (id % 10 == 0) m.replyToMessageId = id - 3;
  return m;
}

void pollAddingOneMessage(benchmark::State& state) {
  app::ScopedVirtualClock clock;
  clock->advance(app::Milliseconds(0));
  app::ChatConfig config;
  config.customer.externalId = QStringLiteral("bench");
  config.baseUrl = [] { return QStringLiteral("https://chat.bench"); };
  config.tokenFetcher = [](app::ChatCustomer) -> QCoro::Task<QString> {
    co_return QStringLiteral("t");
  };
  config.httpClient = std::make_shared<InstantService>();
  app::ChatController controller(config, app::readChatStrings(QStringLiteral("en")));
  controller.start();
  std::vector<app::ChatMessage> history;
  for (qint64 id = 1; id <= kMessages; ++id) history.push_back(message(id));
  controller.client()->store()->upsert(history);
  qint64 next = kMessages + 1;
  std::size_t rows = 0;
  for (auto _ : state) {
    const std::vector<app::ChatMessage> batch{message(next++)};
    controller.client()->store()->upsert(batch);
    rows = app::buildChatRows(controller.items(), controller.sessionEnded(),
                              controller.skippedSessionGaps(), controller.sessionViewList(),
                              controller.hasEarlier(), controller.texts(), app::clock().now())
               .size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["items"] = static_cast<double>(controller.items().size());
  state.counters["rows"] = static_cast<double>(rows);
  controller.close();
}
// 200 polls take the chat from 5,000 to 5,200 messages.
BENCHMARK(pollAddingOneMessage)->Unit(benchmark::kMillisecond)->Iterations(200)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
