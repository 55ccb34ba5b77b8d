#include "tests/support/temp_dir.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "agent-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view content) const {
  auto file = path_ / name;
  std::ofstream out(file, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("could not write " + file.string());
  return file;
}

std::string agentConfig(std::string_view natsHost, int natsPort, std::string_view sttHost, std::string_view username) {
  return fmt::format("nats:\n  host: {}\n  port: {}\nstt_service:\n  host: {}\n  username: {}\n", natsHost, natsPort,
                     sttHost, username);
}

}  // namespace support
