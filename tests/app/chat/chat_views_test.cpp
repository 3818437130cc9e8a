// What the chat views show, apart from the views: file sizes, message times, the kind and icon
// of a file by its name, the capitalised closed-by text, the typing dots' lift, the header by
// ended state and responder, the size check of a picked file at its limit, the error view's
// button, quote titles; the rows' list model keeping its rows across updates; and the chat's
// images (https only, a picked file only while it is there, broken when undecodable or too
// large).

#include "app/chat/wendle_core/chat_attachments.h"
#include "app/chat/wendle_core/chat_files.h"
#include "app/chat/wendle_core/chat_host.h"
#include "app/chat/wendle_core/chat_image.h"
#include "app/chat/wendle_core/chat_row_model.h"
#include "app/chat/wendle_core/chat_view_texts.h"
#include "app/core/service_locator.h"

#include "test_env.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using app::AttachmentType;

// Reads the shipped table, so the literals expected below are tied to its wording and must change
// along with it.
app::ChatStrings english() { return app::readChatStrings(QStringLiteral("en")); }

TEST(ChatViewTexts, FileSizes) {
  struct Case {
    std::optional<qint64> size;
    const char* text;
  };
  // The unit is chosen from the byte count before rounding: 1048575 is still under a megabyte, and
  // 1048575 / 1024 = 1023.999 rounds to "1024.0 KB". An unknown size gives an empty text, which is
  // not the same as a known size of zero.
  for (const Case& c : std::vector<Case>{{std::nullopt, ""},
                                         {0, "0 B"},
                                         {1023, "1023 B"},
                                         {1024, "1.0 KB"},
                                         {1048575, "1024.0 KB"},
                                         {1048576, "1.0 MB"},
                                         {10 * 1048576 + 524288, "10.5 MB"}})
    EXPECT_EQ(app::formatFileSize(c.size), c.text) << c.size.value_or(-1);
}

TEST(ChatViewTexts, MessageTimes) {
  const auto texts = english();
  struct Case {
    int hour, minute;
    const char* text;
  };
  // Hours 0 and 12 both print as 12, and what tells them apart is the AM or PM. Minutes are padded
  // to two digits while hours are not, as in "9:05 AM".
  for (const Case& c : std::vector<Case>{{0, 5, "12:05 AM"},
                                         {9, 5, "9:05 AM"},
                                         {11, 59, "11:59 AM"},
                                         {12, 0, "12:00 PM"},
                                         {23, 30, "11:30 PM"}})
    EXPECT_EQ(app::formatMessageTime(texts, QDateTime(QDate(2026, 1, 5), QTime(c.hour, c.minute))),
              c.text);
}

TEST(ChatViewTexts, KindAndIconOfAFileByItsName) {
  struct Case {
    const char* name;
    const char* extension;  // as the views take it from the name
    AttachmentType kind;    // as the size check takes it from the path
    app::DocumentIcon icon;
  };
  // The names mix cases to show that the extension is lowered before it is looked up. ".env" has
  // its dot at the very front, which counts as part of the name and not as the start of an
  // extension. Video and image names get the generic icon because the specific icons here belong
  // to document types.
  for (const Case& c :
       std::vector<Case>{{"clip.MP4", "mp4", AttachmentType::video, app::DocumentIcon::generic},
                         {"Report.PDF", "pdf", AttachmentType::file, app::DocumentIcon::pdf},
                         {".env", "", AttachmentType::file, app::DocumentIcon::generic},
                         {"notes", "", AttachmentType::file, app::DocumentIcon::generic},
                         {"photo.JPeG", "jpeg", AttachmentType::image, app::DocumentIcon::generic},
                         {"sheet.csv", "csv", AttachmentType::file, app::DocumentIcon::spreadsheet},
                         {"deck.pptx", "pptx", AttachmentType::file, app::DocumentIcon::slides},
                         {"letter.rtf", "rtf", AttachmentType::file, app::DocumentIcon::text},
                         {"logs.rar", "rar", AttachmentType::file, app::DocumentIcon::archive}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::nameExtension(QString::fromLatin1(c.name)), c.extension);
    // The kind goes through `pathExtension` and the icon through `nameExtension`. The two split
    // differently, so each row exercises both.
    EXPECT_EQ(app::attachmentTypeForExtension(app::pathExtension(QString::fromLatin1(c.name))),
              c.kind);
    EXPECT_EQ(app::documentIconFor(app::nameExtension(QString::fromLatin1(c.name))), c.icon);
  }
  // The path's last "." counts for the check, also in a folder's name; no "." is a file.
  EXPECT_EQ(app::pathExtension(QStringLiteral("/tmp/a.b/notes")), "b/notes");
  EXPECT_EQ(app::pathExtension(QStringLiteral("/tmp/notes")), "");
  // With no extension to go by, the kind falls back to a plain file, which also decides the size
  // limit that applies.
  EXPECT_EQ(app::attachmentTypeForExtension(QString()), AttachmentType::file);
}

TEST(ChatViewTexts, APickedFileAtItsLimitPassesAndOneByteMoreDoesNot) {
  struct Case {
    const char* path;
    std::optional<AttachmentType> kind;
    qint64 limit;
    const char* limitText;
  };
  constexpr qint64 mib = 1024 * 1024;
  // Without a given kind the path decides: "clip.mov" is a video with 50 MiB and "notes" a plain
  // file with 25 MiB. A given kind wins over the name, so "v.bin" passed as a video gets the video
  // limit. The limits count in binary units although the text says "MB": 50MB is 52428800 bytes.
  for (const Case& c : std::vector<Case>{{"/p/clip.mov", std::nullopt, 50 * mib, "50MB"},
                                         {"/p/a.png", AttachmentType::image, 10 * mib, "10MB"},
                                         {"/p/notes", std::nullopt, 25 * mib, "25MB"},
                                         {"/p/v.bin", AttachmentType::video, 50 * mib, "50MB"}}) {
    SCOPED_TRACE(c.path);
    const auto at = app::checkAttachmentSize(c.limit, QString::fromLatin1(c.path), c.kind);
    // The limit itself is still allowed: 52428800 bytes pass for a video and 52428801 do not. The
    // assertion stops the test at the first row whose limit is wrong.
    ASSERT_TRUE(at.accepted);
    const auto over = app::checkAttachmentSize(c.limit + 1, QString::fromLatin1(c.path), c.kind);
    EXPECT_FALSE(over.accepted);
    EXPECT_EQ(over.limitText, c.limitText);
  }
  // `accepted` carries the kind that was settled on, not just a yes, so the caller can use it
  // without looking at the name again. The upper-case extension is recognised here as well.
  EXPECT_EQ(*app::checkAttachmentSize(1, QStringLiteral("/p/x.WEBM"), std::nullopt).accepted,
            AttachmentType::video);
}

TEST(ChatViewTexts, CapitalisedClosedByAndTheTypingDotsLift) {
  // Besides raising the first letter this lowers the rest, so an abbreviation loses its capitals.
  // The closed-session texts further down show the same effect.
  EXPECT_EQ(app::capitalizeFirst(QStringLiteral("AI")), "Ai");
  EXPECT_EQ(app::capitalizeFirst(QString()), "");
  EXPECT_EQ(app::capitalizeFirst(QStringLiteral("customer")), "Customer");

  struct Lift {
    double v, p, lift;
  };
  // The rows fit a cycle position x = v - p, wrapped into 0 to 1, with a lift of 2x in the first
  // half and 0 in the second. For v = 0.4 and p = 0.15, x is 0.25 and the lift 0.5. For v = 0.05
  // and p = 0.3, x is -0.25, wraps to 0.75 and gives 0.
  for (const Lift& c : std::vector<Lift>{{0, 0, 0},
                                         {0.25, 0, 0.5},
                                         {0.49, 0, 0.98},
                                         {0.5, 0, 0},
                                         {0.75, 0, 0},
                                         {0.1, 0.15, 0},     // before its phase: wrapped, late
                                         {0.4, 0.15, 0.5},   // a quarter into its cycle
                                         {0.05, 0.3, 0.0}})  // 0.75 into its cycle
    EXPECT_NEAR(app::typingDotLift(c.v, c.p), c.lift, 1e-9) << c.v << " " << c.p;
}

TEST(ChatViewTexts, HeaderTitleAndStatusByEndedStateAndResponder) {
  const auto texts = english();
  struct Case {
    bool ended;
    std::optional<QString> responder;
    const char* title;
    const char* subtitle;
  };
  // Ended wins over the responder: the last row still names an agent but shows the neutral title.
  // A responder the texts don't know, "bot", is treated like none at all.
  for (const Case& c :
       std::vector<Case>{{false, QStringLiteral("agent"), "Support agent", "Connected to an agent"},
                         {false, QStringLiteral("ai"), "Support", "AI assistant is answering"},
                         {false, std::nullopt, "Support", "Online now"},
                         {false, QStringLiteral("bot"), "Support", "Online now"},
                         {true, QStringLiteral("agent"), "Support", "Session ended"}}) {
    EXPECT_EQ(app::chatHeaderTitle(texts, c.ended, c.responder), c.title);
    EXPECT_EQ(app::chatHeaderSubtitle(texts, c.ended, c.responder), c.subtitle);
  }
  EXPECT_EQ(app::awaitingReplyLabel(texts, QStringLiteral("ai")), "AI assistant");
  EXPECT_EQ(app::awaitingReplyLabel(texts, QStringLiteral("agent")), "Agent");
  // Without a responder there is no label, so the caller has to cope with an empty text.
  EXPECT_EQ(app::awaitingReplyLabel(texts, std::nullopt), "");
}

TEST(ChatViewTexts, ClosedSessionsStartPromptsQuotesAndTheErrorViewsButton) {
  const auto texts = english();
  app::SessionClosedEntry entry;
  entry.view.sessionId = 4;
  // With neither an ender nor an end time set, the text says "Unknown" and leaves out the
  // separator and the time altogether.
  EXPECT_EQ(app::sessionClosedText(texts, entry), "Session closed by Unknown");
  entry.view.endedByType = QStringLiteral("ai");
  entry.view.endedAt = QDateTime(QDate(2026, 1, 5), QTime(14, 7));
  // The label "AI assistant" appears as "Ai assistant" because only the first letter stays a
  // capital. The hour 14 turns into 2 PM.
  EXPECT_EQ(app::sessionClosedText(texts, entry), "Session closed by Ai assistant · 2:07 PM");
  entry.dateLabel = QStringLiteral("Today");
  EXPECT_EQ(app::sessionClosedText(texts, entry), "Session closed by Ai assistant · Today 2:07 PM");
  entry.view.endedByType = QStringLiteral("robot");
  // The first 30 characters are 18 for "Session closed by " and 12 for "Wendle_robot", so the date
  // and time are cut off. A type without a text shows its key, since a missing key answers itself,
  // with the first letter raised.
  EXPECT_EQ(app::sessionClosedText(texts, entry).left(30), "Session closed by Wendle_robot");

  // A prompt made of nothing but white space counts as not set and gets the default text, just as
  // a missing one does. A real prompt is trimmed.
  EXPECT_EQ(app::startPromptText(texts, QStringLiteral("  \n ")),
            "Have a question? Our support team is here to help.");
  EXPECT_EQ(app::startPromptText(texts, std::nullopt),
            "Have a question? Our support team is here to help.");
  EXPECT_EQ(app::startPromptText(texts, QStringLiteral(" Ask us! ")), "Ask us!");

  const QDateTime now(QDate(2026, 1, 5), QTime(9, 0));
  app::QuotePreview q;
  q.authorLabel = QStringLiteral("Agent");
  q.createdAt = QDateTime(QDate(2025, 12, 24), QTime(10, 0));
  // The flag selects the form for a reply being written, which has no date even though the quoted
  // message is from another year.
  EXPECT_EQ(app::quoteTitle(texts, q, true, now), "Replying to Agent");
  EXPECT_EQ(app::quoteTitle(texts, q, false, now), "Agent") << "the same session: no date";
  q.fromOtherSession = true;
  EXPECT_EQ(app::quoteTitle(texts, q, false, now), "Agent · from December 24, 2025");
  // Coming from another session is not enough for the date suffix; the quote needs a creation time
  // too.
  q.createdAt.reset();
  EXPECT_EQ(app::quoteTitle(texts, q, false, now), "Agent");

  using app::ChatErrorAction;
  using app::ChatErrorKind;
  const std::optional<QString> link = QStringLiteral("https://help.example/chat");
  // A retryable error offers a retry even when a support link is present. A permanent one offers
  // support, but needs a link that is not empty: both an empty string and no link at all leave the
  // view without a button.
  EXPECT_EQ(app::chatErrorAction({ChatErrorKind::retryable, {}}, link), ChatErrorAction::retry);
  EXPECT_EQ(app::chatErrorAction({ChatErrorKind::permanent, {}}, link), ChatErrorAction::support);
  EXPECT_EQ(app::chatErrorAction({ChatErrorKind::permanent, {}}, QString()), ChatErrorAction::none);
  EXPECT_EQ(app::chatErrorAction({ChatErrorKind::unknown, {}}, std::nullopt),
            ChatErrorAction::none);
}

// ---- the rows' list model

app::ChatRowEntry messageEntry(int id, const QString& text = QStringLiteral("hi")) {
  app::ChatRowEntry e;
  e.row.kind = app::ChatRow::Kind::message;
  app::ChatViewItem item;
  item.id = QString::number(id);
  item.text = text;
  item.createdAt = QDateTime(QDate(2026, 1, 5), QTime(9, 0));
  e.item = item;
  // The key is worked out last because it is taken from the item, which must be filled in by then.
  // Two entries made with the same id are expected to get the same key whatever their text, and
  // that is how the model recognises an edited row.
  e.key = app::chatRowKey(e.row, &*e.item, nullptr);
  return e;
}

std::vector<app::ChatRowEntry> entries(std::initializer_list<int> ids) {
  std::vector<app::ChatRowEntry> out;
  for (int id : ids) out.push_back(messageEntry(id));
  return out;
}

TEST(ChatRowModel, UpdatesKeepTheRowsThatStay) {
  app::ChatRowModel model;
  model.setTexts(english());
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  // Unlike `inserted`, this spy is not cleared along the way, so the check near the end covers
  // every update, the first fill included.
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
  model.setEntries(entries({3, 4, 5}));
  ASSERT_EQ(model.count(), 3);

  // A new message at the end: one insert, nothing else.
  inserted.clear();
  model.setEntries(entries({3, 4, 5, 6}));
  ASSERT_EQ(inserted.size(), 1);
  // The signal's arguments are the parent, the first row and the last row. Four rows after the
  // append make the new one row 3, both first and last.
  EXPECT_EQ(inserted[0][1].toInt(), 3);
  EXPECT_EQ(inserted[0][2].toInt(), 3);
  EXPECT_TRUE(removed.isEmpty());
  EXPECT_TRUE(changed.isEmpty());

  // Older messages in front: inserted before the rows that stay.
  inserted.clear();
  model.setEntries(entries({1, 2, 3, 4, 5, 6}));
  ASSERT_EQ(inserted.size(), 1);
  // The two older messages arrive as one range, rows 0 to 1, and the four that stay move down to
  // rows 2 to 5 without being removed and added again.
  EXPECT_EQ(inserted[0][1].toInt(), 0);
  EXPECT_EQ(inserted[0][2].toInt(), 1);

  // An edit changes its row in place; a delete of the middle removes only that row.
  auto edited = entries({1, 2, 3, 4, 5, 6});
  // Index 3 holds id 4, because the ids start at 1. The new entry keeps that id and differs in its
  // text, so it must be reported as a change and not as a removal with an insert.
  edited[3] = messageEntry(4, QStringLiteral("edited"));
  inserted.clear();
  model.setEntries(edited);
  EXPECT_TRUE(inserted.isEmpty());
  ASSERT_EQ(changed.size(), 1);
  EXPECT_EQ(changed[0][0].toModelIndex().row(), 3);
  EXPECT_EQ(model.data(model.index(3), app::ChatRowModel::RowRole).toMap()["text"], "edited");

  model.setEntries(entries({1, 2, 4, 5, 6}));
  ASSERT_EQ(removed.size(), 1);
  // Id 3 sat at row 2, so the removed range is 2 to 2.
  EXPECT_EQ(removed[0][1].toInt(), 2);
  EXPECT_EQ(removed[0][2].toInt(), 2);
  // A model reset makes an attached view rebuild its rows and lose its place, which is why updates
  // have to be expressed as inserts, removals and changes.
  EXPECT_TRUE(reset.isEmpty());
  // The ids are now 1, 2, 4, 5 and 6, so the lookup must follow the shift: message 5 moved from
  // row 4 to row 3, and the deleted one answers -1.
  EXPECT_EQ(model.indexOfMessage(QStringLiteral("5")), 3);
  EXPECT_EQ(model.indexOfMessage(QStringLiteral("3")), -1);
}

TEST(ChatRowModel, AttachmentsLoadOnlyOverHttpsOrFromTheCustomersOwnFile) {
  app::ChatRowModel model;
  model.setTexts(english());
  auto e = messageEntry(9, QString());
  auto attach = [](qint64 id, const char* type, const char* url, const char* name) {
    app::ChatAttachment a;
    a.id = id;
    a.fileType = QString::fromLatin1(type);
    a.fileUrl = QString::fromLatin1(url);
    if (name) a.fileName = QString::fromLatin1(name);
    a.fileSize = 2048;
    return a;
  };
  // The attachments cover https, plain http, a bare path with a positive id, a missing name, a
  // picked file and an unknown type. The picked file is the one entry with a negative id, and the
  // one expected to be marked as local; the bare path with id 3 must not be treated that way.
  e.item->attachments = {attach(1, "image", "https://chat.test/files/1/a.png", "a.png"),
                         attach(2, "image", "http://chat.test/files/2/b.png", "b.png"),
                         attach(3, "file", "/etc/passwd", "../../etc/passwd"),
                         attach(4, "file", "https://chat.test/files/4/r.pdf", nullptr),
                         attach(-5, "image", "/home/me/pick.jpg", "pick.jpg"),
                         attach(6, "sticker", "https://chat.test/files/6/s.webp", "s.webp")};
  model.setEntries({e});
  const QVariantList list =
      model.data(model.index(0), app::ChatRowModel::RowRole).toMap()["attachments"].toList();
  // Nothing is filtered out: an attachment that may not be loaded still takes its place in the
  // list, so the indexes below match the order above.
  ASSERT_EQ(list.size(), 6);
  auto at = [&](int i) { return list[i].toMap(); };
  EXPECT_EQ(at(0)["imageUrl"], "https://chat.test/files/1/a.png");
  EXPECT_EQ(at(1)["imageUrl"], "") << "plain http is shown, not loaded";
  EXPECT_EQ(at(2)["imageUrl"], "") << "a bare path from the service is not loaded";
  EXPECT_FALSE(at(2)["canOpen"].toBool());
  EXPECT_EQ(at(2)["name"], "../../etc/passwd") << "a name is only shown";
  // An https address can be opened even when the service sent no name; the shown name then falls
  // back to a general word. The size text comes from the 2048 bytes each sample carries.
  EXPECT_TRUE(at(3)["canOpen"].toBool());
  EXPECT_EQ(at(3)["name"], "File");
  EXPECT_EQ(at(3)["sizeText"], "2.0 KB");
  EXPECT_EQ(at(4)["imageUrl"], "/home/me/pick.jpg");
  EXPECT_TRUE(at(4)["local"].toBool());
  EXPECT_FALSE(at(4)["canOpen"].toBool()) << "the customer's own file is not opened outside";
  EXPECT_EQ(at(5)["kind"], "image") << "an unknown kind shows as an image";
}

// ---- the chat's images

class ScriptedHost : public app::ChatHost {
 public:
  QHash<QString, QImage> images;
  QStringList asked;
  // The address is taken by value, so a coroutine that outlives the caller's string still owns its
  // own copy.
  QCoro::Task<std::optional<QImage>> loadImage(QString url) override {
    // Recorded before the lookup, so requests for unknown pictures are listed too. The tests
    // compare this list to prove which addresses reached the host at all.
    asked << url;
    if (!images.contains(url)) co_return std::nullopt;
    co_return images.value(url);
  }
  QCoro::Task<bool> openExternal(QString) override { co_return false; }
  QCoro::Task<bool> openLink(QString) override { co_return false; }
  // There is no picker to return a reference to, so a call ends the test process at once.
  app::ChatFilePicker& picker() override { std::abort(); }
};

class ChatImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing the locator first makes sure the scripted host is the one in use, whatever an
    // earlier test registered.
    app::ServiceLocator::instance().reset();
    host = std::make_shared<ScriptedHost>();
    app::ServiceLocator::instance().registerSingleton<app::ChatHost>(host);
  }
  void TearDown() override { app::ServiceLocator::instance().reset(); }
  app::ChatImage::Status statusOf(const QString& source, bool local) {
    app::ChatImage image;
    // Follows the order QML uses: the properties are set first and loading is checked after
    // `componentComplete`. The local flag goes in before the source, so the source is judged under
    // the right rule.
    image.setLocal(local);
    image.setSource(source);
    image.setDecodeWidth(400);
    image.componentComplete();
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return image.status() != app::ChatImage::Status::Loading; }, 5000));
    // The image is gone when this method returns, so its size is kept in the fixture for the
    // caller. Each call overwrites it.
    lastSize = image.imageSize();
    return image.status();
  }
  QString write(const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
  }
  // Computes the CRC-32 that PNG chunks carry, one bit at a time, so that a changed header can be
  // given a valid checksum.
  static quint32 crc32(const QByteArray& bytes) {
    quint32 c = 0xFFFFFFFFu;
    for (char ch : bytes) {
      c ^= quint8(ch);
      // Subtracting the lowest bit from zero gives a mask of all ones when the bit is 1 and of all
      // zeros when it is 0, so the polynomial is applied without a branch.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
  }
  static QByteArray png(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer b(&bytes);
    b.open(QIODevice::WriteOnly);
    image.save(&b, "PNG");
    return bytes;
  }
  std::shared_ptr<ScriptedHost> host;
  QTemporaryDir dir;
  QSize lastSize;
};

TEST_F(ChatImageTest, OnlyHttpsAndTheCustomersOwnFilesAreLoaded) {
  using S = app::ChatImage::Status;
  host->images.insert(QStringLiteral("https://chat.test/a.png"),
                      QImage(1200, 600, QImage::Format_RGB32));
  EXPECT_EQ(statusOf(QStringLiteral("https://chat.test/a.png"), false), S::Ready);
  // The picture is 1200 by 600 and the decode width 400, so the height becomes 600 * 400 / 1200 =
  // 200.
  EXPECT_EQ(lastSize, QSize(400, 200)) << "decoded to the view's width";
  EXPECT_EQ(statusOf(QStringLiteral("http://chat.test/a.png"), false), S::Broken);
  // This address has the right scheme but no scripted picture, so the host answers with nothing
  // and the image ends up broken instead of staying in the loading state.
  EXPECT_EQ(statusOf(QStringLiteral("https://chat.test/gone.png"), false), S::Broken);
  const QString picked = write(QStringLiteral("pick.png"), png(64, 32));
  EXPECT_EQ(statusOf(picked, true), S::Ready);
  // The same file that was ready a moment ago is refused once the local flag is off. The flag
  // decides, not whether the path can be read, and a file URL fares no better.
  EXPECT_EQ(statusOf(picked, false), S::Broken) << "a path from the service is never read";
  EXPECT_EQ(statusOf(QUrl::fromLocalFile(picked).toString(), false), S::Broken);
  // Exactly two requests, both https. The plain http address and the file paths were settled
  // without asking the host.
  EXPECT_EQ(host->asked, QStringList{QStringLiteral("https://chat.test/a.png")} +
                             QStringList{QStringLiteral("https://chat.test/gone.png")});
  QFile::remove(picked);
  EXPECT_EQ(statusOf(picked, true), S::Broken) << "a removed pick";
  EXPECT_EQ(statusOf(write(QStringLiteral("junk.png"), "not an image"), true), S::Broken);
}

TEST_F(ChatImageTest, LargeImagesDecodeWithinTheCapAndGiantsAreRefused) {
  using S = app::ChatImage::Status;
  // Tall: the width cap and then the pixel cap keep the decoded picture small.
  const QString tall = write(QStringLiteral("tall.png"), png(800, 24000));
  EXPECT_EQ(statusOf(tall, true), S::Ready);
  // Going from 800 to 400 wide alone would give 400 by 12000, or 4800000 pixels. The cast keeps
  // the multiplication in 64 bits.
  EXPECT_LE(qint64(lastSize.width()) * lastSize.height(), app::ChatImage::kMaxPixels);
  EXPECT_LE(lastSize.width(), 400);
  // A header that claims a giant picture (its data cut short) shows as broken.
  QByteArray bomb = png(16, 16);
  // Width and height of the IHDR chunk (bytes 16 to 23) set to 60000 by 60000, its CRC anew.
  const char dims[8] = {0, 0, char(0xEA), 0x60, 0, 0, char(0xEA), 0x60};
  bomb.replace(16, 8, QByteArray(dims, 8));
  // In a PNG the type of the first chunk starts at byte 12, after 8 signature bytes and 4 length
  // bytes. The checksum covers that type and the 13 data bytes, 17 in total, and is stored right
  // behind them at byte 29.
  const quint32 crc = crc32(bomb.mid(12, 17));
  // Stored with the highest byte first, so the shifts run 24, 16, 8, 0. With a stale checksum a
  // decoder could reject the header for that reason, and the claimed size would go untested.
  for (int i = 0; i < 4; ++i) bomb[29 + i] = char((crc >> (24 - 8 * i)) & 0xFF);
  const QString giant = write(QStringLiteral("giant.png"), bomb);
  EXPECT_EQ(statusOf(giant, true), S::Broken);
}

TEST(ChatFiles, APickedPhotoIsCopiedSmallerIntoThePrivateFolderAndLeftAsItWas) {
  QTemporaryDir home;
  // Points the standard paths at Qt's test locations, so the purge below cannot touch the chat
  // files of whoever runs the tests. It must come before the folder is asked for.
  QStandardPaths::setTestModeEnabled(true);
  const QString folder = app::chatPrivateFolder();
  ASSERT_FALSE(folder.isEmpty());
  const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                      QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
  // Masking with the group and other bits leaves nothing if the folder belongs to its owner alone;
  // the owner's own bits are not checked.
  EXPECT_EQ(QFile::permissions(folder) & others, QFileDevice::Permissions());
  QImage photo(3000, 1500, QImage::Format_ARGB32);
  photo.fill(QColor(10, 120, 200, 255));
  const QString original = home.filePath(QStringLiteral("Holiday.png"));
  ASSERT_TRUE(photo.save(original, "PNG"));
  const qint64 sizeBefore = QFileInfo(original).size();
  const auto copy = app::reencodePickedImage(original, 1920, 70);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->startsWith(folder));
  EXPECT_EQ(QFileInfo(*copy).fileName(), "Holiday.jpg");
  QImageReader reader(*copy);
  EXPECT_EQ(reader.format(), "jpeg");
  // The width of 3000 is brought down to 1920 and the height follows in proportion: 1500 * 1920 /
  // 3000 = 960.
  EXPECT_EQ(reader.size(), QSize(1920, 960));
  EXPECT_EQ(QFileInfo(original).size(), sizeBefore) << "the customer's file is untouched";
  // A source that cannot be read gives an empty result instead of a path to a file that was not
  // written.
  EXPECT_FALSE(app::reencodePickedImage(home.filePath(QStringLiteral("missing.png")), 1920, 70));
  // With an age of 0 even the copy made a moment ago has to go.
  app::purgeChatPrivateFolder(0);
  EXPECT_FALSE(QFileInfo::exists(*copy));
  // The test mode holds for the whole process, so it is switched off again for the tests that
  // follow.
  QStandardPaths::setTestModeEnabled(false);
}

}  // namespace
