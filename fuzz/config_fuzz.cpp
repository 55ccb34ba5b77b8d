// ReadConfig on arbitrary file contents: it must neither crash nor let an
// exception out, and a failure must say what went wrong.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/must.h"
#include "internal/config/config.h"
#include "internal/log/logger.h"

namespace {

// A directory of this process's own, so parallel runs never share the file.
std::string gDir;
std::string gPath;

void removeDir() {
  ::unlink(gPath.c_str());
  ::rmdir(gDir.c_str());
}

// A new file each time: truncating one that holds data makes ext4 flush it on
// close, which costs milliseconds.
void writeFile(const std::uint8_t* data, std::size_t size) {
  ::unlink(gPath.c_str());
  const int fd = ::open(gPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  FUZZ_MUST(fd >= 0);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    FUZZ_MUST(n > 0);
    done += static_cast<std::size_t>(n);
  }
  FUZZ_MUST(::close(fd) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/config_fuzz.XXXXXX";
  FUZZ_MUST(::mkdtemp(pattern.data()) != nullptr);
  gDir = pattern;
  gPath = gDir + "/config.yml";
  std::atexit(removeDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  writeFile(data, size);
  logging::Logger logger([](std::string_view) {});
  const auto config = config::ReadConfig(logger, gPath);
  if (!config) FUZZ_MUST(!config.error().text.empty());
  return 0;
}
