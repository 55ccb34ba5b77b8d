#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace support {

/// What `promtool check metrics` said about an exposition text.
struct PromtoolVerdict {
  int status = -1;     ///< promtool's exit status
  std::string output;  ///< its standard output and standard error together
};

/// Runs Debian's promtool (from PATH) on `exposition`. Throws when promtool
/// cannot be run at all, so a missing tool fails the test.
PromtoolVerdict checkWithPromtool(std::string_view exposition);

/// A real Prometheus server (from PATH) on a free loopback port that scrapes
/// one target every second, its storage in a temporary directory. Started by
/// the constructor, which throws when it does not become ready within a
/// minute; killed by the destructor.
class PrometheusServer {
 public:
  /// `target` is "host:port" of the endpoint serving /metrics.
  explicit PrometheusServer(std::string_view target);
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  int port() const { return port_; }
  /// The value of the first sample an instant query for `expr` returns, as
  /// Prometheus writes it ("42"), or nothing while the query finds none.
  std::optional<std::string> queryValue(std::string_view expr) const;
  /// Asks every 200 ms until the query's value is `expected`; false after `timeout`.
  bool waitForValue(std::string_view expr, std::string_view expected, std::chrono::seconds timeout) const;
  /// Prometheus's own log, for a failure message.
  std::string log() const;

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace support
