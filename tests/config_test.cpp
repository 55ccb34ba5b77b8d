#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using config::Config;

const std::chrono::system_clock::time_point kTime{std::chrono::seconds{1714738029}};

/// Runs each test in a fresh temporary working directory, since the reader
/// looks for config.local.yml and config.yml relative to it.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::error_code(errno, std::generic_category()).message();
    dir_ = pattern;
    fs::current_path(dir_);
  }

  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  static void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << path;
  }

  logging::Logger& logger() { return logger_; }

  /// The records the reader logged, as they would reach standard error.
  const std::vector<std::string>& records() const { return records_; }

  static std::string debugRecord(std::string_view msg) {
    return logging::formatRecord(kTime, logging::Level::Debug, msg, {});
  }

 private:
  fs::path previous_;
  fs::path dir_;
  std::vector<std::string> records_;
  logging::Logger logger_{[this](std::string_view line) { records_.emplace_back(line); }, [] { return kTime; }};
};

void expectConfig(const Config& got, const Config& want) {
  EXPECT_EQ(got.Nats.Host, want.Nats.Host);
  EXPECT_EQ(got.Nats.Port, want.Nats.Port);
  EXPECT_EQ(got.STTService.Host, want.STTService.Host);
  EXPECT_EQ(got.STTService.Username, want.STTService.Username);
}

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

struct DecodeCase {
  const char* name;
  std::string yaml;
  Config want;             ///< compared when `error` is empty
  std::string error = {};  ///< the expected error text, or its start
  Match match = Match::Exact;
};

void runDecodeCases(logging::Logger& logger, const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out("case.yml", std::ios::binary | std::ios::trunc);
      out << c.yaml;
    }
    auto got = config::ReadConfig(logger, "case.yml");
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      expectConfig(*got, c.want);
    } else if (got.has_value()) {
      ADD_FAILURE() << "decoded although \"" << c.error << "\" was expected";
    } else if (c.match == Match::Exact) {
      EXPECT_EQ(got.error().text, c.error);
    } else {
      EXPECT_TRUE(got.error().text.starts_with(c.error)) << got.error().text;
    }
  }
}

TEST_F(ConfigTest, DecodesDocumentsByTheirRules) {
  Config complete;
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

TEST_F(ConfigTest, TextFieldsTakeAnyScalarAsWritten) {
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

TEST_F(ConfigTest, PortTakesYaml11NumberFormsOfPlainScalarsOnly) {
  // The number forms themselves are in yaml_numbers_test; these show which
  // scalars are read as numbers and how each outcome is reported.
  struct PortCase {
    const char* value;
    std::int32_t want;
    std::string error = {};
  };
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

TEST_F(ConfigTest, ArgumentFileIsUsedEvenWhenLocalFileExists) {
  writeFile("arg.yml", "stt_service:\n  username: from-arg\n");
  writeFile("config.local.yml", "stt_service:\n  username: from-local\n");
  writeFile("config.yml", "stt_service:\n  username: from-default\n");

  auto got = config::ReadConfig(logger(), "arg.yml");

  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->STTService.Username, "from-arg");
  EXPECT_EQ(records(), std::vector<std::string>{debugRecord("Using config file: arg.yml")});
}

TEST_F(ConfigTest, MissingArgumentFileFallsBackToLocalFileSilently) {
  writeFile("config.local.yml", "stt_service:\n  username: from-local\n");
  writeFile("config.yml", "stt_service:\n  username: from-default\n");

  auto got = config::ReadConfig(logger(), "missing.yml");

  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->STTService.Username, "from-local");
  EXPECT_EQ(records(), std::vector<std::string>{debugRecord("Using config file: config.local.yml")});
}

TEST_F(ConfigTest, WithoutArgumentOnlyDefaultFileIsUsed) {
  writeFile("config.yml", "stt_service:\n  username: from-default\n");

  auto got = config::ReadConfig(logger(), "");

  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->STTService.Username, "from-default");
  EXPECT_EQ(records(), std::vector<std::string>{debugRecord("Using config file: config.yml")});
}

TEST_F(ConfigTest, NoFileAtAllReturnsTheDefaultFilesOpenError) {
  auto got = config::ReadConfig(logger(), "missing.yml");

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "open config.yml: " + std::generic_category().message(ENOENT));
  EXPECT_TRUE(records().empty());
}

TEST_F(ConfigTest, ArgumentNamingADirectoryFailsOnReadWithoutFallingBack) {
  fs::create_directory("conf.d");
  writeFile("config.yml", "stt_service:\n  username: from-default\n");

  auto got = config::ReadConfig(logger(), "conf.d");

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "read conf.d: " + std::generic_category().message(EISDIR));
  EXPECT_EQ(records(), std::vector<std::string>{debugRecord("Using config file: conf.d")});
}

}  // namespace
