// The client-certificate server: an origin server set up to verify its clients.
#include "testing/net/ClientCertificateServer.h"

#include "testing/pki/TestPKI.h"

namespace testing_support {
namespace {

OriginServer::Options clientCertificateOptions(OriginServer::ClientCertificate mode, const std::string& hostName) {
  OriginServer::Options o;
  o.hostName = hostName;
  o.tls = TLSIdentity::fromTestCertificate(TestPKI::origin(hostName));
  o.clientCertificate = mode;
  o.clientCertificateIssuers = {TestPKI::deviceCA().x509};
  return o;
}

}  // namespace

ClientCertificateServer::ClientCertificateServer(ClientCertificate mode, const std::string& hostName)
    : OriginServer(clientCertificateOptions(mode, hostName)) {}

}  // namespace testing_support
