// A server that asks for a client certificate issued by the test PKI's device CA: HTTPS on
// 127.0.0.1 on an ephemeral port, reached as "https://clientcert.test" (or another ".test"
// name) through the device's host table, with a server certificate from the test root.
// A certificate that does not chain to the device CA, or an expired one, fails the handshake;
// without a certificate the handshake fails when one is required and goes on when it is
// optional. /client-subject echoes the presented certificate's subject ("none" without one);
// every route of OriginServer is there too. Make it after the device; stopped and joined when
// it goes.
#pragma once

#include <string>

#include "testing/net/OriginServer.h"

namespace testing_support {

class ClientCertificateServer : public OriginServer {
 public:
  static constexpr const char* kDefaultHostName = "clientcert.test";

  explicit ClientCertificateServer(ClientCertificate mode = ClientCertificate::Required,
                                   const std::string& hostName = kDefaultHostName);
};

}  // namespace testing_support
