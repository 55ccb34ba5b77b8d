#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace support {

/// libcurl's global set-up, which the agent's main does once before any
/// handle exists. A suite that runs the HTTP client in its own process
/// includes this header; the set-up then runs before its first test.
class CurlGlobal : public ::testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void TearDown() override { curl_global_cleanup(); }
};

inline ::testing::Environment* const kCurlGlobal = ::testing::AddGlobalTestEnvironment(new CurlGlobal);

}  // namespace support
