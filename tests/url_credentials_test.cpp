#include "internal/config/url_credentials.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UrlCredentials, SecretsAreFoundAndMaskedWhereverTheURLShowsThem) {
  struct Case {
    const char* url;
    bool hasCredentials;
    const char* secret;
    const char* shown;
  } cases[] = {
      {"nats://h:4222", false, "", "nats://h:4222"},
      {"nats://agent:pw@h:4222", true, "pw", "nats://agent:xxxxx@h:4222"},
      {"tls://a-token@h:4222", true, "a-token", "tls://xxxxx@h:4222"},
      {"https://user:pa55@stt.example/x", true, "pa55", "https://user:xxxxx@stt.example/x"},
      {"https://user@stt.example", true, "", "https://user@stt.example"},
      // A password may hold '@' and ':'; the host part ends at the first '/'.
      {"nats://u:p@ss:w@h:1", true, "p@ss:w", "nats://u:xxxxx@h:1"},
      {"http://h/path@x:y", false, "", "http://h/path@x:y"},
      {"https://h?q=a:b@c", false, "", "https://h?q=a:b@c"},
      {"nats://u:@h", true, "", "nats://u:@h"},
      {"not a url u:p@h", false, "", "not a url u:p@h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(config::urlHasCredentials(c.url), c.hasCredentials);
    EXPECT_EQ(config::urlSecret(c.url), c.secret);
    EXPECT_EQ(config::maskUrlCredentials(c.url), c.shown);
  }
}

}  // namespace
