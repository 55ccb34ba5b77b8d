// The HTTP layer on its own: how a request is judged before anything is sent,
// and the bounds it runs under.
#include "cmd/agent/http_post.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "internal/url/url.h"
#include "tests/support/curl_global.h"
#include "tests/support/fake_stt.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

// The rule: the base URL with the endpoint's path appended must be an absolute
// URI by RFC 3986, with the scheme http or https (any case) and a host. What
// breaks it cannot be formed; what keeps it but reaches nothing is a failed
// exchange. Only loopback addresses and names that need no lookup appear here.
TEST(HttpPostTest, RequestUrlMustBeAnHttpUriWithAHost) {
  const auto cannotBeFormed = HttpErrorKind::NotFormed;
  const auto failed = HttpErrorKind::ExchangeFailed;
  struct Case {
    std::string base;
    HttpErrorKind kind;
    /// The error text after `parse "<url>": ` or `Post "<url>": `; for a
    /// failed exchange, only its start.
    std::string reason;
  } cases[] = {
      // No scheme, or not one the service speaks.
      {"127.0.0.1:8080", cannotBeFormed, "missing protocol scheme"},
      {"://127.0.0.1:8080", cannotBeFormed, "missing protocol scheme"},
      {"", cannotBeFormed, "missing protocol scheme"},
      {"1http://127.0.0.1:1", cannotBeFormed, "missing protocol scheme"},
      {"localhost:8080", cannotBeFormed, R"(unsupported protocol scheme "localhost")"},
      {"ftp://x", cannotBeFormed, R"(unsupported protocol scheme "ftp")"},
      {"h+t-t.p://x", cannotBeFormed, R"(unsupported protocol scheme "h+t-t.p")"},
      // No host.
      {"http:///x", cannotBeFormed, "no Host in request URL"},
      {"http://", cannotBeFormed, "no Host in request URL"},
      {"http://u@", cannotBeFormed, "no Host in request URL"},
      {"http://:80", cannotBeFormed, "no Host in request URL"},
      {"http:127.0.0.1:1", cannotBeFormed, "no Host in request URL"},
      // Characters out of place.
      {"http://127.0.0.1:8080/%zz", cannotBeFormed, R"(invalid percent-encoding "%zz" in path)"},
      {"http://127.0.0.1:8080/%4", cannotBeFormed, R"(invalid percent-encoding "%4/" in path)"},
      {"http://127.0.0.1:8080/a%", cannotBeFormed, R"(invalid percent-encoding "%/p" in path)"},
      {"http://127.0.0.1:8080/a\\b", cannotBeFormed, R"(invalid character "\\" in path)"},
      {"http://127.0.0.1:8080/\xc3\xbc", cannotBeFormed, R"(invalid character "\xc3" in path)"},
      {"http://127.0.0.1:8080?a=<b>", cannotBeFormed, R"(invalid character "<" in query)"},
      // A fragment: an absolute URI has none, and the path would go into it.
      {"http://127.0.0.1:8080#a#b", cannotBeFormed, "fragment in request URL"},
      {"http://127.0.0.1:1#top", cannotBeFormed, "fragment in request URL"},
      {"http://127.0.0.1:1/#x", cannotBeFormed, "fragment in request URL"},
      {"http://x^y", cannotBeFormed, R"(invalid character "^" in host)"},
      {"http://u[1]@x", cannotBeFormed, R"(invalid character "[" in user information)"},
      {"http://u@v@x", cannotBeFormed, R"(invalid character "@" in host)"},
      {"http://127.0.0.1:8a", cannotBeFormed, R"(invalid port "8a")"},
      {"http://127.0.0.1:-1", cannotBeFormed, R"(invalid port "-1")"},
      {"http://[::1", cannotBeFormed, R"(invalid IP literal "[::1")"},
      {"http://[1.2.3.4]", cannotBeFormed, R"(invalid IP literal "[1.2.3.4]")"},
      {"http://[1:2:3:4:5:6:7:8:9]", cannotBeFormed, R"(invalid IP literal "[1:2:3:4:5:6:7:8:9]")"},
      {"http://[1::2::3]", cannotBeFormed, R"(invalid IP literal "[1::2::3]")"},
      {"http://[::12345]", cannotBeFormed, R"(invalid IP literal "[::12345]")"},
      {"http://[::1.2.3.256]", cannotBeFormed, R"(invalid IP literal "[::1.2.3.256]")"},
      {"http://[::01.2.3.4]", cannotBeFormed, R"(invalid IP literal "[::01.2.3.4]")"},
      {"http://[fe80::1%25eth0]", cannotBeFormed, R"(invalid IP literal "[fe80::1%25eth0]")"},
      {"http://[::1]x", cannotBeFormed, R"(invalid IP literal "[::1]x")"},
      // Kept as before: a space or control character anywhere.
      {"http://a b", cannotBeFormed, R"(invalid character " " in URL)"},
      {"http://a\x01", cannotBeFormed, "invalid control character in URL"},
      // URIs by the grammar that no connection can reach.
      {"http://127.0.0.1:99999", failed, "Port number was not a decimal number between 0 and 65535"},
      {"HTTP://127.0.0.1:1", failed, "Failed to connect"},
      {"hTtPs://127.0.0.1:1", failed, "Failed to connect"},
      {"http://u:p%20w@127.0.0.1:1/a/../b;c=d?e=f&g", failed, "Failed to connect"},
      {"http://[::1]:1", failed, ""},
      {"http://[::ffff:127.0.0.1]:1", failed, ""},
      {"http://[0:0:0:0:0:0:0:1]:1", failed, ""},
      {"http://[v1.x]:1", failed, ""},
  };
  for (const Case& c : cases) {
    const std::string url = c.base + "/poll_all";
    SCOPED_TRACE(url);
    auto reply = post({.url = url, .headers = {{"X-User", "u"}}}, HttpTimeouts{});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, c.kind);
    if (c.kind == cannotBeFormed) {
      EXPECT_EQ(reply.error().text, fmt::format("parse {:?}: {}", url, c.reason));
    } else {
      // A password in the URL never shows.
      const std::string shown = url::maskCredentials(url);
      EXPECT_TRUE(reply.error().text.starts_with(fmt::format("Post \"{}\": {}", shown, c.reason)))
          << reply.error().text;
    }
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

/// The error text of a POST to `url` made in a child process that has no
/// descriptor left when it starts the exchange.
std::string errorWithoutDescriptors(const std::string& url) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    const auto reply = post({.url = url}, {}, {});
    const std::string text = reply ? "no error" : reply.error().text;
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char chunk[512];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

// libcurl names only its own reason when it cannot make a socket, and keeps
// no errno for it: the error says that no descriptor was left.
TEST(HttpPostTest, NoDescriptorLeftIsNamedAsTheCause) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the plain build: the sanitizer runtime needs descriptors of its own";
#endif
  const std::string url = "http://127.0.0.1:1/poll_all";
  const std::string prefix = fmt::format("Post \"{}\": Failed to connect to 127.0.0.1 port 1 after ", url);
  const std::string text = errorWithoutDescriptors(url);
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_TRUE(text.ends_with(": Couldn't connect to server; no descriptor left: too many open files (EMFILE)")) << text;

  // With descriptors to spare, the refusal is the cause, as before.
  const auto refused = post({.url = url}, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.ends_with(": Couldn't connect to server: connection refused"))
      << refused.error().text;
}

}  // namespace
}  // namespace agent
