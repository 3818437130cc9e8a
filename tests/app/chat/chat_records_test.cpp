// The chat records as the service sends them: strict about what identifies a record, lenient
// about the rest, the poll answer row by row, and the writers.

#include "app/chat/wendle_core/chat_records.h"
#include "app/chat/wendle_core/chat_errors.h"

#include <gtest/gtest.h>

namespace {

using app::ChatMessage;

// The smallest complete message, made of the six keys that the writer puts out even when a value
// is missing. The tests patch or damage one field of it at a time.
Json message() {
  return Json{{"id", 5},
              {"chat_id", 1},
              {"chat_session_id", 3},
              {"author_type", "ai"},
              {"content", "Hello"},
              {"created_at", "2026-01-05T08:00:00Z"}};
}

// Gives the text of the ChatFailure that read throws, or an empty string if it returns normally.
// An exception of another type passes through and fails the test, so a non-empty result means the
// reader refused in its own way.
QString failure(const std::function<void()>& read) {
  try {
    read();
  } catch (const app::ChatFailure& e) {
    return e.text();
  }
  return QString();
}

TEST(ChatRecords, MessageReaderTable) {
  struct Case {
    const char* name;
    Json patch;
    std::function<void(const ChatMessage&)> check;
  };
  const Case cases[] = {
      {"no event is a snapshot", Json::object(),
       [](const ChatMessage& m) { EXPECT_EQ(m.event, app::MessageEvent::snapshot); }},
      {"a known event", Json{{"event", "delete"}},
       [](const ChatMessage& m) { EXPECT_EQ(m.event, app::MessageEvent::delete_); }},
      {"an unknown event", Json{{"event", "pin"}},
       [](const ChatMessage& m) { EXPECT_EQ(m.event, app::MessageEvent::unknown); }},
      {"null attachments", Json{{"attachments", nullptr}},
       [](const ChatMessage& m) { EXPECT_TRUE(m.attachments.empty()); }},
      {"feedback with another rating is none", Json{{"feedback", {{"rating", "meh"}}}},
       [](const ChatMessage& m) { EXPECT_FALSE(m.feedback); }},
      {"feedback that is no object is none", Json{{"feedback", "up"}},
       [](const ChatMessage& m) { EXPECT_FALSE(m.feedback); }},
      {"feedback with a reason", Json{{"feedback", {{"rating", "down"}, {"reason", "slow"}}}},
       [](const ChatMessage& m) {
         // ASSERT leaves just this lambda, which is enough to keep the next lines from reading an
         // empty optional.
         ASSERT_TRUE(m.feedback);
         EXPECT_EQ(m.feedback->rating, app::FeedbackRating::down);
         EXPECT_EQ(m.feedback->reason, "slow");
       }},
      {"a reply preview that is no object is none", Json{{"reply_to", 9}},
       [](const ChatMessage& m) { EXPECT_FALSE(m.replyTo); }},
      {"is_system null is false", Json{{"is_system", nullptr}},
       [](const ChatMessage& m) { EXPECT_FALSE(m.isSystem); }},
      {"UTC is held as the same instant in local time", Json::object(),
       [](const ChatMessage& m) {
         // QDateTime compares instants, so the equality below would hold for a UTC value too. The
         // time spec therefore needs its own check. Converting back to UTC makes the result
         // independent of the machine's time zone.
         EXPECT_EQ(m.createdAt.timeSpec(), Qt::LocalTime);
         EXPECT_EQ(m.createdAt.toUTC(), QDateTime(QDate(2026, 1, 5), QTime(8, 0), Qt::UTC));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = message();
    // update() overwrites or adds top-level keys, so an empty patch tests the plain record. Each
    // case starts from a new message and cannot affect the next.
    j.update(c.patch);
    c.check(ChatMessage::fromJson(j));
  }
}

TEST(ChatRecords, BadFieldsFailTheRecord) {
  Json textId = message();
  // An id given as text is refused although it reads as a number, and the failure quotes the whole
  // record.
  textId["id"] = "5";
  EXPECT_EQ(failure([&] { ChatMessage::fromJson(textId); }),
            QStringLiteral("ParseException: Malformed message JSON: ") +
                QString::fromStdString(textId.dump()));

  Json badAttachment = message();
  // The first attachment is complete and the second lacks file_url. One bad attachment fails the
  // whole message; it is not dropped from the list.
  badAttachment["attachments"] = Json::array({Json{{"id", 1},
                                                   {"message_id", 5},
                                                   {"file_type", "image"},
                                                   {"file_url", "https://f.test/a.png"},
                                                   {"created_at", "2026-01-05T08:00:00Z"}},
                                              Json{{"id", 2},
                                                   {"message_id", 5},
                                                   {"file_type", "file"},
                                                   {"created_at", "2026-01-05T08:00:00Z"}}});
  EXPECT_TRUE(failure([&] {
                ChatMessage::fromJson(badAttachment);
              }).startsWith("ParseException: Malformed attachment JSON: "));

  Json mistyped = message();
  // author_id may be absent, as in message(), but when present it has to have the right type. The
  // prefix differs from that of a malformed record.
  mistyped["author_id"] = "12";
  EXPECT_TRUE(failure([&] { ChatMessage::fromJson(mistyped); }).startsWith("TypeError: "));
  Json badDate = message();
  badDate["created_at"] = "yesterday";
  // Requires the reader to refuse the date, without fixing the wording.
  EXPECT_FALSE(failure([&] { ChatMessage::fromJson(badDate); }).isEmpty());
}

TEST(ChatRecords, PollPolicyIntervals) {
  struct Case {
    Json value;
    std::optional<int> seconds;
  };
  // A fraction is cut, not rounded, so 7.9 gives 7. Text counts when it is a whole number: "7" is
  // read, "7.5" is not. Zero, negative, null and unreadable values leave the interval unset.
  const Case cases[] = {{7.9, 7},
                        {"7", 7},
                        {60, 60},
                        {0, std::nullopt},
                        {-3, std::nullopt},
                        {"7.5", std::nullopt},
                        {"soon", std::nullopt},
                        {nullptr, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const auto policy = app::ChatPollPolicy::fromJson(Json{{"poll_interval", c.value}});
    // A useless interval does not remove the policy: it is still there, with interval empty. A
    // policy that is no object, as after the loop, gives none at all.
    ASSERT_TRUE(policy);
    if (c.seconds)
      EXPECT_EQ(policy->interval, std::chrono::seconds(*c.seconds));
    else
      EXPECT_FALSE(policy->interval);
  }
  EXPECT_FALSE(app::ChatPollPolicy::fromJson(Json("every 5 s")));
}

TEST(ChatRecords, PollAnswerRowByRow) {
  Json bad = message();
  bad["id"] = "x";
  // The inner list of messages becomes a JSON array because its elements are records, whereas the
  // lists made of string and value pairs become objects.
  const Json answer{{"messages", {message(), bad, message()}},
                    {"session", {{"is_active", true}, {"session_id", 3}}},
                    {"cursor", 42},
                    {"policy", {{"poll_interval", 9}}}};
  const auto poll = app::ChatPollResult::fromJson(answer);
  // The bad row in the middle is left out and its neighbours survive. Both of these have id 5, so
  // the reader does not merge duplicates.
  EXPECT_EQ(poll.messages.size(), 2u);
  // ASSERT, because first() on an empty list is not allowed.
  ASSERT_EQ(poll.droppedRows.size(), 1);
  EXPECT_EQ(poll.droppedRows.first(), QStringLiteral("ParseException: Malformed message JSON: ") +
                                          QString::fromStdString(bad.dump()));
  EXPECT_EQ(poll.cursor, 42);
  EXPECT_EQ(poll.session.sessionId, 3);
  EXPECT_EQ(poll.policy->interval, std::chrono::seconds(9));

  // Unlike a bad row, a missing cursor or a session that is no object fails the whole answer.
  Json noCursor = answer;
  noCursor.erase("cursor");
  EXPECT_EQ(failure([&] { app::ChatPollResult::fromJson(noCursor); }),
            QStringLiteral("ParseException: Missing or malformed poll cursor: ") +
                QString::fromStdString(noCursor.dump()));
  Json noSession = answer;
  noSession["session"] = "active";
  EXPECT_FALSE(failure([&] { app::ChatPollResult::fromJson(noSession); }).isEmpty());
}

TEST(ChatRecords, AnswersOfConnectStatusAndSessions) {
  const auto connect = app::ChatConnectResult::fromJson(Json{{"chat_id", 4},
                                                             {"session_id", 9},
                                                             {"has_older_sessions", true},
                                                             {"is_new_session", false},
                                                             {"policy", nullptr}});
  EXPECT_EQ(connect.chatId, 4);
  EXPECT_TRUE(connect.hasOlderSessions);
  // A null policy reads the same as no policy.
  EXPECT_FALSE(connect.policy);
  EXPECT_FALSE(failure([&] {
                 // The two flags are missing here, and the reader does not fall back to false for
                 // them.
                 app::ChatConnectResult::fromJson(Json{{"chat_id", 4}, {"session_id", 9}});
               }).isEmpty());

  const auto status = app::ChatSessionStatusInfo::fromJson(Json{{"start_prompt", "Hi?"}});
  // Here a missing flag does have a default: without the active key the status reads as inactive.
  EXPECT_FALSE(status.active);
  EXPECT_EQ(status.startPrompt, "Hi?");

  const auto sessions = app::chatSessionsFromJson(
      Json::array({Json{{"id", 1},
                        {"created_at", "2026-01-01T10:00:00Z"},
                        {"is_active", false},
                        {"ended_by_type", "agent"},
                        {"feedback", {{"rating", "up"}}}},
                   Json{{"id", 2}, {"created_at", "2026-01-02T10:00:00Z"}, {"is_active", true}}}));
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].endedByType, "agent");
  EXPECT_EQ(sessions[0].feedback->rating, app::FeedbackRating::up);
  EXPECT_TRUE(sessions[1].isActive);
  EXPECT_TRUE(failure([&] {
                // A session with just an id fails the whole list, where the poll reader would drop
                // a bad message and go on.
                app::chatSessionsFromJson(Json::array({Json{{"id", 1}}}));
              }).startsWith("ParseException: Malformed session JSON: "));
}

TEST(ChatRecords, WritersReadBack) {
  Json j = message();
  j["attachments"] = Json::array({Json{{"id", 1},
                                       {"message_id", 5},
                                       {"file_type", "image"},
                                       {"file_url", "https://f.test/a.png"},
                                       {"file_name", "a.png"},
                                       {"file_size", 10},
                                       {"created_at", "2026-01-05T08:00:00.250Z"}}});
  j["reply_to_message_id"] = 2;
  j["reply_to"] = {{"id", 2}, {"content", "q"}, {"truncated", true}};
  j["feedback"] = {{"rating", "up"}};
  j["client_id"] = "c-1";
  const ChatMessage m = ChatMessage::fromJson(j);
  const Json written = m.toJson();
  // The input has neither key, so the message holds the defaults, snapshot and false, and the
  // writer leaves both out.
  EXPECT_FALSE(written.contains("event"));
  EXPECT_FALSE(written.contains("is_system"));
  // All seven keys of the attachment come back. The reply preview was given three keys but is
  // written with nine, so its absent values are written out as well.
  EXPECT_EQ(written["attachments"][0].size(), 7u);
  EXPECT_EQ(written["reply_to"].size(), 9u);
  // Reading the written form again has to give an equal message, so whatever the writer omits must
  // be what the reader assumes by default.
  EXPECT_EQ(ChatMessage::fromJson(written), m);

  Json plain = message();
  // A message without content is accepted, and the gap comes back as an explicit null, while an
  // empty attachment list is left out.
  plain.erase("content");
  const Json w = ChatMessage::fromJson(plain).toJson();
  EXPECT_TRUE(w["content"].is_null()) << "the first six keys are always written";
  EXPECT_FALSE(w.contains("attachments"));
}

TEST(ChatRecords, OnlyHttpsServiceFilesAndOwnPicksOpen) {
  app::ChatAttachment a;
  a.id = 3;
  a.fileUrl = QStringLiteral("https://files.test/a.pdf");
  EXPECT_TRUE(a.isOpenable());
  // Each address breaks the rule in its own way: plain http, a file scheme, a bare path, a script
  // scheme, and https without a host.
  for (const char* url : {"http://files.test/a.pdf", "file:///etc/passwd", "/etc/passwd",
                          "javascript:alert(1)", "https:///nohost"}) {
    a.fileUrl = QString::fromLatin1(url);
    EXPECT_FALSE(a.isOpenable()) << url;
  }
  // With a negative id a local path may open, although a bare path was refused above under id 3.
  // The id, not the form of the path, makes the difference.
  a.id = -2;
  a.fileUrl = QStringLiteral("/home/me/picked.png");
  EXPECT_TRUE(a.isOpenable()) << "the customer's own pick before the echo";
}

}  // namespace
