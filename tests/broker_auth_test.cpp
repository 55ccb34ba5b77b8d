// The real binary against a broker that asks for credentials or TLS.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/nats_jwt.h"
#include "tests/support/nats_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace {

using namespace std::chrono_literals;

/// What a case knows of its test folder and broker.
struct BrokerSetup {
  const support::TestCerts& certs;
  int port;
  std::string dir;
};

struct AuthCase {
  const char* name;
  /// The broker's extra command line.
  std::function<std::vector<std::string>(const BrokerSetup&)> brokerArgs;
  /// Lines added to the agent's nats section.
  std::function<std::string(const BrokerSetup&)> natsKeys;
  bool connects;
  /// Texts that must appear nowhere in the agent's output.
  std::vector<std::string> secrets;
  /// The ERROR of a failed attempt; any text when empty.
  std::string errorText = {};
};

std::string configFor(const std::string& natsKeys, int port) {
  return fmt::format(
      "nats:\n  host: 127.0.0.1\n  port: {}\n{}stt_service:\n  host: http://127.0.0.1:1\n  username: agent-01\n", port,
      natsKeys);
}

std::vector<std::string> tlsArgs(const BrokerSetup& s) {
  return {"--tls", "--tlscert", s.certs.serverCert.string(), "--tlskey", s.certs.serverKey.string()};
}

std::vector<std::string> mutualTlsArgs(const BrokerSetup& s) {
  return {"--tlsverify",
          "--tlscert",
          s.certs.serverCert.string(),
          "--tlskey",
          s.certs.serverKey.string(),
          "--tlscacert",
          s.certs.caCert.string()};
}

void expectNoSecretShown(support::AgentProcess& agent, const std::vector<std::string>& secrets) {
  const std::string out = agent.stdoutText();
  for (const support::LogRecord& record : agent.log()) {
    for (const std::string& secret : secrets) EXPECT_EQ(record.line.find(secret), std::string::npos) << record.line;
  }
  for (const std::string& secret : secrets) EXPECT_EQ(out.find(secret), std::string::npos) << out;
}

/// Two failed attempts about 2 s apart, then a stop that is served at once.
void expectRetriedUntilStopped(support::AgentProcess& agent, const std::string& errorText) {
  auto isError = [](const support::LogRecord& r) { return r.level == "ERROR"; };
  ASSERT_TRUE(agent.waitFor({.level = "ERROR", .msg = ""}, 15s, 2));
  std::vector<support::LogRecord> errors;
  for (const support::LogRecord& r : agent.log()) {
    if (isError(r)) errors.push_back(r);
  }
  ASSERT_GE(errors.size(), 2u);
  EXPECT_GE(errors[1].time - errors[0].time, 1500ms) << errors[0].msg;
  EXPECT_EQ(errors[0].msg, errors[1].msg);
  if (!errorText.empty()) {
    EXPECT_EQ(errors[0].msg, errorText);
  }
  for (const support::LogRecord& r : agent.log()) EXPECT_NE(r.msg, "Connected to NATS");
  const auto stopAt = std::chrono::steady_clock::now();
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.waitExit(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 1500ms);
  EXPECT_EQ(agent.log().back().msg, "interrupt");
}

void expectConnectedThenStopped(support::AgentProcess& agent) {
  ASSERT_TRUE(agent.waitFor({.level = "INFO", .msg = "Connected to NATS"}, 15s));
  for (const support::LogRecord& r : agent.log()) EXPECT_NE(r.level, "ERROR") << r.msg;
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.waitExit(10s), 0);
}

/// Each case on a broker restarted with its arguments: the agent connects or
/// retries as the case says, and shows none of its secrets.
void runCases(support::NatsServer& broker, const support::TempDir& dir, const BrokerSetup& setup,
              const std::vector<AuthCase>& cases) {
  for (const AuthCase& c : cases) {
    SCOPED_TRACE(c.name);
    broker.stop();
    broker.start(c.brokerArgs(setup));
    dir.write("config.yml", configFor(c.natsKeys(setup), broker.port()));
    support::AgentProcess agent({"config.yml"}, dir.path());
    if (c.connects) {
      expectConnectedThenStopped(agent);
    } else {
      expectRetriedUntilStopped(agent, c.errorText);
    }
    expectNoSecretShown(agent, c.secrets);
  }
}

TEST(BrokerAuth, EachWayOfAuthenticatingConnectsWithTheRightSecretAndRetriesWithAWrongOne) {
  support::TempDir dir;
  const support::TestCerts certs = support::makeTestCerts(dir.path());
  dir.write("password", "pw-from-file-3\n");
  dir.write("wrong-token", "not-the-token-5\n");
  const support::TestNKey nkeyUser = support::makeTestNKey();
  const support::TestNKey strangerKey = support::makeTestNKey();
  dir.write("user.nk", nkeyUser.seed + "\n");
  dir.write("stranger.nk", strangerKey.seed + "\n");
  const support::OperatorMode operatorMode = support::makeOperatorMode();
  const support::OperatorMode strangerMode = support::makeOperatorMode();
  dir.write("operator.conf", operatorMode.serverConfig);
  dir.write("agent.creds", operatorMode.creds);
  dir.write("stranger.creds", strangerMode.creds);
  dir.write("nkey.conf", "authorization { users = [ { nkey: " + nkeyUser.publicKey + " } ] }\n");
  support::NatsServer broker;
  const BrokerSetup setup{certs, broker.port(), dir.path().string()};

  auto userPass = [](std::string pass) {
    return [pass](const BrokerSetup&) { return std::vector<std::string>{"--user", "agent", "--pass", pass}; };
  };
  auto keys = [](std::string text) { return [text](const BrokerSetup&) { return text; }; };
  const std::vector<AuthCase> cases = {
      {"user and password",
       userPass("pw-inline-1"),
       keys("  user: agent\n  password: pw-inline-1\n"),
       true,
       {"pw-inline-1"}},
      {"wrong password",
       userPass("pw-right-2"),
       keys("  user: agent\n  password: pw-wrong-2\n"),
       false,
       {"pw-right-2", "pw-wrong-2"},
       "Authorization Violation"},
      {"password from a file",
       userPass("pw-from-file-3"),
       keys("  user: agent\n  password_file: password\n"),
       true,
       {"pw-from-file-3"}},
      {"token",
       [](const BrokerSetup&) {
         return std::vector<std::string>{"--auth", "the-token-4"};
       },
       keys("  token: the-token-4\n"),
       true,
       {"the-token-4"}},
      {"wrong token from a file",
       [](const BrokerSetup&) {
         return std::vector<std::string>{"--auth", "the-token-5"};
       },
       keys("  token_file: wrong-token\n"),
       false,
       {"the-token-5", "not-the-token-5"},
       "Authorization Violation"},
      {"password in a server URL",
       userPass("pw-url-6"),
       [](const BrokerSetup& s) { return fmt::format("  servers: ['nats://agent:pw-url-6@127.0.0.1:{}']\n", s.port); },
       true,
       {"pw-url-6"}},
      {"wrong password in a server URL",
       userPass("pw-url-7"),
       [](const BrokerSetup& s) { return fmt::format("  servers: ['nats://agent:pw-bad-7@127.0.0.1:{}']\n", s.port); },
       false,
       {"pw-url-7", "pw-bad-7"},
       "Authorization Violation"},
      {"TLS with a CA file",
       tlsArgs,
       [](const BrokerSetup& s) { return fmt::format("  tls:\n    ca_file: {}\n", s.certs.caCert.string()); },
       true,
       {}},
      {"tls:// URL with a CA file",
       tlsArgs,
       [](const BrokerSetup& s) {
         return fmt::format("  servers: ['tls://127.0.0.1:{}']\n  tls:\n    ca_file: {}\n", s.port,
                            s.certs.caCert.string());
       },
       true,
       {}},
      {"mutual TLS",
       mutualTlsArgs,
       [](const BrokerSetup& s) {
         return fmt::format("  tls:\n    ca_file: {}\n    cert_file: {}\n    key_file: {}\n", s.certs.caCert.string(),
                            s.certs.clientCert.string(), s.certs.clientKey.string());
       },
       true,
       {}},
      {"mutual TLS without a client certificate",
       mutualTlsArgs,
       [](const BrokerSetup& s) { return fmt::format("  tls:\n    ca_file: {}\n", s.certs.caCert.string()); },
       false,
       {}},
  };
  runCases(broker, dir, setup, cases);
}

// The broker's monitoring names each connection: an operator tells the agents
// apart by their STT user.
TEST(BrokerAuth, ConnectionCarriesTheClientNameWithTheSttUser) {
  support::TempDir dir;
  support::NatsServer broker;
  const int monitorPort = support::freePort();
  broker.stop();
  broker.start({"-m", std::to_string(monitorPort)});
  dir.write("config.yml", configFor("  user: stray\n", broker.port()));
  support::AgentProcess agent({"config.yml"}, dir.path());
  ASSERT_TRUE(agent.waitFor({.level = "INFO", .msg = "Connected to NATS"}, 15s));

  httplib::Client monitor("127.0.0.1", monitorPort);
  auto connz = monitor.Get("/connz");
  ASSERT_TRUE(connz) << httplib::to_string(connz.error());
  EXPECT_NE(connz->body.find(R"("name": "transcription-agent agent-01")"), std::string::npos) << connz->body;
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.waitExit(10s), 0);
}

// A contradiction among the keys is found before any connection is tried,
// and ends the agent as any configuration error does.
TEST(BrokerAuth, ContradictoryKeysEndTheAgentWhileItReadsItsConfiguration) {
  support::TempDir dir;
  dir.write("config.yml", configFor("  password: hunter2-secret\n  token: tok-secret\n", 4222));
  support::AgentProcess agent({"config.yml"}, dir.path());
  ASSERT_EQ(agent.waitExit(10s), 0);
  const auto log = agent.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].msg, "Reading configuration");
  EXPECT_EQ(log[1].msg, "Using config file: config.yml");
  EXPECT_EQ(log[2].level, "ERROR");
  EXPECT_EQ(log[2].msg, "nats.password is given without nats.user");
  expectNoSecretShown(agent, {"hunter2-secret", "tok-secret"});
}

// The client writes the user, the password and the token into its handshake
// as they are: every value the broker accepts must still work, and no value
// may add a field of its own to the handshake.
TEST(BrokerAuth, HandshakeValuesWorkAsWrittenAndAddNothing) {
  support::TempDir dir;
  support::NatsServer broker;
  const BrokerSetup setup{support::makeTestCerts(dir.path()), broker.port(), dir.path().string()};
  auto userPass = [](std::string user, std::string pass) {
    return [user, pass](const BrokerSetup&) { return std::vector<std::string>{"--user", user, "--pass", pass}; };
  };
  auto keys = [](std::string text) { return [text](const BrokerSetup&) { return text; }; };
  auto serverUrl = [](std::string userInfo) {
    return [userInfo](const BrokerSetup& s) {
      return fmt::format("  servers:\n    - 'nats://{}@127.0.0.1:{}'\n", userInfo, s.port);
    };
  };
  // The agent's keys are YAML double-quoted texts: \" is a quote, \\ a
  // backslash, \t a tab.
  const std::vector<AuthCase> cases = {
      {"a password with a quote, a backslash and a tab",
       userPass("agent", "p\"a\\s\ts-1"),
       keys("  user: agent\n  password: \"p\\\"a\\\\s\\ts-1\"\n"),
       true,
       {"p\"a\\s\ts-1"}},
      {"a user with a quote, a backslash and a tab",
       userPass("a\"g\\e\tnt", "pw-2"),
       keys("  user: \"a\\\"g\\\\e\\tnt\"\n  password: pw-2\n"),
       true,
       {"pw-2"}},
      {"a token with a quote, a backslash and a tab",
       [](const BrokerSetup&) {
         return std::vector<std::string>{"--auth", "t\"o\\k\te-3"};
       },
       keys("  token: \"t\\\"o\\\\k\\te-3\"\n"),
       true,
       {"t\"o\\k\te-3"}},
      {"a user that would write a user and a password of its own",
       userPass("admin", "adminpw"),
       keys("  user: 'x\",\"user\":\"admin\",\"pass\":\"adminpw'\n"),
       false,
       {},
       "Authorization Violation"},
      {"a password that would write a password of its own",
       userPass("admin", "adminpw"),
       keys("  user: admin\n  password: 'x\",\"pass\":\"adminpw'\n"),
       false,
       {},
       "Authorization Violation"},
      // A server URL is a YAML single-quoted text here: nothing in it is an escape.
      {"a password with a quote and a backslash in a server URL",
       userPass("agent", "p\"a\\s-6"),
       serverUrl("agent:p\"a\\s-6"),
       true,
       {"p\"a\\s-6"}},
      {"a percent-encoded password in a server URL",
       userPass("agent", "p\"a\\s /:@-7"),
       serverUrl("agent:p%22a%5Cs%20%2F%3A%40-7"),
       true,
       {"p\"a\\s /:@-7", "p%22a%5Cs%20%2F%3A%40-7"}},
      {"a token with a quote and a backslash in a server URL",
       [](const BrokerSetup&) {
         return std::vector<std::string>{"--auth", "t\"o\\k-8"};
       },
       serverUrl("t\"o\\k-8"),
       true,
       {"t\"o\\k-8"}},
      {"a password in a server URL that would write a user and a password of its own",
       userPass("admin", "adminpw"),
       serverUrl("agent:x\",\"user\":\"admin\",\"pass\":\"adminpw"),
       false,
       {},
       "Authorization Violation"},
  };
  runCases(broker, dir, setup, cases);
}

// An STT user holding what the handshake cannot carry still connects; the
// broker's monitoring shows it with such bytes replaced.
TEST(BrokerAuth, ClientNameWithUnprintableBytesConnects) {
  support::TempDir dir;
  support::NatsServer broker;
  const int monitorPort = support::freePort();
  broker.stop();
  broker.start({"-m", std::to_string(monitorPort)});
  dir.write("config.yml", fmt::format("nats:\n  host: 127.0.0.1\n  port: {}\nstt_service:\n  host: http://127.0.0.1:1\n"
                                      "  username: \"a\\\"g\\\\e\\tn\\u00e9\"\n",
                                      broker.port()));
  support::AgentProcess agent({"config.yml"}, dir.path());
  ASSERT_TRUE(agent.waitFor({.level = "INFO", .msg = "Connected to NATS"}, 15s));

  httplib::Client monitor("127.0.0.1", monitorPort);
  auto connz = monitor.Get("/connz");
  ASSERT_TRUE(connz) << httplib::to_string(connz.error());
  EXPECT_NE(connz->body.find(R"("name": "transcription-agent a?g?e?n??")"), std::string::npos) << connz->body;
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.waitExit(10s), 0);
}

// A password written into nats.host is used, and shown masked wherever the
// host is shown: in the log and in --check's output.
TEST(BrokerAuth, PasswordInTheHostIsUsedAndShownMasked) {
  support::TempDir dir;
  support::NatsServer broker;
  broker.stop();
  broker.start({"--user", "agent", "--pass", "hostpw-9"});
  const std::string config = fmt::format(
      "nats:\n  host: agent:hostpw-9@127.0.0.1\n  port: {}\nstt_service:\n  host: http://127.0.0.1:1\n"
      "  username: agent-01\n",
      broker.port());
  dir.write("config.yml", config);
  {
    support::AgentProcess agent({"config.yml"}, dir.path());
    ASSERT_TRUE(agent.waitFor({.level = "INFO", .msg = "Connected to NATS"}, 15s));
    EXPECT_TRUE(agent.waitFor(
        {.level = "INFO", .msg = fmt::format("Connecting to NATS on agent:xxxxx@127.0.0.1:{}", broker.port())}, 1s));
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.waitExit(10s), 0);
    expectNoSecretShown(agent, {"hostpw-9"});
  }
  for (const bool brokerUp : {true, false}) {
    SCOPED_TRACE(brokerUp ? "broker up" : "broker down");
    if (!brokerUp) broker.stop();
    support::AgentProcess check({"--check", "config.yml"}, dir.path());
    ASSERT_TRUE(check.waitExit(30s).has_value());
    const std::string out = check.stdoutText();
    EXPECT_NE(out.find("setting nats.host: agent:xxxxx@127.0.0.1\n"), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format("check broker agent:xxxxx@127.0.0.1:{}: ", broker.port())), std::string::npos)
        << out;
    expectNoSecretShown(check, {"hostpw-9"});
  }
}

}  // namespace
