// A session task in a program that links the library: the requests a session makes for a URL
// get the library's mapping key through the exchanged request initializer, the task's own
// copies of the request keep it and reach the same record, and the key goes out with the
// request.
#include <gtest/gtest.h>

#include "interception/NSURLRequest+ZPURLRequestMetadata.h"
#include "platform/urlloading/SessionTestSupport.h"
#include "platform/urlloading/URLSession.h"
#include "testing/device/DeviceFixture.h"
#include "testing/net/OriginServer.h"

namespace {

using platform::URLSession;
using platform::URLSessionConfiguration;
using platform::testing_urlloading::RecordingSessionDelegate;
using testing_support::OriginServer;

constexpr const char* kMappingHeader = "X-Norvale-Request-Mapping";

class SessionRequestMappingTest : public testing_support::DeviceTest {};

TEST_F(SessionRequestMappingTest, TheTasksRequestsCarryOneKeyToTheServer) {
  OriginServer server;
  // A shorter time-out makes the task's current request a copy of the original.
  auto config = URLSessionConfiguration::ephemeralSessionConfiguration();
  config->setTimeoutIntervalForRequest(30);
  auto d = std::make_shared<RecordingSessionDelegate>();
  auto session = URLSession::sessionWithConfigurationDelegateDelegateQueue(config, d, nullptr);
  auto task = session->dataTaskWithURL(server.url("/echo"));

  auto key = task->originalRequest()->valueForHTTPHeaderField(kMappingHeader);
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->empty());
  EXPECT_EQ(task->currentRequest()->valueForHTTPHeaderField(kMappingHeader), key);
  auto record = zephra::metadata(*task->originalRequest());
  ASSERT_TRUE(record);
  EXPECT_EQ(zephra::metadata(*task->currentRequest()), record);
  EXPECT_NE(session->dataTaskWithURL(server.url("/echo"))->originalRequest()->valueForHTTPHeaderField(kMappingHeader),
            key);

  task->resume();
  ASSERT_TRUE(d->waitUntilDone());
  EXPECT_EQ(OriginServer::parseEcho(d->body())[std::string("header ") + kMappingHeader], *key);
  EXPECT_EQ(zephra::metadata(*task->currentRequest()), record);
}

}  // namespace
