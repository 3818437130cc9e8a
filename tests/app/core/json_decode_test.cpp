// The one JSON decode function of the client (parseJson): every text gives exactly the value the
// reference parser (nlohmann's, which the client used before) gives it, kind for kind: key
// order, repeated keys, the kind of every number, escapes, and what is refused.

#include "app/core/json.h"
#include "app/core/json_member_text.h"

#include <gtest/gtest.h>
#include <mimalloc.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// Kind for kind: an unsigned and a signed 1 differ, as do 0.0 and -0.0; maps in their order.
::testing::AssertionResult sameValue(const Json& a, const Json& b, const std::string& at = "$") {
  // The kinds are compared first because the library's == takes a signed and an unsigned 1 as
  // equal.
  if (a.type() != b.type())
    return ::testing::AssertionFailure()
           << at << ": kind " << a.type_name() << " against " << b.type_name();
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return ::testing::AssertionFailure() << at << ": member count";
      // Both maps are walked side by side, so a different key order fails as well. The equal sizes
      // checked above keep the second iterator in range.
      auto ib = b.begin();
      for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key())
          return ::testing::AssertionFailure()
                 << at << ": key " << ia.key() << " against " << ib.key();
        if (auto r = sameValue(ia.value(), ib.value(), at + "." + ia.key()); !r) return r;
      }
      return ::testing::AssertionSuccess();
    }
    case Json::value_t::array:
      if (a.size() != b.size()) return ::testing::AssertionFailure() << at << ": item count";
      for (std::size_t i = 0; i < a.size(); ++i)
        if (auto r = sameValue(a[i], b[i], at + "[" + std::to_string(i) + "]"); !r) return r;
      return ::testing::AssertionSuccess();
    case Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      // The bytes are compared because == takes 0.0 and -0.0 as equal.
      if (std::memcmp(&x, &y, sizeof x) != 0)
        return ::testing::AssertionFailure() << at << ": " << a.dump() << " against " << b.dump();
      return ::testing::AssertionSuccess();
    }
    // The library's == is false for two discarded values, so this kind needs its own case: two
    // refusals count as the same.
    case Json::value_t::discarded:
      return ::testing::AssertionSuccess();
    default:
      if (a != b)
        return ::testing::AssertionFailure() << at << ": " << a.dump() << " against " << b.dump();
      return ::testing::AssertionSuccess();
  }
}

Json reference(const std::string& text) {
  // No callback, and false for exceptions: a text that is refused comes back as a discarded value
  // instead of a throw.
  return Json::parse(text.begin(), text.end(), nullptr, false);
}

TEST(JsonDecode, EveryTextGivesTheValueTheReferenceParserGives) {
  struct Case {
    const char* name;
    std::string text;
    const char* dump;  // the value printed again; nullptr: refused (discarded)
  };
  // The NUL is spelled as an escape of six characters, so the input holds no zero byte; one arises
  // only in the decoded text.
  const std::string nul("\"a\\u0000b\"");
  // The number rows turn on range. 18446744073709551615 is the largest unsigned 64-bit value and
  // stays whole, while one more becomes the double 1.8446744073709552e+19. 9007199254740993 has no
  // exact double but keeps its last digit, since it is read as an integer. 4.9e-325 is less than
  // half the smallest double and becomes 0.0, yet 1e400 is refused: too small is rounded, too
  // large is an error.
  const Case cases[] = {
      // Key order and repeated keys: the first place, the last value.
      {"key order", R"({"b":1,"a":2,"c":{"z":true,"y":null}})",
       R"({"b":1,"a":2,"c":{"z":true,"y":null}})"},
      {"repeated key", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"repeated key with a map value", R"({"a":{"x":1},"b":0,"a":[2]})", R"({"a":[2],"b":0})"},
      {"repeated key in a large map",
       R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,)"
       R"("k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k3":"again","k18":18})",
       R"({"k0":0,"k1":1,"k2":2,"k3":"again","k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,)"
       R"("k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k18":18})"},
      {"empty containers", R"({"a":{},"b":[],"c":[[]]})", R"({"a":{},"b":[],"c":[[]]})"},
      // Number forms.
      {"whole numbers", "[0,7,-7,-0]", "[0,7,-7,0]"},
      {"the sign of -0 beside repeated keys", R"({"a":1,"n":[-0,0],"a":{"b":-0}})",
       R"({"a":{"b":0},"n":[0,0]})"},
      {"minus signs in texts", R"({"d":"2026-01-02","m":"-0","x":-0.5,"y":-0e1})",
       R"({"d":"2026-01-02","m":"-0","x":-0.5,"y":-0.0})"},
      {"64-bit edges", "[9223372036854775807,9223372036854775808,18446744073709551615]",
       "[9223372036854775807,9223372036854775808,18446744073709551615]"},
      {"negative edge", "[-9223372036854775808]", "[-9223372036854775808]"},
      {"beyond 64 bits", "[18446744073709551616,-9223372036854775809]",
       "[1.8446744073709552e+19,-9.223372036854776e+18]"},
      {"beyond 64 bits at the root", "123456789012345678901234567890", "1.2345678901234568e+29"},
      {"doubles", "[1.0,-0.0,0.1,1e5,1E-3,2.5e+2,1.7976931348623157e308,5e-324,4.9e-325]",
       "[1.0,-0.0,0.1,100000.0,0.001,250.0,1.7976931348623157e+308,5e-324,0.0]"},
      {"hard rounding", "[2.2250738585072011e-308,9007199254740993,0.30000000000000004]",
       "[2.225073858507201e-308,9007199254740993,0.30000000000000004]"},
      {"numbers at the root", "  -12.5e-1\n", "-1.25"},
      // Escapes and text.
      {"escapes", R"(["\"\\\/\b\f\n\r\t","\u00e9\u20AC","\ud83d\ude00"])",
       "[\"\\\"\\\\/\\b\\f\\n\\r\\t\",\"\xc3\xa9\xe2\x82\xac\",\"\xf0\x9f\x98\x80\"]"},
      {"an escaped NUL", nul, "\"a\\u0000b\""},
      {"UTF-8 as it is", "{\"\xc3\xa9t\xc3\xa9\":\"\xe4\xb8\xad\"}",
       "{\"\xc3\xa9t\xc3\xa9\":\"\xe4\xb8\xad\"}"},
      {"escaped keys", R"({"a\nb":1,"a\u0062":2})", R"({"a\nb":1,"ab":2})"},
      {"scalars at the root", "true", "true"},
      {"null at the root", " null ", "null"},
      {"text at the root", R"("x")", R"("x")"},
      {"a byte order mark", "\xef\xbb\xbf{\"a\":1}", R"({"a":1})"},
      {"whitespace", " \t\r\n[ 1 ,\n\t2 ] \r\n", "[1,2]"},
      // Refused.
      {"empty", "", nullptr},
      {"only blanks", "  \n", nullptr},
      {"a lone high surrogate", R"(["\ud800"])", nullptr},
      {"a lone low surrogate", R"(["\udc00"])", nullptr},
      {"a control character in a text", "[\"a\x01\"]", nullptr},
      {"bytes that are not UTF-8", "[\"\xff\"]", nullptr},
      {"a trailing comma in a list", "[1,]", nullptr},
      {"a trailing comma in a map", R"({"a":1,})", nullptr},
      {"a missing comma", "[1 2]", nullptr},
      {"a missing value", R"({"a"})", nullptr},
      {"content after the root map", R"({"a":1} x)", nullptr},
      {"a second root value", "[1][2]", nullptr},
      {"content after a root scalar", "1 2", nullptr},
      {"a leading zero", "[01]", nullptr},
      {"a bare point", "[1.]", nullptr},
      {"a bare exponent", "[1e]", nullptr},
      {"a hexadecimal number", "[0x10]", nullptr},
      {"not a number", "[NaN]", nullptr},
      {"an overflowing double", "[1e400]", nullptr},
      {"a cut literal", "[tru]", nullptr},
      {"an unclosed list", "[true", nullptr},
      {"an unclosed text", R"({"a":"b)", nullptr},
      {"a single-quoted text", "['a']", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json decoded = app::parseJson(c.text);
    const Json expected = reference(c.text);
    // The refusal is checked against the table and then against the reference parser, so a row
    // fails if either disagrees.
    EXPECT_EQ(decoded.is_discarded(), c.dump == nullptr) << decoded.dump();
    EXPECT_EQ(decoded.is_discarded(), expected.is_discarded());
    // A refused row has no text to compare, and its null pointer must not reach the comparison
    // below.
    if (c.dump && !decoded.is_discarded()) {
      EXPECT_EQ(decoded.dump(), c.dump);
      // The printed text cannot show every difference: -0 and 0 both print as 0 although one is
      // signed and the other unsigned. The comparison by kind catches that.
      EXPECT_TRUE(sameValue(decoded, expected));
    }
  }
}

// The table runs with the client's allocator: the decoded value's blocks are mimalloc's.
TEST(JsonDecode, TheValueIsBuiltWithTheClientsAllocator) {
  // The text is long on purpose. A short one would sit inside the string object itself and have no
  // block of its own to check.
  const Json v =
      app::parseJson(R"({"list":[{"text":"longer than the sixteen bytes of a short one"}]})");
  ASSERT_TRUE(v.is_object());
  // get_ref gives the string stored in the value, not a copy, so the two addresses below belong to
  // the decoded value: first the string object, then its characters.
  const auto& text = v["list"][0]["text"].get_ref<const std::string&>();
  EXPECT_TRUE(mi_is_in_heap_region(&text));
  EXPECT_TRUE(mi_is_in_heap_region(text.data()));
}

TEST(JsonDecode, NumberKindsAreTheReferenceParsersKinds) {
  const Json v = app::parseJson(R"([1, -1, -0, 1.0, 18446744073709551615, 18446744073709551616])");
  ASSERT_TRUE(v.is_array());
  EXPECT_EQ(v[0].type(), Json::value_t::number_unsigned);
  EXPECT_EQ(v[1].type(), Json::value_t::number_integer);
  // The minus sign decides the kind: -0 is a signed integer, although 0 would be unsigned.
  EXPECT_EQ(v[2].type(), Json::value_t::number_integer);
  EXPECT_EQ(v[3].type(), Json::value_t::number_float);
  // The last two differ by one: the largest unsigned 64-bit value keeps its kind, and the next
  // number is a double.
  EXPECT_EQ(v[4].type(), Json::value_t::number_unsigned);
  EXPECT_EQ(v[5].type(), Json::value_t::number_float);
}

TEST(JsonDecode, ALargeDocumentRoundTripsAndNestingStaysCapped) {
  // A node list as the backend sends it, printed and read again, read the same way as before.
  Json list = Json::array();
  // The fields vary with i to mix kinds: the weight runs from -100 to 649.75 in quarters, which
  // doubles hold exactly, and the name ends in zero to six quotes that have to be escaped when
  // printed.
  for (int i = 0; i < 3000; ++i)
    list.push_back(Json{{"id", "n" + std::to_string(i)},
                        {"port", i},
                        {"weight", i * 0.25 - 100},
                        {"offset", -i},
                        {"name", "N\xc3\xb6" + std::string(i % 7, '"')},
                        {"tags", Json::array({i % 2 == 0, nullptr, "x"})}});
  // The indent of 2 puts line breaks and blanks between the tokens, so the decoder also has to
  // skip whitespace throughout.
  const std::string text = Json{{"status", "ok"}, {"node_list", list}}.dump(2);
  const Json decoded = app::parseJson(text);
  // The comparison is with the reference parse of the same text and not with the list built above.
  // There the ports are signed integers, while reading them back gives unsigned ones, so the kinds
  // would differ.
  EXPECT_TRUE(sameValue(decoded, reference(text)));
  EXPECT_EQ(decoded["node_list"].size(), 3000u);

  const std::string deep(app::kMaxJsonNesting, '[');
  // Exactly kMaxJsonNesting lists inside one another are accepted and one more is refused. The
  // brackets are balanced in both texts, so depth alone makes the difference.
  EXPECT_FALSE(app::parseJson(deep + std::string(app::kMaxJsonNesting, ']')).is_discarded());
  EXPECT_TRUE(
      app::parseJson("[" + deep + std::string(app::kMaxJsonNesting + 1, ']')).is_discarded());
}

// A member's own text: found by its keys, a repeated key in its last occurrence, and parsing
// it gives the member of the parsed whole.
TEST(JsonDecode, AMembersTextIsItsOwnTextInTheWhole) {
  // The uneven blanks and the escapes are there because the answer has to be the member's text
  // exactly as written: "[ ]" keeps its blank, which printing the parsed value would lose. The key
  // "k" comes twice, with different members, to show which one is followed.
  const std::string text =
      R"({ "a" : 1 , "b":[1, {"c":"\u00e9"}] ,"k":{"v":1},"k":{"w":{"x":[ ]}},"s":"t\"" ,)"
      R"("n\u0061me":{"z":-0.0}})";
  const Json whole = app::parseJson(text);
  ASSERT_TRUE(whole.is_object());
  struct Case {
    std::initializer_list<std::string_view> path;
    std::optional<std::string_view> found;
  } cases[] = {
      {{"a"}, "1"},
      {{"b"}, R"([1, {"c":"\u00e9"}])"},
      {{"s"}, R"("t\"")"},
      {{"k", "w"}, R"({"x":[ ]})"},
      {{"k", "w", "x"}, "[ ]"},
      {{"k", "v"}, std::nullopt},  // the later "k" has no "v"
      {{"name", "z"}, "-0.0"},     // an escaped key is the key it spells
      {{"a", "b"}, std::nullopt},  // "a" is no object
      {{"missing"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The path written with slashes, used only to name the case in a failure message.
    std::string at;
    for (std::string_view key : c.path) at += "/" + std::string(key);
    const std::optional<std::string_view> found = app::jsonMemberText(text, c.path);
    EXPECT_EQ(found, c.found) << at;
    // A path that leads nowhere has no member to compare, and following it through the constant
    // value below would read a missing key.
    if (!found) continue;
    EXPECT_GE(found->data(), text.data()) << at << ": a view of the text itself";
    // The same keys are followed through the parsed whole, and the member found there has to equal
    // the parsed piece, kind for kind. For the path k, w both ways have to take the later "k".
    const Json* member = &whole;
    for (std::string_view key : c.path) member = &(*member)[std::string(key)];
    EXPECT_TRUE(sameValue(app::parseJson(*found), *member)) << at;
  }
  EXPECT_FALSE(app::jsonMemberText("[1,2]", {"a"})) << "the root is no object";
  // An empty text gives no member, just like a root that is a list.
  EXPECT_FALSE(app::jsonMemberText("", {"a"}));
}

}  // namespace
