// Requests and responses: header fields, the runtime-dispatched initializer and header setter,
// copies, and descriptions that keep secrets out of log lines.
#include "platform/urlloading/URLRequest.h"

#include <gtest/gtest.h>

#include "platform/foundation/Format.h"
#include "platform/runtime/Runtime.h"
#include "platform/urlloading/URLAuthentication.h"
#include "platform/urlloading/URLProtocol.h"
#include "platform/urlloading/URLResponse.h"

namespace platform {
namespace {

URL u(const char* text) { return *URL::URLWithString(text); }

TEST(HTTPHeaderFieldsTest, LookupIgnoresCaseAndNamesKeepTheirLastSpelling) {
  HTTPHeaderFields f;
  EXPECT_TRUE(f.setValue("Content-Type", "text/plain"));
  EXPECT_TRUE(f.setValue("X-One", "1"));
  EXPECT_EQ(f.value("content-type"), "text/plain");
  EXPECT_TRUE(f.setValue("CONTENT-TYPE", "text/html"));
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f.fields()[0], (HTTPHeaderFields::Field{"CONTENT-TYPE", "text/html"}));
  EXPECT_TRUE(f.addValue("x-one", "2"));
  EXPECT_EQ(f.value("X-ONE"), "1, 2");
  f.remove("x-ONE");
  EXPECT_FALSE(f.contains("X-One"));
}

TEST(HTTPHeaderFieldsTest, LineBreaksAndNulAreRefusedEverywhere) {
  for (std::string bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3), std::string("x\r\nEvil: 1")}) {
    HTTPHeaderFields f;
    EXPECT_FALSE(f.setValue("X-Policy", bad));
    EXPECT_FALSE(f.setValue(bad, "v"));
    EXPECT_TRUE(f.empty());
    auto r = MutableURLRequest::requestWithURL(u("http://h.test/"));
    EXPECT_FALSE(r->setValueForHTTPHeaderField(bad, "Referer"));
    EXPECT_FALSE(r->valueForHTTPHeaderField("Referer"));
    EXPECT_FALSE(r->setHTTPMethod(bad));
    EXPECT_EQ(r->HTTPMethod(), "GET");
  }
  HTTPHeaderFields f;
  EXPECT_FALSE(f.setValue("Bad Name", "v"));
  EXPECT_FALSE(f.setValue("Bad:Name", "v"));
  EXPECT_FALSE(f.setValue("", "v"));
}

TEST(URLRequestTest, DefaultsAndCopiesKeepEveryField) {
  auto r = MutableURLRequest::requestWithURL(u("https://h.test/p"));
  EXPECT_EQ(r->cachePolicy(), NSURLRequestUseProtocolCachePolicy);
  EXPECT_EQ(r->timeoutInterval(), 60.0);
  EXPECT_EQ(r->HTTPMethod(), "GET");
  EXPECT_TRUE(r->HTTPShouldHandleCookies());
  EXPECT_FALSE(r->HTTPShouldUsePipelining());
  r->setValueForHTTPHeaderField("v", "X-Keep");
  r->setHTTPShouldUsePipelining(true);
  r->setHTTPBody(dataFromString("body"));
  URLProtocol::setPropertyForKeyInRequest(std::string("mark"), "key", *r);

  auto immutable = r->copy();
  EXPECT_FALSE(immutable->isMutable());
  EXPECT_EQ(immutable->instanceClass()->name(), "NSURLRequest");
  auto again = immutable->mutableCopy();
  for (const URLRequest* c : std::vector<const URLRequest*>{immutable.get(), again.get()}) {
    EXPECT_EQ(c->valueForHTTPHeaderField("x-keep"), "v");
    EXPECT_TRUE(c->HTTPShouldUsePipelining());
    EXPECT_EQ(c->HTTPBody(), dataFromString("body"));
    auto p = URLProtocol::propertyForKeyInRequest("key", *c);
    ASSERT_TRUE(p);
    EXPECT_EQ(std::any_cast<std::string>(*p), "mark");
  }
  // A copy is independent of the request it came from.
  again->setValueForHTTPHeaderField(std::nullopt, "X-Keep");
  EXPECT_EQ(r->valueForHTTPHeaderField("X-Keep"), "v");
  // Body and body stream exclude each other.
  r->setHTTPBodyStream(nullptr);
  EXPECT_FALSE(r->HTTPBody());
}

// The library's hooks replace the initializer and the header setter through the runtime; every
// platform path must then go through the replacements.
class RequestHooksTest : public ::testing::Test {
 protected:
  static constexpr const char* kInit = "initWithURL:cachePolicy:timeoutInterval:";
  static constexpr const char* kInitHook = "initWithURL_test:cachePolicy:timeoutInterval:";
  static constexpr const char* kSetAll = "setAllHTTPHeaderFields:";
  static constexpr const char* kSetAllHook = "setAllHTTPHeaderFields_test:";

  void SetUp() override {
    auto& req = *URLRequest::runtimeClass();
    req.setMethod<URLRequest::InitSig>(kInitHook, [](const std::shared_ptr<URLRequest>& self, const URL& url,
                                                     URLRequestCachePolicy p, double t) -> std::shared_ptr<URLRequest> {
      auto made = runtime::invoke<URLRequest::InitSig>(*self->instanceClass(), kInitHook, self, url, p, t);
      if (!made) return nullptr;
      bool wasMutable = made->isMutable();
      auto m = wasMutable ? std::static_pointer_cast<MutableURLRequest>(made) : made->mutableCopy();
      m->setValueForHTTPHeaderField("stamped", "X-Mark");
      return wasMutable ? std::static_pointer_cast<URLRequest>(m) : m->copy();
    });
    auto& mut = *MutableURLRequest::runtimeClass();
    mut.setMethod<MutableURLRequest::SetAllHeaderFieldsSig>(
        kSetAllHook, [](MutableURLRequest& self, const std::optional<HTTPHeaderFields>& f) {
          auto keep = self.valueForHTTPHeaderField("X-Mark");
          HTTPHeaderFields copy = f.value_or(HTTPHeaderFields());
          if (keep) copy.setValue("X-Mark", *keep);
          runtime::invoke<MutableURLRequest::SetAllHeaderFieldsSig>(*self.instanceClass(), kSetAllHook, self, copy);
        });
    ASSERT_FALSE(runtime::exchangeImplementations(req, kInit, kInitHook));
    ASSERT_FALSE(runtime::exchangeImplementations(mut, kSetAll, kSetAllHook));
  }
  void TearDown() override {
    runtime::exchangeImplementations(*URLRequest::runtimeClass(), kInit, kInitHook);
    runtime::exchangeImplementations(*MutableURLRequest::runtimeClass(), kSetAll, kSetAllHook);
  }
};

TEST_F(RequestHooksTest, EveryConstructorEndsInTheExchangedInitializer) {
  auto immutable = URLRequest::requestWithURL(u("http://h.test/"));
  EXPECT_FALSE(immutable->isMutable());  // the hook handed back an immutable copy
  EXPECT_EQ(immutable->valueForHTTPHeaderField("X-Mark"), "stamped");
  auto withPolicy = URLRequest::requestWithURLCachePolicyTimeoutInterval(u("http://h.test/"),
                                                                         NSURLRequestReloadIgnoringLocalCacheData, 5);
  EXPECT_EQ(withPolicy->valueForHTTPHeaderField("X-Mark"), "stamped");
  EXPECT_EQ(withPolicy->cachePolicy(), NSURLRequestReloadIgnoringLocalCacheData);
  EXPECT_EQ(withPolicy->timeoutInterval(), 5);
  auto m = MutableURLRequest::requestWithURL(u("http://h.test/"));
  EXPECT_TRUE(m->isMutable());
  EXPECT_EQ(m->valueForHTTPHeaderField("X-Mark"), "stamped");
  EXPECT_EQ(m->copy()->valueForHTTPHeaderField("X-Mark"), "stamped");
}

TEST_F(RequestHooksTest, SettingAllHeaderFieldsGoesThroughTheTable) {
  auto m = MutableURLRequest::requestWithURL(u("http://h.test/"));
  m->setAllHTTPHeaderFields(HTTPHeaderFields{{"A", "1"}});
  EXPECT_EQ(m->valueForHTTPHeaderField("A"), "1");
  EXPECT_EQ(m->valueForHTTPHeaderField("X-Mark"), "stamped");
  m->setAllHTTPHeaderFields(std::nullopt);
  EXPECT_EQ(m->allHTTPHeaderFields().size(), 1u);
}

TEST(URLRequestTest, InitializerWithoutHooksKeepsTheReceiver) {
  auto fresh = MutableURLRequest::alloc();
  auto made = URLRequest::initWithURLCachePolicyTimeoutInterval(fresh, u("http://h.test/x"),
                                                                NSURLRequestReloadIgnoringLocalCacheData, 9);
  EXPECT_EQ(made.get(), fresh.get());
  EXPECT_EQ(made->url(), u("http://h.test/x"));
  EXPECT_FALSE(URLRequest::initWithURLCachePolicyTimeoutInterval(nullptr, u("http://h.test/"),
                                                                 NSURLRequestUseProtocolCachePolicy, 1));
}

TEST(DescriptionTest, SecretsNeverShow) {
  auto r = MutableURLRequest::requestWithURL(u("https://alice:s3cret@h.test/p?q=1"));
  r->setValueForHTTPHeaderField("Bearer tok3n", "Authorization");
  r->setValueForHTTPHeaderField("sid=c00kie", "Cookie");
  r->setValueForHTTPHeaderField("Basic cHJveHk=", "Proxy-Authorization");
  HTTPHeaderFields responseFields{{"Set-Cookie", "sid=c00kie"}, {"Content-Type", "text/plain"}};
  auto response = HTTPURLResponse::initWithURLStatusCodeHTTPVersionHeaderFields(r->url(), 200, "HTTP/1.1", responseFields);
  auto credential = URLCredential::credentialWithUserPasswordPersistence("alice", "s3cret", NSURLCredentialPersistenceNone);
  auto space = std::make_shared<URLProtectionSpace>("h.test", 443, "https", "realm", NSURLAuthenticationMethodHTTPBasic);
  auto challenge = std::make_shared<URLAuthenticationChallenge>(space, credential, 1, response, std::nullopt, nullptr);
  std::string all = format("%@ %@ %@ %@ %@ %@", r, r->allHTTPHeaderFields(), response, credential, challenge,
                           descriptionOfURL(r->url()));
  for (const char* secret : {"s3cret", "tok3n", "c00kie", "cHJveHk="}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
  }
  EXPECT_NE(all.find("https://h.test/p?q=1"), std::string::npos);
  EXPECT_EQ(all.find("alice@"), std::string::npos);
  EXPECT_NE(all.find("Authorization: <redacted>"), std::string::npos);
}

TEST(HTTPURLResponseTest, ReadsTypeAndLengthAndRefusesBadStatus) {
  auto r = HTTPURLResponse::initWithURLStatusCodeHTTPVersionHeaderFields(
      u("http://h.test/"), 200, "HTTP/1.1",
      HTTPHeaderFields{{"Content-Type", "Text/HTML; charset=\"UTF-8\""}, {"Content-Length", "42"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MIMEType(), "text/html");
  EXPECT_EQ(r->textEncodingName(), "utf-8");
  EXPECT_EQ(r->expectedContentLength(), 42);
  EXPECT_EQ(r->valueForHTTPHeaderField("content-length"), "42");
  EXPECT_FALSE(HTTPURLResponse::initWithURLStatusCodeHTTPVersionHeaderFields(u("http://h.test/"), 99, "HTTP/1.1", {}));
  EXPECT_FALSE(HTTPURLResponse::initWithURLStatusCodeHTTPVersionHeaderFields(u("http://h.test/"), 600, "HTTP/1.1", {}));
}

TEST(ChallengeAnswerTest, TakesTheFirstAnswerOnly) {
  std::vector<URLSessionAuthChallengeDisposition> seen;
  auto sender = std::make_shared<ChallengeAnswer>(
      [&](URLSessionAuthChallengeDisposition d, std::shared_ptr<URLCredential>) { seen.push_back(d); });
  auto ch = std::make_shared<URLAuthenticationChallenge>(nullptr, nullptr, 0, nullptr, std::nullopt, sender);
  sender->cancelAuthenticationChallenge(ch);
  sender->useCredentialForAuthenticationChallenge(nullptr, ch);
  sender->performDefaultHandlingForAuthenticationChallenge(ch);
  EXPECT_EQ(seen, std::vector<URLSessionAuthChallengeDisposition>{NSURLSessionAuthChallengeCancelAuthenticationChallenge});
}

}  // namespace
}  // namespace platform
