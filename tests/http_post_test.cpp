// The HTTP layer on its own: how a request is judged before anything is sent,
// and the bounds it runs under.
#include "cmd/agent/http_post.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/curl_global.h"
#include "tests/support/fake_stt.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

TEST(HttpPostTest, UrlThatDoesNotParseMeansTheRequestCannotBeFormed) {
  struct Case {
    const char* name;
    std::string url;
    HttpErrorKind kind;
    std::string text;
  } cases[] = {
      {"unclosed IPv6 bracket", "http://[::1/poll_all", HttpErrorKind::NotFormed,
       R"(parse "http://[::1/poll_all": Bad IPv6 address)"},
      {"space", "http://a b/poll_all", HttpErrorKind::NotFormed,
       R"(parse "http://a b/poll_all": invalid character " " in URL)"},
      {"control character", "http://a\x01/poll_all", HttpErrorKind::NotFormed,
       R"(parse "http://a\x01/poll_all": invalid control character in URL)"},
      {"port out of range", "http://x:99999/poll_all", HttpErrorKind::NotFormed,
       R"(parse "http://x:99999/poll_all": Port number was not a decimal number between 0 and 65535)"},
      {"no scheme", "127.0.0.1:1/poll_all", HttpErrorKind::ExchangeFailed,
       R"(Post "127.0.0.1:1/poll_all": unsupported protocol scheme "")"},
      {"empty", "/poll_all", HttpErrorKind::ExchangeFailed, R"(Post "/poll_all": unsupported protocol scheme "")"},
      {"ftp", "ftp://x/poll_all", HttpErrorKind::ExchangeFailed,
       R"(Post "ftp://x/poll_all": unsupported protocol scheme "ftp")"},
      {"no host", "http:///poll_all", HttpErrorKind::ExchangeFailed,
       R"(Post "http:///poll_all": no Host in request URL)"},
      {"user but no host", "http://u@/poll_all", HttpErrorKind::ExchangeFailed,
       R"(Post "http://u@/poll_all": no Host in request URL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = post({.url = c.url, .headers = {{"X-User", "u"}}}, HttpTimeouts{});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, c.kind);
    EXPECT_EQ(reply.error().text, c.text);
  }
}

TEST(HttpPostTest, HeaderValueThatWouldBreakTheRequestIsNotSent) {
  support::FakeStt stt;

  auto reply = post({.url = stt.url() + "/poll_all", .headers = {{"X-User", "agent\r\nX-Id: 1"}}}, HttpTimeouts{});

  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpErrorKind::ExchangeFailed);
  EXPECT_EQ(reply.error().text, "Post \"" + stt.url() + "/poll_all\": invalid header field value for \"X-User\"");
  EXPECT_TRUE(stt.requests().empty());
}

TEST(HttpPostTest, TimeoutsDefaultToTenAndSixtySeconds) {
  const HttpTimeouts defaults;
  EXPECT_EQ(defaults.connect, 10s);
  EXPECT_EQ(defaults.stalled, 60s);
}

}  // namespace
}  // namespace agent
