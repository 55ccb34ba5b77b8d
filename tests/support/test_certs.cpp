#include "tests/support/test_certs.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace support {
namespace {

void openssl(const std::string& args) {
  // The paths are the test's own temporary folder: nothing to quote.
  const std::string command = "openssl " + args + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

TestCerts makeTestCerts(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  TestCerts certs{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "client.pem", dir / "client.key"};
  openssl("req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=agent-test-ca -keyout " + d + "/ca.key -out " +
          certs.caCert.string());
  openssl("req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + certs.serverKey.string() + " -out " + d +
          "/server.csr");
  std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1\n";
  openssl("x509 -req -days 2 -in " + d + "/server.csr -CA " + certs.caCert.string() + " -CAkey " + d +
          "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + certs.serverCert.string());
  openssl("req -newkey rsa:2048 -nodes -subj /CN=transcription-agent -keyout " + certs.clientKey.string() + " -out " +
          d + "/client.csr");
  std::ofstream(dir / "client.ext") << "extendedKeyUsage=clientAuth\n";
  openssl("x509 -req -days 2 -in " + d + "/client.csr -CA " + certs.caCert.string() + " -CAkey " + d +
          "/ca.key -CAcreateserial -extfile " + d + "/client.ext -out " + certs.clientCert.string());
  return certs;
}

}  // namespace support
