#include "internal/url/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/text/ascii.h"

namespace {

TEST(UrlTest, SecretsAreFoundAndMaskedWhereverTheURLShowsThem) {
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
      // A bare host, as a broker's host is written: a lone name is its token.
      {"u:pw@host", true, "pw", "u:xxxxx@host"},
      {"u:pw@host:4222", true, "pw", "u:xxxxx@host:4222"},
      {"tok@host", true, "tok", "xxxxx@host"},
      {"u:p@ss@[::1]:4222", true, "p@ss", "u:xxxxx@[::1]:4222"},
      {"host:4222", false, "", "host:4222"},
      {"", false, "", ""},
      // The password of an STT service's URL, in the text of an error.
      {"http://bob:HttpPass9@127.0.0.1:1/transcribe", true, "HttpPass9", "http://bob:xxxxx@127.0.0.1:1/transcribe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url::hasCredentials(c.url), c.hasCredentials);
    EXPECT_EQ(url::secret(c.url), c.secret);
    EXPECT_EQ(url::maskCredentials(c.url), c.shown);
  }
}

// The rule: an absolute URI by RFC 3986 with the scheme http or https (any
// case) and a host. The base URLs the agent appends its paths to go through
// this check as a whole, so a fragment in the base swallows the path.
TEST(UrlTest, RequestUrlMustBeAnAbsoluteHttpUri) {
  struct Case {
    const char* url;
    std::optional<std::string> fault;
  } cases[] = {
      {"http://127.0.0.1:8080/poll_all", std::nullopt},
      {"HTTPS://stt.example/a/../b;c=d?e=f&g", std::nullopt},
      {"http://u:p%20w@[::1]:1/x", std::nullopt},
      {"http://[v1.x]:1", std::nullopt},
      {"http://127.0.0.1:99999", std::nullopt},  // by the grammar a port has any number of digits
      {"http://h:1/#x/poll_all", "fragment in request URL"},
      {"http://h:1#x", "fragment in request URL"},
      {"http://h:1?q=1#", "fragment in request URL"},
      {"http://h:1#a#b", "fragment in request URL"},
      {"http://h:1/?a=<b>#x", R"(invalid character "<" in query)"},
      {"", "missing protocol scheme"},
      {"ftp://x", R"(unsupported protocol scheme "ftp")"},
      {"http://", "no Host in request URL"},
      {"http://a b", R"(invalid character " " in URL)"},
      {"http://a\x7f", "invalid control character in URL"},
      {"http://[::1", R"(invalid IP literal "[::1")"},
      {"http://1.2.3.4:8a", R"(invalid port "8a")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url::requestUrlFault(c.url), c.fault);
  }
}

TEST(UrlTest, CaseIsIgnoredForAsciiLettersOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"ID", "id", true},
      {"", "", true},
      {"id", "idx", false},
      {"[", "{", false},
      {"@", "`", false},
      {"\xc3\x9c", "\xc3\xbc", false},
      {"Z", "z", true},
      {"A", "a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(text::equalsIgnoringCase(c.a, c.b), c.equal);
    EXPECT_EQ(text::equalsIgnoringCase(c.b, c.a), c.equal);
  }
}

}  // namespace
