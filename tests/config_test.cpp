/*
 * Checks config::ReadConfig by writing YAML files into a temporary working directory, reading them
 * back and comparing either the resulting Config or the exact error text. Most tests are tables of
 * documents that runDecodeCases writes to case.yml one after another, so a case is a document plus
 * the Config or error it must give. Further tests bound the time, memory and stack that merge keys
 * may cost, and pin down which file is read when the named one is missing or does not open. The
 * fixture's logger runs on a fixed clock and collects its records, so that log lines can be
 * compared whole. The last two tests hold the README table and the manual page against
 * config::configKeys().
 */
#include "internal/config/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/config/config_keys.h"
#include "internal/nkey/nkey.h"
#include "tests/support/nats_jwt.h"
#include "tests/support/test_certs.h"

namespace {

namespace fs = std::filesystem;
using config::Config;

// The logger's clock returns this instant and debugRecord formats with it, so a logged record and
// an expected one carry the same timestamp and can be compared as whole strings.
const std::chrono::system_clock::time_point kTime{std::chrono::seconds{1714738029}};

/// Runs each test in a fresh temporary working directory, since the reader
/// looks for config.local.yml and config.yml relative to it.
class ConfigTest : public ::testing::Test {
 protected:
  // The old working directory is remembered before anything changes, because TearDown has to go
  // back to it. ASSERT_NE needs a function returning void; when it fails, GoogleTest skips the
  // test body.
  void SetUp() override {
    previous_ = fs::current_path();
    // mkdtemp replaces the six X in place, so it needs a writable buffer; the finished name is
    // read back from the same string.
    std::string pattern = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::error_code(errno, std::generic_category()).message();
    dir_ = pattern;
    fs::current_path(dir_);
  }

  void TearDown() override {
    // Leave the directory before deleting it: otherwise the process would stand in a directory
    // that no longer exists, and the next SetUp could not ask for its current path.
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  // Binary mode keeps bytes such as CR LF and NUL as the test gives them. A failed assertion
  // returns from this function alone, so the calling test goes on and reports what follows from
  // the missing file too.
  static void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << path;
  }

  logging::Logger& logger() { return logger_; }

  /// A CA (ca.pem), a client certificate it signed (client.pem, client.key)
  /// and another pair's key (other.key), in the working directory.
  void writeCertificates() {
    // The generated files stay in a subfolder and are copied out under short relative names, so
    // that YAML and expected error texts can name them without the random directory.
    fs::create_directory("certs");
    const support::TestCerts certs = support::makeTestCerts(fs::current_path() / "certs");
    fs::copy_file(certs.caCert, "ca.pem");
    fs::copy_file(certs.clientCert, "client.pem");
    fs::copy_file(certs.clientKey, "client.key");
    // The server's key is a sound private key that does not match client.pem, which is what the
    // case of a key belonging to another certificate needs.
    fs::copy_file(certs.serverKey, "other.key");
  }

  /// The records the reader logged, as they would reach standard error.
  const std::vector<std::string>& records() const { return records_; }
  // For tests that read several times with one logger; without it the records of an earlier case
  // would be compared again in the next.
  void clearRecords() { records_.clear(); }

  // Builds the expected line with the logging library's own formatter, with no extra fields, so
  // the tests depend on level and message but not on the layout of a record.
  static std::string debugRecord(std::string_view msg) {
    return logging::formatRecord(kTime, logging::Level::Debug, msg, {});
  }

 private:
  fs::path previous_;
  fs::path dir_;
  // Declared before logger_, whose sink appends to it: members are built in order of declaration
  // and destroyed in reverse, so the list outlives the logger.
  std::vector<std::string> records_;
  // The sink copies each line into a string of its own, since a string_view need not stay valid
  // after the call. Both lambdas replace the outside world: no output to standard error and no
  // real clock.
  logging::Logger logger_{[this](std::string_view line) { records_.emplace_back(line); }, [] { return kTime; }};
};

// Compares field by field with EXPECT, so one run shows all differing fields instead of stopping
// at the first. A field missing from this list is not compared: whoever adds a key to Config has
// to add it here, or a wrong value passes unnoticed.
void expectConfig(const Config& got, const Config& want) {
  EXPECT_EQ(got.Nats.Host, want.Nats.Host);
  EXPECT_EQ(got.Nats.Port, want.Nats.Port);
  EXPECT_EQ(got.STTService.Host, want.STTService.Host);
  EXPECT_EQ(got.STTService.Username, want.STTService.Username);
  EXPECT_EQ(got.Log.Level, want.Log.Level);
  EXPECT_EQ(got.Metrics.Listen, want.Metrics.Listen);
  EXPECT_EQ(got.Nats.Servers, want.Nats.Servers);
  EXPECT_EQ(got.Nats.User, want.Nats.User);
  EXPECT_EQ(got.Nats.Password, want.Nats.Password);
  EXPECT_EQ(got.Nats.Token, want.Nats.Token);
  EXPECT_EQ(got.Nats.CredentialsFile, want.Nats.CredentialsFile);
  EXPECT_EQ(got.Nats.NKeySeedFile, want.Nats.NKeySeedFile);
  EXPECT_EQ(got.Nats.NKeySeed, want.Nats.NKeySeed);
  EXPECT_EQ(got.Nats.TLS.CAFile, want.Nats.TLS.CAFile);
  EXPECT_EQ(got.Nats.TLS.CertFile, want.Nats.TLS.CertFile);
  EXPECT_EQ(got.Nats.TLS.KeyFile, want.Nats.TLS.KeyFile);
  EXPECT_EQ(got.STTService.CAFile, want.STTService.CAFile);
  EXPECT_EQ(got.STTService.CertFile, want.STTService.CertFile);
  EXPECT_EQ(got.STTService.KeyFile, want.STTService.KeyFile);
  EXPECT_EQ(got.STTService.Token, want.STTService.Token);
  EXPECT_EQ(got.Nats.PasswordFile, want.Nats.PasswordFile);
  EXPECT_EQ(got.Nats.TokenFile, want.Nats.TokenFile);
  EXPECT_EQ(got.STTService.TokenFile, want.STTService.TokenFile);
  EXPECT_EQ(got.STTService.MaxJobs, want.STTService.MaxJobs);
  EXPECT_EQ(got.STTService.StuckAfter, want.STTService.StuckAfter);
  EXPECT_EQ(got.State.File, want.State.File);
}

// Like the helpers after it, this starts from a default Config and sets just what the document
// under test sets. The comparison therefore also proves that the reader left the remaining fields
// at their defaults.
Config withLevel(logging::Level level) {
  Config cfg;
  cfg.Log.Level = level;
  return cfg;
}

Config withListen(std::string listen) {
  Config cfg;
  cfg.Metrics.Listen = std::move(listen);
  return cfg;
}

// A host left empty or a port of 0 stands for a key the document did not give, as in natsOnly("",
// 1) for a document with a port alone.
Config natsOnly(std::string host, std::int32_t port) {
  Config cfg;
  cfg.Nats.Host = std::move(host);
  cfg.Nats.Port = port;
  return cfg;
}

Config sttOnly(std::string host, std::string username) {
  Config cfg;
  cfg.STTService.Host = std::move(host);
  cfg.STTService.Username = std::move(username);
  return cfg;
}

enum class Match { Exact, Prefix };

// The cases fill these members by position, so their order matters. A case that must fail writes
// {} for the Config, which is then ignored, and puts the message after it.
struct DecodeCase {
  const char* name;
  std::string yaml;
  Config want;             ///< compared when `error` is empty
  std::string error = {};  ///< the expected error text, or its start
  Match match = Match::Exact;
};

// Reads each document and judges the result by `error`: empty means it must decode to `want`,
// otherwise it must be refused with that text. Paths inside the documents are relative, so files a
// case refers to have to be written to the working directory before this is called.
void runDecodeCases(logging::Logger& logger, const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    // Adds the case's name to the failures below, which would otherwise point at the same few
    // lines for all cases.
    SCOPED_TRACE(c.name);
    {
      // The inner block closes the stream, and so flushes it, before the reader opens the file.
      // Truncating removes what a longer previous case left behind.
      std::ofstream out("case.yml", std::ios::binary | std::ios::trunc);
      out << c.yaml;
    }
    auto got = config::ReadConfig(logger, "case.yml");
    if (c.error.empty()) {
      // This is fatal because *got may not be read without a value; it leaves the function, so
      // later cases of the table are not run. The other mismatches are recorded and the loop goes
      // on.
      ASSERT_TRUE(got.has_value()) << got.error().text;
      expectConfig(*got, c.want);
    } else if (got.has_value()) {
      // Reported on its own because a result that holds a value has no error text to compare.
      ADD_FAILURE() << "decoded although \"" << c.error << "\" was expected";
    } else if (c.match == Match::Exact) {
      // Exact comparison is what proves that a message contains nothing more, for instance no
      // secret and no second complaint.
      EXPECT_EQ(got.error().text, c.error);
    } else {
      EXPECT_TRUE(got.error().text.starts_with(c.error)) << got.error().text;
    }
  }
}

TEST_F(ConfigTest, DecodesDocumentsByTheirRules) {
  Config complete;
  // The braces fill the first two members, host and port here and host and username in the next
  // line; the others keep their defaults. This relies on those members being declared first.
  complete.Nats = {"127.0.0.1", 4222};
  complete.STTService = {"http://127.0.0.1:8080", "agent-01"};

  const std::vector<DecodeCase> cases = {
      {"complete example",
       "nats:\n  host: 127.0.0.1\n  port: 4222\nstt_service:\n  host: http://127.0.0.1:8080\n  username: agent-01\n",
       complete},
      {"only the stt_service section", "stt_service:\n  host: http://stt\n  username: u\n", sttOnly("http://stt", "u")},
      {"unknown keys at every level are ignored",
       "version: 3\nnats:\n  host: h\n  tls: {ca: x, verify: [1, 2]}\n  port: 1\nextra:\n  - a\n  - {b: c}\n",
       natsOnly("h", 1)},
      {"keys match letter case exactly", "Nats:\n  host: wrong\nnats:\n  Host: wrong\n  host: right\n  PORT: 9\n",
       natsOnly("right", 0)},
      {"null sections leave zero values", "nats:\nstt_service: ~\n", Config{}},
      // The document reader's own cases are in yaml_document_test; these show
      // that its results and errors come through.
      {"empty document", "", {}, "EOF"},
      {"null document", "~\n", Config{}},
      {"malformed YAML names its line", "nats:\n  host: a\n   port: 1\n", {}, "line 3: ", Match::Prefix},
      {"document that is a scalar", "just text\n", {}, "line 1: cannot read \"just text\" as the configuration"},
      {"document that is a sequence", "- nats\n", {}, "line 1: cannot read a sequence as the configuration"},
      {"section that is a scalar", "nats: 5\n", {}, "line 1: cannot read \"5\" as the section nats"},
      {"section that is a sequence",
       "stt_service:\n  - host\n",
       {},
       "line 2: cannot read a sequence as the section stt_service"},
      {"key given twice", "nats:\n  host: a\n  host: b\n", {}, "line 3: nats.host is given twice (first at line 2)"},
      {"every type error is reported",
       "nats:\n  host: [a]\n  port: abc\n",
       {},
       "line 2: cannot read a sequence as text for nats.host; line 3: cannot read \"abc\" as an integer for nats.port"},
  };
  runDecodeCases(logger(), cases);
}

// Takes a plain function pointer, to which a lambda converts only if it captures nothing; generic
// lambdas with auto& work because the parameter type settles the deduction. Values a case needs
// have to be computed inside its lambda.
Config withNats(void (*fill)(config::NatsConfig&)) {
  Config cfg;
  fill(cfg.Nats);
  return cfg;
}

// The counterpart of withNats for the other section; the same limit on captures holds.
Config withStt(void (*fill)(config::STTServiceConfig&)) {
  Config cfg;
  fill(cfg.STTService);
  return cfg;
}

TEST_F(ConfigTest, ConnectionKeysInTheirAllowedForms) {
  // The three files differ in how they end: a line feed, CR LF and nothing. The expected values
  // are "s3cret-pw", "tok-en" and "tok", so a single line end goes and the text before it stays
  // untouched.
  writeFile("password", "s3cret-pw\n");
  writeFile("token", "tok-en\r\n");
  writeFile("bare-token", "tok");
  // Real certificates are needed here because the reader checks what certificate and key files
  // hold, not just that they exist.
  writeCertificates();
  writeFile("user.creds", support::makeOperatorMode().creds);
  // The expected Config encodes the same key again instead of repeating a literal, and without the
  // line feed written here, which the reader has to drop.
  writeFile("user.nk", support::encodeUserSeed(nkey::RawKey{7}) + "\n");
  // A secret given by file shows up twice in the Config: the path stays in the ...File field and
  // the content goes into the field an inline value would use. For credentials, CA, certificate
  // and key files the path alone is expected. In the last case an empty password counts as not
  // given; otherwise it would be refused for lacking a user.
  const std::vector<DecodeCase> cases = {
      {"NKey seed read from its file", "nats:\n  nkey_seed_file: user.nk\n", withNats([](auto& n) {
         n.NKeySeedFile = "user.nk";
         n.NKeySeed = support::encodeUserSeed(nkey::RawKey{7});
       })},
      {"servers replace nothing else", "nats:\n  host: h\n  servers: [nats://a:1, 'tls://b:2']\n",
       withNats([](auto& n) {
         n.Host = "h";
         n.Servers = {"nats://a:1", "tls://b:2"};
       })},
      {"user alone, sent with an empty password", "nats:\n  user: agent-01\n",
       withNats([](auto& n) { n.User = "agent-01"; })},
      {"user and password", "nats:\n  user: u\n  password: p@ss\n", withNats([](auto& n) {
         n.User = "u";
         n.Password = "p@ss";
       })},
      {"password from a file loses its trailing line feed", "nats:\n  user: u\n  password_file: password\n",
       withNats([](auto& n) {
         n.User = "u";
         n.Password = "s3cret-pw";
         n.PasswordFile = "password";
       })},
      {"credentials in a server URL", "nats:\n  servers: ['nats://u:p@a:1']\n",
       withNats([](auto& n) { n.Servers = {"nats://u:p@a:1"}; })},
      {"inline token", "nats:\n  token: t\n", withNats([](auto& n) { n.Token = "t"; })},
      {"token file: one CRLF goes", "nats:\n  token_file: token\n", withNats([](auto& n) {
         n.Token = "tok-en";
         n.TokenFile = "token";
       })},
      {"token file without a line feed", "nats:\n  token_file: bare-token\n", withNats([](auto& n) {
         n.Token = "tok";
         n.TokenFile = "bare-token";
       })},
      {"credentials file", "nats:\n  credentials_file: user.creds\n",
       withNats([](auto& n) { n.CredentialsFile = "user.creds"; })},
      {"mutual TLS to the broker with a user",
       "nats:\n  user: u\n  tls:\n    ca_file: ca.pem\n    cert_file: client.pem\n    key_file: client.key\n",
       withNats([](auto& n) {
         n.User = "u";
         n.TLS = {"ca.pem", "client.pem", "client.key"};
       })},
      {"CA file alone", "nats:\n  tls:\n    ca_file: ca.pem\n", withNats([](auto& n) { n.TLS.CAFile = "ca.pem"; })},
      {"STT service over mutual TLS with a token",
       "stt_service:\n  ca_file: ca.pem\n  cert_file: client.pem\n  key_file: client.key\n  token_file: bare-token\n",
       withStt([](auto& s) {
         s.CAFile = "ca.pem";
         s.CertFile = "client.pem";
         s.KeyFile = "client.key";
         s.Token = "tok";
         s.TokenFile = "bare-token";
       })},
      {"empty values count as absent", "nats:\n  password: ''\n  token:\n  tls:\n", Config{}},
  };
  runDecodeCases(logger(), cases);
}

// Every contradiction or unreadable file stops the agent while it reads its
// configuration; no error text shows a secret.
TEST_F(ConfigTest, ConnectionKeysThatContradictOrCannotBeRead) {
  // Holds a line end and nothing else, so the secret is empty once that is removed, and the reader
  // has to say so rather than use an empty token.
  writeFile("empty", "\n");
  // Readable, but neither a certificate nor a key nor credentials. The cases that use it expect a
  // single complaint about a contradiction or a missing file, which shows that the content is not
  // judged before those are settled.
  writeFile("file.pem", "pem");
  // A well-formed NKey of the wrong kind: the reader has to tell a seed from a public key, not
  // merely accept whatever is encoded that way.
  writeFile("public.nk", nkey::encodeUserPublicKey(nkey::RawKey{}));
  // Opening a FIFO for reading normally blocks until some process opens it for writing, and none
  // does here. A reader that opened it without precaution would hang the test instead of failing
  // it.
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  const std::vector<DecodeCase> cases = {
      {"NKey file holding a public key, not a seed",
       "nats:\n  nkey_seed_file: public.nk\n",
       {},
       "nats.nkey_seed_file public.nk does not hold an NKey user seed"},
      {"password without user", "nats:\n  password: hunter2\n", {}, "nats.password is given without nats.user"},
      {"password file without user",
       "nats:\n  password_file: file.pem\n",
       {},
       "nats.password_file is given without nats.user"},
      {"password both inline and from a file",
       "nats:\n  user: u\n  password: hunter2\n  password_file: file.pem\n",
       {},
       "nats.password and nats.password_file are both given"},
      {"user and token",
       "nats:\n  user: u\n  token: hunter2\n",
       {},
       "only one way of authenticating to NATS may be given: nats.user, nats.token"},
      {"URL credentials and a token file",
       "nats:\n  servers: ['nats://u:hunter2@a:1']\n  token_file: file.pem\n",
       {},
       "only one way of authenticating to NATS may be given: credentials in nats.servers, nats.token_file"},
      {"token both inline and from a file",
       "nats:\n  token: hunter2\n  token_file: file.pem\n",
       {},
       "nats.token and nats.token_file are both given"},
      {"credentials file and NKey seed",
       "nats:\n  credentials_file: file.pem\n  nkey_seed_file: file.pem\n",
       {},
       "only one way of authenticating to NATS may be given: nats.credentials_file, nats.nkey_seed_file"},
      {"broker certificate without key",
       "nats:\n  tls:\n    cert_file: file.pem\n",
       {},
       "nats.tls.cert_file is given without nats.tls.key_file"},
      {"broker key without certificate",
       "nats:\n  tls:\n    key_file: file.pem\n",
       {},
       "nats.tls.key_file is given without nats.tls.cert_file"},
      {"STT certificate without key",
       "stt_service:\n  cert_file: file.pem\n",
       {},
       "stt_service.cert_file is given without stt_service.key_file"},
      {"servers entry of another scheme, its password masked",
       "nats:\n  servers: ['http://u:hunter2@a:1', nats://b:2, 'a:4222', 'nats://']\n",
       {},
       "nats.servers entry \"http://u:xxxxx@a:1\" is not a nats:// or tls:// URL; "
       "nats.servers entry \"a:4222\" is not a nats:// or tls:// URL; "
       "nats.servers entry \"nats://\" is not a nats:// or tls:// URL"},
      {"servers as a single text",
       "nats:\n  servers: nats://a:1\n",
       {},
       "line 2: cannot read \"nats://a:1\" as a list for nats.servers"},
      {"servers entry that is a mapping",
       "nats:\n  servers:\n    - {url: x}\n",
       {},
       "line 3: cannot read a mapping as text in nats.servers"},
      {"tls that is not a section", "nats:\n  tls: yes\n", {}, "line 2: cannot read \"yes\" as the section nats.tls"},
      {"password file missing",
       "nats:\n  user: u\n  password_file: missing\n",
       {},
       "nats.password_file missing: No such file or directory"},
      {"secret file holding only a line feed",
       "nats:\n  token_file: empty\n",
       {},
       "nats.token_file empty holds no secret"},
      {"token file that is a FIFO is not waited on",
       "nats:\n  token_file: fifo\n",
       {},
       "nats.token_file fifo: not a regular file"},
      {"token file that is a directory",
       "stt_service:\n  token_file: .\n",
       {},
       "stt_service.token_file .: Is a directory"},
      {"every unreadable file is named",
       "nats:\n  credentials_file: c\n  tls: {ca_file: a, cert_file: file.pem, key_file: k}\n"
       "stt_service: {ca_file: s, cert_file: file.pem, key_file: file.pem}\n",
       {},
       "nats.credentials_file c: No such file or directory; nats.tls.ca_file a: No such file or directory; "
       "nats.tls.key_file k: No such file or directory; stt_service.ca_file s: No such file or directory"},
      {"NKey seed file missing",
       "nats:\n  nkey_seed_file: n\n",
       {},
       "nats.nkey_seed_file n: No such file or directory"},
  };
  runDecodeCases(logger(), cases);
}

// A secret file goes into a header or the broker's handshake as it is: only
// one line end may follow the secret, and no error shows what the file holds.
TEST_F(ConfigTest, SecretFilesHoldingControlCharactersAreRefused) {
  // One trailing line end may be dropped; that leaves "tok", a line feed and a header line. Sent
  // as it is inside a header, the text after the line feed would be read as a header of its own.
  writeFile("injecting", "tok\nX-Injected: yes\n");
  // Begins with a blank line, which ends the headers in HTTP, so what follows would be taken for a
  // new request.
  writeFile("smuggling", "\r\n\r\nPOST /remove HTTP/1.1\r\n");
  // The length is given because a string built from the literal alone would end at the NUL and
  // hold just "tok". The six bytes are three letters, the NUL and two letters.
  writeFile("nul", std::string("tok\0en", 6));
  // After one line feed is dropped, one is left, so this shows that the reader does not trim all
  // trailing line ends.
  writeFile("two-line-feeds", "pw\n\n");
  // A CR counts as part of a line end only when a line feed follows it.
  writeFile("lone-cr", "pw\r");
  writeFile("tab", "p\tw");
  // DEL is 0x7f and lies above the printable ASCII characters, so a check for values below 0x20
  // would let it through.
  writeFile("del", "pw\x7f");
  writeFile("crlf", "pw\r\n");
  // The line end is removed before the content is judged: what is left is empty, so the expected
  // complaint is about a missing secret and not about a control character.
  writeFile("only-crlf", "\r\n");
  writeFile("seed-crlf", support::encodeUserSeed(nkey::RawKey{7}) + "\r\n");
  // The last two cases must succeed. They mark the boundary from the other side: CR LF at the very
  // end is accepted for a password and for a seed, and neither byte reaches the Config.
  const std::vector<DecodeCase> cases = {
      {"a header added to every request",
       "stt_service:\n  token_file: injecting\n",
       {},
       "stt_service.token_file injecting holds a control character"},
      {"a second request smuggled",
       "stt_service:\n  token_file: smuggling\n",
       {},
       "stt_service.token_file smuggling holds a control character"},
      {"a NUL that would cut the token",
       "nats:\n  token_file: nul\n",
       {},
       "nats.token_file nul holds a control character"},
      {"a second line feed",
       "nats:\n  user: u\n  password_file: two-line-feeds\n",
       {},
       "nats.password_file two-line-feeds holds a control character"},
      {"a CR alone is no line end",
       "nats:\n  user: u\n  password_file: lone-cr\n",
       {},
       "nats.password_file lone-cr holds a control character"},
      {"a tab", "nats:\n  user: u\n  password_file: tab\n", {}, "nats.password_file tab holds a control character"},
      {"DEL", "nats:\n  token_file: del\n", {}, "nats.token_file del holds a control character"},
      {"a line end and nothing else",
       "nats:\n  token_file: only-crlf\n",
       {},
       "nats.token_file only-crlf holds no secret"},
      {"a CRLF-terminated password", "nats:\n  user: u\n  password_file: crlf\n", withNats([](auto& n) {
         n.User = "u";
         n.Password = "pw";
         n.PasswordFile = "crlf";
       })},
      {"a CRLF-terminated seed", "nats:\n  nkey_seed_file: seed-crlf\n", withNats([](auto& n) {
         n.NKeySeedFile = "seed-crlf";
         n.NKeySeed = support::encodeUserSeed(nkey::RawKey{7});
       })},
  };
  runDecodeCases(logger(), cases);
}

// A file that can never work is refused at start, not retried for ever.
TEST_F(ConfigTest, FilesThatCanNeverWorkAreRefusedAtStart) {
  writeCertificates();
  const support::OperatorMode operatorMode = support::makeOperatorMode();
  writeFile("empty", "");
  writeFile("garbage", "pem");
  // Cuts the credentials off where the seed block begins, leaving the JWT block by itself. The
  // marker has to match the text makeOperatorMode writes: if it were not found, substr would copy
  // the whole file and the case would get complete credentials.
  writeFile("jwt-only", operatorMode.creds.substr(0, operatorMode.creds.find("-----BEGIN USER NKEY SEED")));
  std::string publicInsteadOfSeed = operatorMode.creds;
  // Swaps the seed for a public key and leaves the blocks around it as they are, so only a check
  // of the key itself can notice. If the seed were not found, replace would throw and end the
  // test.
  publicInsteadOfSeed.replace(publicInsteadOfSeed.find(operatorMode.userSeed), operatorMode.userSeed.size(),
                              nkey::encodeUserPublicKey(nkey::RawKey{}));
  writeFile("public.creds", publicInsteadOfSeed);
  // Runs the openssl command, which therefore has to be on the path of the machine running the
  // tests. The command inherits the temporary working directory, so the relative names refer to
  // the files written above.
  const std::string encrypt = "openssl pkey -in client.key -aes256 -passout pass:secret -out encrypted.key";
  ASSERT_EQ(std::system(encrypt.c_str()), 0);
  // A key file can be refused for three reasons, each with its own text: it is encrypted, it holds
  // no private key, or it belongs to another certificate. The last case mixes faults from both
  // sections and expects all three in one message, in the order credentials, CA, key.
  const std::vector<DecodeCase> cases = {
      {"an empty credentials file",
       "nats:\n  credentials_file: empty\n",
       {},
       "nats.credentials_file empty does not hold a user JWT and an NKey user seed"},
      {"a credentials file of garbage",
       "nats:\n  credentials_file: garbage\n",
       {},
       "nats.credentials_file garbage does not hold a user JWT and an NKey user seed"},
      {"a credentials file without its seed",
       "nats:\n  credentials_file: jwt-only\n",
       {},
       "nats.credentials_file jwt-only does not hold a user JWT and an NKey user seed"},
      {"a credentials file with a public key for its seed",
       "nats:\n  credentials_file: public.creds\n",
       {},
       "nats.credentials_file public.creds does not hold a user JWT and an NKey user seed"},
      {"an empty broker CA file",
       "nats:\n  tls:\n    ca_file: empty\n",
       {},
       "nats.tls.ca_file empty holds no PEM certificate"},
      {"an STT CA file of garbage",
       "stt_service:\n  ca_file: garbage\n",
       {},
       "stt_service.ca_file garbage holds no PEM certificate"},
      {"a CA file holding only a key",
       "stt_service:\n  ca_file: client.key\n",
       {},
       "stt_service.ca_file client.key holds no PEM certificate"},
      {"an encrypted key",
       "nats:\n  tls:\n    cert_file: client.pem\n    key_file: encrypted.key\n",
       {},
       "nats.tls.key_file encrypted.key holds an encrypted key; give it without a passphrase"},
      {"a key of another certificate",
       "stt_service:\n  cert_file: client.pem\n  key_file: other.key\n",
       {},
       "stt_service.key_file other.key does not belong to stt_service.cert_file client.pem"},
      {"a key file holding a certificate",
       "stt_service:\n  cert_file: client.pem\n  key_file: ca.pem\n",
       {},
       "stt_service.key_file ca.pem holds no PEM private key"},
      {"a certificate file holding a key",
       "nats:\n  tls:\n    cert_file: client.key\n    key_file: client.key\n",
       {},
       "nats.tls.cert_file client.key holds no PEM certificate"},
      {"every such file is named",
       "nats:\n  credentials_file: empty\n  tls: {ca_file: garbage}\nstt_service: {cert_file: client.pem, key_file: "
       "other.key}\n",
       {},
       "nats.credentials_file empty does not hold a user JWT and an NKey user seed; "
       "nats.tls.ca_file garbage holds no PEM certificate; "
       "stt_service.key_file other.key does not belong to stt_service.cert_file client.pem"},
  };
  runDecodeCases(logger(), cases);
}

// Sets both job fields, so a case that gives just one of the two keys needs another way to state
// what it expects.
Config withJobs(int maxJobs, std::chrono::seconds stuckAfter) {
  Config cfg;
  cfg.STTService.MaxJobs = maxJobs;
  cfg.STTService.StuckAfter = stuckAfter;
  return cfg;
}

TEST_F(ConfigTest, JobKeysAndStateFileTakeTheirRangesOnly) {
  using std::chrono::seconds;
  Config state;
  state.State.File = "/var/lib/agent/a.json";
  // The accepted range of max_jobs is tested at 64 and at 1, and just outside it at 65 and 0.
  // These keys are stricter than nats.port, where 4222.9 is read as 4222: here 2.5 and 1.5 are
  // refused. A number too large for 32 bits gets the same message as 65 instead of wrapping round
  // to something that might be in range. A null value, unlike a wrong one, keeps the default.
  const std::vector<DecodeCase> cases = {
      {"defaults: one job, never stuck", "stt_service:\n  host: h\n", sttOnly("h", "")},
      {"the lowest and the highest", "stt_service:\n  max_jobs: 64\n  stuck_after: 0\n", withJobs(64, seconds{0})},
      {"one job, stuck after ten seconds", "stt_service:\n  max_jobs: 1\n  stuck_after: 10\n",
       withJobs(1, seconds{10})},
      {"null values keep the defaults", "stt_service:\n  max_jobs:\n  stuck_after: ~\n", Config{}},
      {"state file", "state:\n  file: /var/lib/agent/a.json\n", state},
      {"no jobs",
       "stt_service:\n  max_jobs: 0\n",
       {},
       "line 2: cannot read \"0\" as stt_service.max_jobs (an integer from 1 to 64)"},
      {"too many jobs",
       "stt_service:\n  max_jobs: 65\n",
       {},
       "line 2: cannot read \"65\" as stt_service.max_jobs (an integer from 1 to 64)"},
      {"a fraction of a job",
       "stt_service:\n  max_jobs: 2.5\n",
       {},
       "line 2: cannot read \"2.5\" as stt_service.max_jobs (an integer from 1 to 64)"},
      {"a quoted count",
       "stt_service:\n  max_jobs: '3'\n",
       {},
       "line 2: cannot read \"3\" as stt_service.max_jobs (an integer from 1 to 64)"},
      {"a count beyond 32 bits",
       "stt_service:\n  max_jobs: 99999999999\n",
       {},
       "line 2: cannot read \"99999999999\" as stt_service.max_jobs (an integer from 1 to 64)"},
      {"a list of counts",
       "stt_service:\n  max_jobs: [1]\n",
       {},
       "line 2: cannot read a sequence as stt_service.max_jobs (an integer from 1 to 64)"},
      {"negative seconds",
       "stt_service:\n  stuck_after: -1\n",
       {},
       "line 2: cannot read \"-1\" as stt_service.stuck_after (a whole number of seconds from 0 up)"},
      {"seconds with a unit",
       "stt_service:\n  stuck_after: 10s\n",
       {},
       "line 2: cannot read \"10s\" as stt_service.stuck_after (a whole number of seconds from 0 up)"},
      {"a fraction of a second",
       "stt_service:\n  stuck_after: 1.5\n",
       {},
       "line 2: cannot read \"1.5\" as stt_service.stuck_after (a whole number of seconds from 0 up)"},
      {"a state file that is a list",
       "state:\n  file: [a]\n",
       {},
       "line 2: cannot read a sequence as text for state.file"},
      {"both wrong, both named",
       "stt_service:\n  max_jobs: many\n  stuck_after: never\n",
       {},
       "line 2: cannot read \"many\" as stt_service.max_jobs (an integer from 1 to 64); "
       "line 3: cannot read \"never\" as stt_service.stuck_after (a whole number of seconds from 0 up)"},
  };
  runDecodeCases(logger(), cases);
}

// Unknown keys do not make the reading fail; they are handed back in a list, so that a caller can
// point out a misspelling.
TEST_F(ConfigTest, UnknownKeysAreListedByTheirDottedNameAndLine) {
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::string> unknown;  ///< "name:line"
    // Whether the document as a whole decodes. It is independent of the list: the last case fails
    // on its port and must still report nats.prot.
    bool reads = true;
  };
  const std::vector<Case> cases = {
      {"none", "nats:\n  host: h\n  tls:\n    ca_file:\nlog: {level: info}\n", {}},
      {"a mistyped key at each level",
       "nats:\n  host: h\n  prot: 4222\n  tls:\n    ca: x\nversion: 3\nlog:\n  lvl: info\n",
       {"nats.prot:3", "nats.tls.ca:5", "version:6", "log.lvl:8"}},
      {"letter case counts", "Nats:\n  host: h\nnats:\n  Host: h\n", {"Nats:1", "nats.Host:4"}},
      {"a section's key found in what it merges",
       "base: &b\n  host: h\n  hots: x\nnats:\n  <<: *b\n  port: 1\n",
       {"base:1", "nats.hots:3"}},
      {"a mapping where a text belongs", "nats:\n  host:\n    tls: 1\n", {}, false},
      {"a section key that is a text is no section", "nats:\n  tls: yes\n", {}, false},
      {"listed although the reading fails", "nats:\n  port: abc\n  prot: 1\n", {"nats.prot:3"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("case.yml", c.yaml);
    // A new list for each case, so that no entries of an earlier document can be found in it.
    std::vector<config::UnknownKey> unknown;
    const auto got = config::ReadConfig(logger(), "case.yml", &unknown);
    EXPECT_EQ(got.has_value(), c.reads);
    std::vector<std::string> names;
    for (const auto& key : unknown) names.push_back(fmt::format("{}:{}", key.name, key.line));
    // Compares the order as well: the names are expected in the order in which the cases list
    // them, which here is by line.
    EXPECT_EQ(names, c.unknown);
  }
}

TEST_F(ConfigTest, TextFieldsTakeAnyScalarAsWritten) {
  // What counts is the text as written, not the value YAML would resolve it to: 1.50 must not turn
  // into 1.5 and 0x10 must not turn into 16. Null is the exception and gives an empty text,
  // whether spelled null, ~ or left out, but "null" in quotes is four ordinary letters.
  const std::vector<DecodeCase> cases = {
      {"number", "stt_service:\n  username: 123\n", sttOnly("", "123")},
      {"number keeps its spelling", "stt_service:\n  username: 1.50\n", sttOnly("", "1.50")},
      {"hexadecimal keeps its spelling", "stt_service:\n  username: 0x10\n", sttOnly("", "0x10")},
      {"boolean", "stt_service:\n  host: true\n", sttOnly("true", "")},
      {"quoted null is text", "nats:\n  host: \"null\"\n", natsOnly("null", 0)},
      {"plain null is empty", "nats:\n  host: null\n", natsOnly("", 0)},
      {"tilde is empty", "nats:\n  host: ~\n", natsOnly("", 0)},
      {"missing value is empty", "nats:\n  host:\n", natsOnly("", 0)},
      {"quoted text keeps its spaces", "stt_service:\n  username: ' a b '\n", sttOnly("", " a b ")},
      {"explicit string tag", "stt_service:\n  username: !!str 5\n", sttOnly("", "5")},
      {"mapping",
       "stt_service:\n  host:\n    a: 1\n",
       {},
       "line 3: cannot read a mapping as text for stt_service.host"},
      {"sequence", "nats:\n  host: [a, b]\n", {}, "line 2: cannot read a sequence as text for nats.host"},
  };
  runDecodeCases(logger(), cases);
}

TEST_F(ConfigTest, LogLevelAndMetricsAddressAreOptional) {
  using logging::Level;
  // A missing or null level means debug, but an empty text in quotes is refused, in contrast to
  // the connection keys, where an empty value counts as absent. The names are matched in lower
  // case only, so INFO is an error and does not quietly become debug. The listen address is passed
  // on as text: ":9464" comes back unchanged.
  const std::vector<DecodeCase> cases = {
      {"no log section: debug", "nats:\n  port: 1\n", natsOnly("", 1)},
      {"debug", "log:\n  level: debug\n", withLevel(Level::Debug)},
      {"info", "log:\n  level: info\n", withLevel(Level::Info)},
      {"warn", "log:\n  level: warn\n", withLevel(Level::Warn)},
      {"error", "log:\n  level: error\n", withLevel(Level::Error)},
      {"quoted", "log:\n  level: \"warn\"\n", withLevel(Level::Warn)},
      {"null level: debug", "log:\n  level: ~\n", withLevel(Level::Debug)},
      {"null section: debug", "log:\n", withLevel(Level::Debug)},
      {"by a merge", "base: &b\n  level: error\nlog:\n  <<: *b\n", withLevel(Level::Error)},
      {"upper case is not a level",
       "log:\n  level: INFO\n",
       {},
       "line 2: cannot read \"INFO\" as log.level (debug, info, warn or error)"},
      {"unknown level",
       "nats:\n  port: 1\nlog:\n  level: verbose\n",
       {},
       "line 4: cannot read \"verbose\" as log.level (debug, info, warn or error)"},
      {"empty text", "log:\n  level: ''\n", {}, "line 2: cannot read \"\" as log.level (debug, info, warn or error)"},
      {"a sequence",
       "log:\n  level: [info]\n",
       {},
       "line 2: cannot read a sequence as log.level (debug, info, warn or error)"},
      {"given twice", "log:\n  level: info\n  level: warn\n", {}, "line 3: log.level is given twice (first at line 2)"},
      {"log is not a section", "log: info\n", {}, "line 1: cannot read \"info\" as the section log"},
      {"listen address", "metrics:\n  listen: 127.0.0.1:9464\n", withListen("127.0.0.1:9464")},
      {"listen address is taken as written", "metrics:\n  listen: ':9464'\n", withListen(":9464")},
      {"no listen address", "metrics:\n  listen:\n", Config{}},
      {"listen is text",
       "metrics:\n  listen: {a: 1}\n",
       {},
       "line 2: cannot read a mapping as text for metrics.listen"},
  };
  runDecodeCases(logger(), cases);
}

TEST_F(ConfigTest, PortTakesYaml11NumberFormsOfPlainScalarsOnly) {
  // The number forms themselves are in yaml_numbers_test; these show which
  // scalars are read as numbers and how each outcome is reported.
  struct PortCase {
    // Inserted into the document as it stands, including quotes, tags and braces, and also used as
    // the name of the case.
    const char* value;
    std::int32_t want;
    std::string error = {};
  };
  // 0x108E is 4096 + 128 + 14 = 4238, and 4222.9 loses its fraction. 2147483648 is 2^31, one more
  // than a signed 32-bit integer can hold, and gets a message about the range, unlike text that is
  // no number. Quotes or a !!str tag turn the same digits into text, and the message says which of
  // the two it was.
  const std::vector<PortCase> ports = {
      {"4222", 4222},
      {"0x108E", 4238},
      {"4222.9", 4222},
      {"!!int 4222", 4222},
      {"null", 0},
      {"~", 0},
      {"", 0},
      {"\"4222\"", 0, "line 2: cannot read quoted \"4222\" as an integer for nats.port"},
      {"'4222'", 0, "line 2: cannot read quoted \"4222\" as an integer for nats.port"},
      {"!!str 4222", 0, "line 2: cannot read tagged \"4222\" as an integer for nats.port"},
      {"abc", 0, "line 2: cannot read \"abc\" as an integer for nats.port"},
      {".nan", 0, "line 2: cannot read \".nan\" as an integer for nats.port"},
      {"2147483648", 0, "line 2: 2147483648 is outside the 32-bit range of nats.port"},
      {".inf", 0, "line 2: .inf is outside the 32-bit range of nats.port"},
      {"{a: 1}", 0, "line 2: cannot read a mapping as an integer for nats.port"},
  };
  std::vector<DecodeCase> cases;
  for (const PortCase& p : ports) {
    cases.push_back({p.value, std::string("nats:\n  port: ") + p.value + "\n", natsOnly("", p.want), p.error});
  }
  runDecodeCases(logger(), cases);
}

TEST_F(ConfigTest, MergeKeysFollowYaml11) {
  // Expected by the case with one base for both sections. nats takes host h from the base and has
  // its own port; stt_service lists an inline mapping before the base, so that mapping's host wins
  // over h.
  Config both;
  both.Nats = {"h", 1};
  both.STTService = {"http://stt", "u"};

  // Precedence runs from a mapping's own keys to what it merges, in the order listed, going to the
  // end of each merged mapping before the next. With [*b, *c], where b merges a, the host comes
  // from a ("deep") although c has one, and c still supplies the port. Merging is shallow: a
  // section at the top level replaces the merged one whole, so its host is empty. Loops have to
  // end. An error names the line where the bad value is written but the section that merges it, so
  // two sections sharing one give two errors.
  const std::vector<DecodeCase> cases = {
      {"single alias", "base: &b {host: 10.1.2.3, port: 4333}\nnats:\n  <<: *b\n", natsOnly("10.1.2.3", 4333)},
      {"inline mapping", "nats:\n  <<: {host: h, port: 1}\n", natsOnly("h", 1)},
      {"sequence of mappings", "a: &a {host: h}\nb: &b {port: 2}\nnats:\n  <<: [*a, *b]\n", natsOnly("h", 2)},
      {"block sequence of inline and aliased mappings", "a: &a {host: h}\nnats:\n  <<:\n    - *a\n    - {port: 3}\n",
       natsOnly("h", 3)},
      {"own key wins and is no duplicate", "base: &b {host: merged, port: 1}\nnats:\n  host: own\n  <<: *b\n",
       natsOnly("own", 1)},
      {"own key written after the merge wins", "base: &b {host: merged, port: 1}\nnats:\n  <<: *b\n  host: own\n",
       natsOnly("own", 1)},
      {"own null value wins", "nats:\n  host: ~\n  <<: {host: merged, port: 1}\n", natsOnly("", 1)},
      {"earlier merged mapping wins", "a: &a {host: first}\nb: &b {host: second, port: 2}\nnats:\n  <<: [*a, *b]\n",
       natsOnly("first", 2)},
      {"nested merge inside the merged mapping", "a: &a {host: h}\nb: &b {<<: *a, port: 2}\nnats:\n  <<: *b\n",
       natsOnly("h", 2)},
      {"what a merged mapping merges comes before the next merged mapping",
       "a: &a {host: deep}\nb: &b {<<: *a}\nc: &c {host: later, port: 3}\nnats:\n  <<: [*b, *c]\n",
       natsOnly("deep", 3)},
      {"a merged mapping's own key beats what it merges",
       "a: &a {host: deep}\nb: &b {<<: *a, host: mid}\nnats: {<<: *b}\n", natsOnly("mid", 0)},
      {"one base for both sections",
       "base: &b {host: h}\nnats:\n  <<: *b\n  port: 1\nstt_service:\n  <<: [{host: http://stt}, *b]\n  username: u\n",
       both},
      {"merge into the top level", "defaults: &d\n  nats: {host: h, port: 1}\n<<: *d\n", natsOnly("h", 1)},
      {"a section at the top level replaces the merged one whole",
       "defaults: &d\n  nats: {host: h, port: 1}\n<<: *d\nnats: {port: 2}\n", natsOnly("", 2)},
      {"merge key tagged explicitly", "nats:\n  !!merge <<: {host: h}\n", natsOnly("h", 0)},
      {"quoted << is an ordinary key", "nats:\n  \"<<\": {host: h}\n", Config{}},
      {"a mapping merging itself", "nats: &n\n  host: h\n  <<: *n\n", natsOnly("h", 0)},
      {"mappings merging each other", "a: &a {host: h, <<: {<<: *a, port: 1}}\nnats: {<<: *a}\n", natsOnly("h", 1)},
      {"empty sequence merges nothing", "nats:\n  host: h\n  <<: []\n", natsOnly("h", 0)},
      {"bad merge under an ignored key is not read", "extra:\n  <<: 5\nnats: {host: h}\n", natsOnly("h", 0)},
      {"merged value of the wrong type names its own line",
       "base: &b {port: abc}\nnats: {<<: *b}\n",
       {},
       "line 1: cannot read \"abc\" as an integer for nats.port"},
      {"key given twice inside a merged mapping",
       "base: &b\n  host: a\n  host: b\nnats:\n  <<: *b\n",
       {},
       "line 3: nats.host is given twice (first at line 2)"},
      {"scalar to merge",
       "nats:\n  host: h\n  <<: 5\n",
       {},
       "line 3: cannot read \"5\" as a mapping to merge into nats"},
      {"alias to a scalar",
       "s: &s text\nnats:\n  <<: *s\n",
       {},
       "line 1: cannot read \"text\" as a mapping to merge into nats"},
      {"null to merge", "nats:\n  <<: ~\n", {}, "line 2: cannot read null as a mapping to merge into nats"},
      {"empty value to merge names the merge key",
       "nats:\n  <<:\nstt_service: {}\n",
       {},
       "line 2: cannot read null as a mapping to merge into nats"},
      {"sequence item that is not a mapping",
       "a: &a {host: h}\nnats:\n  <<:\n    - *a\n    - [x]\n",
       {},
       "line 5: cannot read a sequence as a mapping to merge into nats"},
      {"bad merge at the top level",
       "<<: 5\n",
       {},
       "line 1: cannot read \"5\" as a mapping to merge into the configuration"},
      {"bad merge inside a merged mapping",
       "a: &a {<<: oops}\nnats: {<<: *a}\n",
       {},
       "line 1: cannot read \"oops\" as a mapping to merge into nats"},
      {"bad merge shared by two sections",
       "s: &s 5\nnats: {<<: *s}\nstt_service: {<<: *s}\n",
       {},
       "line 1: cannot read \"5\" as a mapping to merge into nats; "
       "line 1: cannot read \"5\" as a mapping to merge into stt_service"},
      {"merge key given twice",
       "nats:\n  <<: {host: h}\n  <<: {port: 1}\n",
       {},
       "line 3: nats.<< is given twice (first at line 2)"},
  };
  runDecodeCases(logger(), cases);
}

/// Aborts the test program when the work in its scope takes longer than
/// `limit` or grows the resident memory by more than `growth` bytes: an
/// unbounded expansion must fail the test, not take the machine.
class ResourceGuard {
 public:
  // Notes the memory in use at construction and lets a second thread watch until the guard goes
  // out of scope. Create it after the input has been built, so that the input does not count
  // towards the growth.
  ResourceGuard(std::chrono::seconds limit, long growth)
      : thread_([limit, ceiling = residentBytes() + growth](std::stop_token stop) {
          const auto deadline = std::chrono::steady_clock::now() + limit;
          while (!stop.stop_requested()) {
            if (std::chrono::steady_clock::now() > deadline) {
              std::fprintf(stderr, "still working after %lld s\n", static_cast<long long>(limit.count()));
              // Aborts instead of recording a failure, because the work runs on another thread
              // that cannot be stopped from here; a recorded failure would show only once the work
              // had ended, if it ever did.
              std::abort();
            }
            if (residentBytes() > ceiling) {
              std::fprintf(stderr, "resident memory beyond %ld bytes\n", ceiling);
              std::abort();
            }
            // Sampling every 5 ms keeps the load small. The ceiling can be passed briefly between
            // two samples, and leaving the scope can take about that long, since the thread sees
            // the stop request only after waking.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}

 private:
  // On Linux the first two numbers in statm are the total and the resident size, both in pages,
  // hence the multiplication by the page size. The first is read merely to get past it. If the
  // file cannot be read, the result is 0 and the time limit alone remains.
  static long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
  }

  // Its destructor requests a stop and joins, so the watching ends with the scope even when an
  // assertion returns early. The thread holds copies of the limit and the ceiling and does not
  // refer to the guard.
  std::jthread thread_;
};

constexpr long kMiB = 1024 * 1024;

TEST_F(ConfigTest, MergingAnExponentialAliasGraphStaysLinear) {
  // Level n merges level n-1 ten times: 10^40 ways down to the host, and
  // the port only after all of them.
  std::string yaml = "l0: &l0 {host: deep}\n";
  // Each round writes a line such as l1: &l1 {<<: [*l0, *l0, ...]} with ten aliases; doubled
  // braces are how fmt prints a single one. The file has some forty lines, and its size grows by
  // the same amount per level while the number of paths grows tenfold.
  for (int level = 1; level <= 40; ++level) {
    yaml += fmt::format("l{0}: &l{0} {{<<: [", level);
    for (int i = 0; i < 10; ++i) yaml += fmt::format("{}*l{}", i == 0 ? "" : ", ", level - 1);
    yaml += "]}\n";
  }
  // The port is in the mapping after l40, so a reader that stops at the first host it finds gains
  // nothing: it has to finish with l40 before it gets to p.
  yaml += "p: &p {port: 4222}\nnats:\n  <<: [*l40, *p]\n";
  writeFile("laughs.yml", yaml);

  // The limits are far above what a linear reading needs and far below what following all paths
  // would take, so they tell the two apart without depending on the speed of the machine.
  ResourceGuard guard(std::chrono::seconds(120), 256 * kMiB);
  auto got = config::ReadConfig(logger(), "laughs.yml");

  ASSERT_TRUE(got.has_value()) << got.error().text;
  expectConfig(*got, natsOnly("deep", 4222));
}

TEST_F(ConfigTest, MergingOneSequenceManyTimesCostsItsSizeOnce) {
  // 10,000 mappings each merge the same sequence of 10,000 items that cannot
  // be merged: taken up anew each time, that would be 10^8 faults.
  constexpr int kItems = 10'000;
  constexpr int kMappings = 10'000;
  // A sequence of plain numbers from 0 to 9999. None of them is a mapping, so each is a fault, and
  // its value tells in the message which item it was.
  std::string yaml = "s: &s [";
  for (int i = 0; i < kItems; ++i) yaml += fmt::format("{}{}", i == 0 ? "" : ", ", i);
  yaml += "]\n";
  // All mappings refer to the same anchored sequence. The document stays small, and the work
  // multiplies only if the sequence is examined again for each mapping.
  for (int m = 0; m < kMappings; ++m) yaml += fmt::format("m{0}: &m{0} {{<<: *s}}\n", m);
  yaml += "nats:\n  <<: [";
  for (int m = 0; m < kMappings; ++m) yaml += fmt::format("{}*m{}", m == 0 ? "" : ", ", m);
  yaml += "]\n";
  writeFile("shared.yml", yaml);

  ResourceGuard guard(std::chrono::seconds(120), 256 * kMiB);
  auto got = config::ReadConfig(logger(), "shared.yml");

  ASSERT_FALSE(got.has_value());
  const std::string& text = got.error().text;
  // The first and the last item are checked by their text and the number in between by counting.
  // The output is cut to 200 characters because the whole message names 10,000 items.
  EXPECT_TRUE(text.starts_with("line 1: cannot read \"0\" as a mapping to merge into nats; ")) << text.substr(0, 200);
  EXPECT_TRUE(text.ends_with("line 1: cannot read \"9999\" as a mapping to merge into nats")) << text.substr(0, 200);
  // Messages are joined by "; ", so there is one more than there are separators, and the count
  // starts at 1. The items are bare numbers, so the separator cannot occur inside a message.
  std::size_t faults = 1;
  for (std::size_t at = text.find("; "); at != std::string::npos; at = text.find("; ", at + 1)) ++faults;
  // One fault per item: the sequence was judged once for nats, not once for each of the 10,000
  // mappings that share it.
  EXPECT_EQ(faults, std::size_t{kItems});
}

/// Runs `work` on a thread with a stack of only `bytes`, where a walk that
/// recursed once per node of a long chain would overflow.
void runOnSmallStack(std::size_t bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  // Fails when the size is below the system's minimum for a thread, and the assertion then returns
  // before `work` has run.
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  // A lambda without captures converts to the function pointer pthread_create expects; the work
  // itself travels through the void pointer.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The const is removed only because the argument is a plain void pointer; the lambda casts it
  // back to a pointer to const, and nothing is modified through it.
  ASSERT_EQ(::pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)), 0);
  ::pthread_attr_destroy(&attr);
  // After the join, whatever `work` wrote can be read by the calling thread without further
  // synchronisation.
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
}

TEST_F(ConfigTest, MergingALongChainNeedsNoDeepStack) {
  // Each mapping merges the one before it.
  constexpr int kLinks = 25'000;
  std::string yaml = "c0: &c0 {host: first}\n";
  // Link 1 becomes c1: &c1 {<<: *c0}. Only c0 holds a host, so finding it from nats means walking
  // the chain to its far end.
  for (int link = 1; link <= kLinks; ++link) yaml += fmt::format("c{0}: &c{0} {{<<: *c{1}}}\n", link, link - 1);
  yaml += fmt::format("nats:\n  <<: *c{}\n  port: 1\n", kLinks);
  writeFile("chain.yml", yaml);

  // The growth allowed is larger than in the tests above; what is limited tightly here is the
  // stack.
  ResourceGuard guard(std::chrono::seconds(120), 1024 * kMiB);
  // Declared outside so that the result outlives the small thread: it is assigned there and
  // compared here after the join.
  sys::Result<Config> got;
  runOnSmallStack(512 * 1024, [&] { got = config::ReadConfig(logger(), "chain.yml"); });

  ASSERT_TRUE(got.has_value()) << got.error().text;
  expectConfig(*got, natsOnly("first", 1));
}

TEST_F(ConfigTest, ArgumentFileIsUsedEvenWhenLocalFileExists) {
  writeFile("arg.yml", "stt_service:\n  username: from-arg\n");
  writeFile("config.local.yml", "stt_service:\n  username: from-local\n");
  writeFile("config.yml", "stt_service:\n  username: from-default\n");

  auto got = config::ReadConfig(logger(), "arg.yml");

  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->STTService.Username, "from-arg");
  // Comparing the whole list shows that one file was announced and that the two others, though
  // present, were not mentioned.
  EXPECT_EQ(records(), std::vector<std::string>{debugRecord("Using config file: arg.yml")});
}

TEST_F(ConfigTest, MissingArgumentFileFallsBackToLocalFileSilently) {
  writeFile("config.local.yml", "stt_service:\n  username: from-local\n");
  writeFile("config.yml", "stt_service:\n  username: from-default\n");

  auto got = config::ReadConfig(logger(), "missing.yml");

  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->STTService.Username, "from-local");
  // The single record names the file finally used. Nothing is logged about missing.yml, so an
  // operator sees the fallback only by the name in this record.
  EXPECT_EQ(records(), std::vector<std::string>{debugRecord("Using config file: config.local.yml")});
}

TEST_F(ConfigTest, WithoutArgumentOnlyDefaultFileIsUsed) {
  writeFile("config.yml", "stt_service:\n  username: from-default\n");

  // An empty argument stands for no file given. The record shows that the search ended at
  // config.yml without a word about candidates that do not exist.
  auto got = config::ReadConfig(logger(), "");

  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->STTService.Username, "from-default");
  EXPECT_EQ(records(), std::vector<std::string>{debugRecord("Using config file: config.yml")});
}

TEST_F(ConfigTest, NoFileAtAllReturnsTheDefaultFilesOpenError) {
  auto got = config::ReadConfig(logger(), "missing.yml");

  ASSERT_FALSE(got.has_value());
  // The error is that of the last file tried, not of the argument. The system's own text for
  // ENOENT is asked for instead of being spelled out, so the comparison follows the platform.
  EXPECT_EQ(got.error().text, "open config.yml: " + std::generic_category().message(ENOENT));
  // A file is announced only once it is open, so a search that finds none leaves no record.
  EXPECT_TRUE(records().empty());
}

TEST_F(ConfigTest, ArgumentNamingADirectoryFailsOnReadWithoutFallingBack) {
  fs::create_directory("conf.d");
  writeFile("config.yml", "stt_service:\n  username: from-default\n");

  auto got = config::ReadConfig(logger(), "conf.d");

  ASSERT_FALSE(got.has_value());
  // On Linux a directory can be opened for reading and fails only when it is read. That is why the
  // text says "read" and not "open", and why the record has already been written. Having opened,
  // it counts as the chosen file, so config.yml is not tried.
  EXPECT_EQ(got.error().text, "read conf.d: " + std::generic_category().message(EISDIR));
  EXPECT_EQ(records(), std::vector<std::string>{debugRecord("Using config file: conf.d")});
}

// Only a file that does not exist is passed over: one that exists but does
// not open ends the reading with its own error, so that the agent never runs
// on another file than the one it was given.
TEST_F(ConfigTest, OnlyAFileThatDoesNotExistIsPassedOver) {
  struct Case {
    const char* name;
    std::string arg;
    // Symbolic links made for the one case and removed after it; a link that points to itself
    // gives a name that exists but cannot be opened.
    std::vector<std::pair<std::string, std::string>> links;  ///< name, target
    std::string error;                                       ///< empty: read from `used`
    std::string used;
  };
  // ELOOP is what opening a link that leads back to itself yields. It does not depend on file
  // permissions, so the case also holds when the tests run as root.
  const std::string loop = std::generic_category().message(ELOOP);
  // The last two arguments count as missing for different reasons: a link to nothing gives ENOENT,
  // whereas a path that goes through a regular file gives ENOTDIR. Both have to lead on to
  // config.yml. A looping config.local.yml ends the search too, although it was not the file asked
  // for.
  const Case cases[] = {
      {"an argument that does not open", "loop.yml", {{"loop.yml", "loop.yml"}}, "open loop.yml: " + loop, ""},
      {"config.local.yml that does not open",
       "missing.yml",
       {{"config.local.yml", "config.local.yml"}},
       "open config.local.yml: " + loop,
       ""},
      {"a link to nothing is missing", "dangling.yml", {{"dangling.yml", "nowhere.yml"}}, "", "config.yml"},
      {"a path under a regular file is missing", "config.yml/agent.yml", {}, "", "config.yml"},
  };
  // Present in all cases, so those expected to fail do have a usable file to fall back on and must
  // not take it.
  writeFile("config.yml", "stt_service:\n  username: from-default\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // create_symlink takes the target first and the new name second, the reverse of the order in
    // the pair.
    for (const auto& [name, target] : c.links) fs::create_symlink(target, name);
    // All cases share the fixture's logger, and the comparisons below expect the records of a
    // single reading.
    clearRecords();

    auto got = config::ReadConfig(logger(), c.arg);

    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(got->STTService.Username, "from-default");
      EXPECT_EQ(records(), std::vector<std::string>{debugRecord("Using config file: " + c.used)});
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.error);
      EXPECT_TRUE(records().empty());
    }
    // Removes the link itself, not what it points to. Without this, the looping config.local.yml
    // would also end the later searches that have to reach config.yml.
    for (const auto& link : c.links) fs::remove(link.first);
  }
}

// The operator's manual documents every key the reader takes, with its default.
TEST(ConfigKeys, EveryKeyHasItsReadmeRowWithItsDefault) {
  // The source tree as CMake names it: __FILE__ may be relative to the build
  // folder (a compiler cache rewrites paths so).
  const fs::path readme = fs::path(AGENT_SOURCE_DIR) / "README.md";
  // Opened by a full path because these tests do without the fixture and its temporary directory.
  // A README that cannot be opened fails here, before the missing rows could look like missing
  // keys.
  std::ifstream in(readme);
  ASSERT_TRUE(in.good()) << readme;
  std::map<std::string, std::string> rows;  // key -> the row's default column
  for (std::string line; std::getline(in, line);) {
    // Keeps table rows whose first cell starts with a backtick, which leaves out headings and the
    // line of dashes under them.
    if (!line.starts_with("| `")) continue;
    std::vector<std::string> cells;
    // Starts after the first bar and cuts at each " |". The row "| `a.b` | text | 1 |" gives the
    // cells `a.b`, text and 1. Leading spaces are all removed, but of the trailing ones only the
    // one before the bar, so a cell padded with several would no longer match.
    for (std::size_t at = 1; at < line.size();) {
      const std::size_t end = line.find(" |", at);
      if (end == std::string::npos) break;
      std::string cell = line.substr(at, end - at);
      while (cell.starts_with(' ')) cell.erase(0, 1);
      cells.push_back(cell);
      at = end + 2;
    }
    // The third column holds the default; shorter rows are passed over. emplace keeps the first
    // row if a key occurs twice.
    if (cells.size() >= 3) rows.emplace(cells[0], cells[2]);
  }
  for (const config::KeyRow& row : config::configKeys()) {
    SCOPED_TRACE(row.name);
    const auto found = rows.find(fmt::format("`{}`", row.name));
    // Fatal because `found` is read next; the test therefore stops at the first key without a row.
    ASSERT_NE(found, rows.end());
    // Compared character by character, so the default in configKeys() has to be written just as
    // the README cell shows it, markup included.
    EXPECT_EQ(found->second, row.defaultValue);
  }
}

// The manual page describes every key the reader takes, and no other: each
// key is the tag of an entry (.TP) in its CONFIGURATION section, alone or
// beside others (`.BR nats.host ", " nats.port`).
TEST(ConfigKeys, EveryKeyHasItsManualPageEntry) {
  const fs::path page = fs::path(AGENT_SOURCE_DIR) / "packaging/man/transcription-agent.1";
  std::ifstream in(page);
  ASSERT_TRUE(in.good()) << page;
  // Sets, so a key tagged twice counts once, and the differences at the end come out in
  // alphabetical order.
  std::set<std::string> tagged;
  bool inSection = false;
  bool tagLine = false;
  for (std::string line; std::getline(in, line);) {
    // Each section heading switches the state, so the next one ends the section. The heading has
    // to read exactly like this: with quotes around the word no tag would be collected and all
    // keys would be reported missing.
    if (line.starts_with(".SH ")) inSection = line == ".SH CONFIGURATION";
    if (!inSection) continue;
    // In the man macros the line after .TP is the tag of the entry. The flag carries that to the
    // next round of the loop; a .TP with an indent after it would not be recognised.
    if (line == ".TP") {
      tagLine = true;
      continue;
    }
    // Reads the flag and clears it in one step, so just the one line after .TP is taken as a tag
    // and the description below it is not searched for keys.
    if (!std::exchange(tagLine, false)) continue;
    // The words of the tag that name a key: lower case, underscores, dots.
    for (std::size_t at = 0; at < line.size();) {
      // For .BR nats.host ", " nats.port the words found are ".", some empty ones, "nats.host" and
      // "nats.port". A digit or a hyphen is not in the list and would cut a key in two, so a key
      // spelled with one needs it added here.
      const std::size_t end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz_.", at);
      // When the word reaches the end of the line, `end` is npos and the difference is larger than
      // what is left; substr then takes the rest.
      const std::string word = line.substr(at, end - at);
      // A key has a dot inside, which drops plain words, and does not start with one, which drops
      // the dot left over from the macro name.
      if (word.find('.') != std::string::npos && !word.starts_with('.')) tagged.insert(word);
      at = end == std::string::npos ? line.size() : end + 1;
    }
  }
  std::set<std::string> keys;
  for (const config::KeyRow& row : config::configKeys()) keys.insert(std::string(row.name));
  // The two loops check both directions: a key without an entry, and an entry left behind for a
  // key the reader does not take. EXPECT lets one run list them all.
  for (const std::string& key : keys) EXPECT_TRUE(tagged.contains(key)) << key << " has no entry in " << page;
  for (const std::string& tag : tagged) EXPECT_TRUE(keys.contains(tag)) << tag << " in " << page << " is no key";
}

}  // namespace
