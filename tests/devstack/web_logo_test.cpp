// Site logos and the remote keys of the routing and parental-lock pages, from the wire side:
// each built-in test site's logo decoded, the address forms a client sends, the refusal, the
// late answer, the control's table, and the keys as the configuration answers them.

#include "account_areas_fixture.h"

#include <QElapsedTimer>

namespace devstacktest {
namespace {

class WebLogo : public AccountAreasTest {
 protected:
  // Posts one address, unencoded, for a fixed device; the hub defaults to hub1, so a test that
  // names none exercises a single hub.
  Json logo(const std::string& url, const char* hub = "hub1") {
    return post("/api/v3/web-logo", Json{{"url", url}}, kDeviceA, hub);
  }
};

TEST_F(WebLogo, EachTestSiteAnswersItsKindOfLogo) {
  const struct {
    const char* url;
    const char* format;  // empty: does not decode
    int width, height;
  } cases[] = {
      {"white.test", "png", 32, 32},  {"https://www.white.test/some/page?q=1", "png", 32, 32},
      {"WIDE.test", "png", 200, 100}, {"http://photo.test", "jpeg", 96, 96},
      {"broken.test", "", 0, 0},      {"huge.test", "png", 4096, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Json data = logo(c.url);
    // Stops here on a refusal, since the read of base64_logo below needs the field to be a string.
    // The dump is cut to 200 characters because a logo can be over a megabyte of text.
    ASSERT_EQ(data["status"], "ok") << data.dump().substr(0, 200);
    const std::string text = data["base64_logo"];
    // Padded base64 turns every started group of 3 bytes into 4 characters, so 32 bytes give 44.
    EXPECT_EQ(text.size() % 4, 0u) << "standard base64 with padding";
    const Picture p = decodeBase64Image(text);
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.height, c.height);
    // For broken.test the zero width and height are the whole check; its format is not compared.
    if (*c.format) {
      EXPECT_EQ(p.format, c.format);
    }
  }
  EXPECT_GT(logo("huge.test")["base64_logo"].get<std::string>().size(), 1u << 20)
      << "over 1 MiB of text";
  // With a start position of 0, rfind can match only at the beginning, so a result of 0 means
  // "starts with".
  EXPECT_EQ(logo("white.test")["base64_logo"].get<std::string>().rfind("iVBORw0KGgo", 0), 0u);
  EXPECT_EQ(logo("broken.test")["base64_logo"].get<std::string>().rfind("iVBORw0KGgo", 0), 0u)
      << "it looks like a PNG until it is decoded";

  // The whole object is compared, so an extra or missing field in the refusal fails too.
  for (const char* url : {"nothing.test", "https://plenvik.test/"}) {
    EXPECT_EQ(logo(url), (Json{{"status", "fail"}, {"ok", "fail"}, {"reason", "not found"}}))
        << url;
  }
  EXPECT_EQ(logo("")["reason"], "invalid request");
  // The same signed request over hub3's tcp address must give the identical logo text, not just an
  // equal picture.
  const Json socket = message(url("hub3", "tcp"), QStringLiteral("/api/v3/web-logo"),
                              signMap(paramsOf(Json{{"url", "white.test"}}, kDeviceA), constant))
                          .json();
  EXPECT_EQ(socket["base64_logo"], logo("white.test")["base64_logo"]);
}

TEST_F(WebLogo, ALateLogoAndTheControlsTable) {
  const Json sites = control("GET", QStringLiteral("/control/web-logo"))["sites"];
  EXPECT_GT(sites["slow.test"]["delay_ms"].get<int>(), 3000) << "later than a client waits";

  // The delay drops to 400 ms so the test can sit through it; null takes white.test out of the
  // table, and new.test is added without a delay.
  control(
      "POST", QStringLiteral("/control/web-logo"),
      Json{{"sites",
            {{"slow.test", {{"image", "png"}, {"width", 16}, {"height", 16}, {"delay_ms", 400}}},
             {"new.test", {{"image", "jpeg"}, {"width", 20}, {"height", 10}}},
             {"white.test", nullptr}}}});
  QElapsedTimer timer;
  timer.start();
  EXPECT_EQ(decodeBase64Image(logo("slow.test")["base64_logo"]).width, 16);
  // The elapsed time includes the round trip, so the delay is only a lower bound.
  EXPECT_GE(timer.elapsed(), 400);
  timer.restart();
  EXPECT_EQ(decodeBase64Image(logo("new.test")["base64_logo"]).format, "jpeg");
  EXPECT_LT(timer.elapsed(), 400) << "only that site waits";
  EXPECT_EQ(logo("white.test")["reason"], "not found");

  // An unknown image kind, a zero width, and a key that is a full address: requests may carry a
  // scheme, table keys may not.
  for (const Json& bad : {Json{{"sites", {{"x.test", {{"image", "gif"}}}}}},
                          Json{{"sites", {{"x.test", {{"image", "png"}, {"width", 0}}}}}},
                          Json{{"sites", {{"https://x.test/", {{"image", "png"}}}}}}}) {
    SCOPED_TRACE(bad.dump());
    refusedControl(QStringLiteral("/control/web-logo"), bad);
  }
  arm("/api/v3/web-logo", "server busy", 1);
  // new.test has a logo by now, so this reason can come only from the armed refusal.
  EXPECT_EQ(logo("new.test")["reason"], "server busy");

  control("POST", QStringLiteral("/control/reset"));
  // The reset brings back the entry that null removed.
  EXPECT_EQ(decodeBase64Image(logo("white.test")["base64_logo"]).width, 32);
}

TEST_F(WebLogo, TheRoutingAndLockKeysAreInTheConfigurationAndChangeByControl) {
  const Json config =
      postSigned(url("hub1") + "/api/v3/configurations", commonParams()).json()["data"]["config"];
  // The value is a string that itself holds JSON, hence the second parse; comparing parsed values
  // ignores spacing and key order.
  const Json modes = parse(QByteArray::fromStdString(config["routing_modes"].get<std::string>()));
  EXPECT_EQ(modes, (Json{{"split_app", false}, {"split_domain", "dynamic"}}));
  EXPECT_EQ(config["parental_lock_status"], "on");
  EXPECT_EQ(q(config["routing_mode_read_more_link"].get<std::string>()).left(8), "https://");

  const Json popular =
      parse(QByteArray::fromStdString(config["split_routing_popular_sites"].get<std::string>()));
  ASSERT_TRUE(popular.is_array());
  std::vector<std::string> first;
  for (const Json& site : popular) {
    ASSERT_TRUE(site.contains("name") && site["aliasURL"].is_array()) << site.dump();
    // Only the first alias of each site is kept, and that is the one looked up below.
    first.push_back(site["aliasURL"][0]);
  }
  // The sites are the logo cases, and one carries a JPEG logo of its own.
  for (const char* host : {"white.test", "wide.test", "photo.test", "broken.test", "slow.test"})
    EXPECT_NE(std::find(first.begin(), first.end(), host), first.end()) << host;
  EXPECT_EQ(decodeBase64Image(popular[0]["logo"]).format, "jpeg");

  control("POST", QStringLiteral("/control/config"),
          Json{{"keys",
                {{"routing_modes", "{\"split_domain\": \"off\"}"},
                 {"parental_lock_status", "off"},
                 {"routing_mode_read_more_link", nullptr}}}});
  // Asked of hub2 where the first read used hub1, so the change must show beyond one hub.
  const Json changed =
      postSigned(url("hub2") + "/api/v3/configurations", commonParams()).json()["data"]["config"];
  // Compared as raw text: the new value replaces the old one whole, with no split_app merged in.
  EXPECT_EQ(changed["routing_modes"], "{\"split_domain\": \"off\"}");
  EXPECT_EQ(changed["parental_lock_status"], "off");
  EXPECT_FALSE(changed.contains("routing_mode_read_more_link"));
}

}  // namespace
}  // namespace devstacktest
