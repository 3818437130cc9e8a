// Request signing: the map form over sorted keys, the query form with its substitution table,
// the digest function and the tag digests.

#include "backend_world.h"

#include "app/backend/signing.h"

#include <QCryptographicHash>

namespace backendtest {
namespace {

// Checks signatures by writing out the signed text by hand and hashing it with the local md5, so
// the expected values do not lean on the signing code. The map form hashes the sorted JSON with a
// constant after it; the query form hashes the path and query after character substitution, with
// no constant. Constant and table are both read from platform::Settings, so the checks of the
// defaults come before the line that overrides them.
class Signing : public BackendWorld {};

QString md5(const QByteArray& text) {
  return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex());
}

TEST_F(Signing, MapFormSignsSortedKeysAndKeepsTheBodyInOrder) {
  Json params = {{"b", "2"}, {"a", 1}, {"timestamp", 5}};
  const QString sign = app::signRequest(params, 1767603600123);
  EXPECT_EQ(params.dump(), R"({"b":"2","a":1,"timestamp":1767603600123})")
      << "the timestamp keeps its place";
  // signRequest stores the time in params itself but sorts apart from it; the constant follows the
  // closing brace with no separator.
  EXPECT_EQ(sign, md5(R"({"a":1,"b":"2","timestamp":1767603600123})"
                      "9b86d56fa3c04c98fa789ba4fc72946a8deb19ed"));

  // Keys in UTF-16 order (a supplementary character sorts before U+FFFD, unlike its UTF-8),
  // capitals before small letters, nested objects as they are, characters beyond ASCII raw.
  Json mixed = {
      {"\xef\xbf\xbd", 1}, {"\xf0\x9f\x98\x80", 2}, {"a", "\xc3\xa9"}, {"Z", {{"y", 1}, {"x", 2}}}};
  // The emoji's lead surrogate D83D sorts below FFFD, whereas its first UTF-8 byte F0 would sort
  // above EF.
  EXPECT_EQ(app::mapSignedText(mixed), QByteArray(R"({"Z":{"y":1,"x":2},"a":"é","😀":2,"�":1})"));

  platform::Settings::instance().set(QStringLiteral("backend.sign_constant"),
                                     "0000000000000000000000000000000000000000");
  Json again = {{"a", 1}};
  EXPECT_EQ(app::signRequest(again, 7), md5(R"({"a":1,"timestamp":7})"
                                            "0000000000000000000000000000000000000000"))
      << "the constant is a setting";

  // Without a time argument the stamp comes from the virtual clock, so a 1 ms advance is enough to
  // change the signature.
  Json first = {{"a", 1}}, second = {{"a", 1}};
  const QString one = app::signRequest(first);
  clock->advance(app::Milliseconds(1));
  EXPECT_NE(app::signRequest(second), one) << "one millisecond apart";
  EXPECT_EQ(second["timestamp"].get<qint64>() - first["timestamp"].get<qint64>(), 1);
}

TEST_F(Signing, QueryFormReplacesSeparatorsAndDigitsThroughTheTable) {
  const QString suffix = app::signQuery(QStringLiteral("/api/v3/ping?a=10&b=2"), 1234);
  // "&" -> "~", "0" -> "!", "1" -> "@", "2" -> "#", "3" -> "$", "4" -> "^".
  EXPECT_EQ(suffix, "&timestamp=1234&sign=" + md5("/api/v$/ping?a=@!~b=#~timestamp=@#$^"));
  EXPECT_TRUE(app::signQuery(QStringLiteral("/light/link"), 1).startsWith("?timestamp=1&sign="));
  // Eleven characters stand for "&" and then 0 to 9: here 9 becomes K, the "&" before timestamp A,
  // and the time 0 B.
  platform::Settings::instance().set(QStringLiteral("backend.sign_substitutions"), "ABCDEFGHIJK");
  EXPECT_EQ(app::signQuery(QStringLiteral("/p?x=9"), 0),
            "&timestamp=0&sign=" + md5("/p?x=KAtimestamp=B"));
}

TEST_F(Signing, DigestsAndTagSlots) {
  // No value gives an empty digest, while an empty string is still hashed.
  EXPECT_EQ(app::md5Hex(std::nullopt), "");
  EXPECT_EQ(app::md5Hex(QString()), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(app::md5Hex(QStringLiteral("é")), md5("\xc3\xa9"));
  const auto tags = app::buildTagSlots();
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[0].first, "ds1");
  EXPECT_EQ(tags[3].first, "ds4");
  EXPECT_TRUE(app::buildTagDigests().empty());
}

}  // namespace
}  // namespace backendtest
