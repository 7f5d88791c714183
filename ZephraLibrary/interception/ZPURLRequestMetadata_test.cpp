// Request metadata: the mapping key stamped by the request initializer, kept by copies, the
// all-fields setter and redirects, the record's lifetime and the table's size.
#include "interception/NSURLRequest+ZPURLRequestMetadata.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "platform/foundation/SystemLog.h"
#include "platform/runtime/Runtime.h"
#include "platform/urlloading/ConnectionTestSupport.h"
#include "platform/urlloading/URLAuthentication.h"
#include "testing/device/DeviceFixture.h"
#include "testing/net/OriginServer.h"

namespace zephra {
namespace {

using platform::HTTPHeaderFields;
using platform::MutableURLRequest;
using platform::SystemLog;
using platform::URL;
using platform::URLRequest;

// Exercises the link between a request and its metadata record: the request carries a key in a
// header field, and metadata() turns that key back into the shared record. The tests make requests
// through the class factories or an alloc and init pair, then change, copy, redirect or drop them
// and check that key and record still agree. Records are compared by pointer, so equality means
// one shared object. The key table, the captured log and the method table of the request class lie
// outside the single request, so tests measure from a starting count, clear the capture or put the
// method back.
URL url(const char* text = "https://origin.test/path?q=1") { return *URL::URLWithString(text); }

// Empty when the request has no such field, which lets a test tell a missing key from a key with
// empty text.
std::optional<std::string> keyOf(const URLRequest& r) { return r.valueForHTTPHeaderField(kZPRequestMappingHeader); }

// How many fields carry the mapping header, in any letter case.
int mappingFieldCount(const HTTPHeaderFields& fields) {
  int n = 0;
  // Walks the whole collection instead of looking the name up once, so a second field that differs
  // only in letter case would raise the count to 2.
  for (const auto& [name, value] : fields) n += platform::equalsIgnoringCase(name, kZPRequestMappingHeader) ? 1 : 0;
  return n;
}

class ZPURLRequestMetadataTest : public testing_support::DeviceTest {};

TEST_F(ZPURLRequestMetadataTest, EveryConstructorStampsAFreshKeyWithAnEmptyRecord) {
  const std::vector<std::pair<const char*, std::function<std::shared_ptr<URLRequest>()>>> makers = {
      {"URLRequest::requestWithURL", [] { return URLRequest::requestWithURL(url()); }},
      {"URLRequest with policy", [] {
         return URLRequest::requestWithURLCachePolicyTimeoutInterval(url(), platform::NSURLRequestReloadIgnoringLocalCacheData, 5);
       }},
      {"MutableURLRequest::requestWithURL", [] { return MutableURLRequest::requestWithURL(url()); }},
      {"MutableURLRequest with policy", [] {
         return MutableURLRequest::requestWithURLCachePolicyTimeoutInterval(url(), platform::NSURLRequestUseProtocolCachePolicy, 5);
       }},
  };
  // Shared by all four makers, so a key repeated between two different constructors is caught as
  // well.
  std::set<std::string> keys;
  for (const auto& [name, make] : makers) {
    SCOPED_TRACE(name);
    auto r = make();
    ASSERT_TRUE(r);
    auto key = keyOf(*r);
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->empty());
    // insert() reports false in its second member when the set already holds the key.
    EXPECT_TRUE(keys.insert(*key).second) << "a key was given twice";
    auto record = metadata(*r);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->blocked());
    EXPECT_FALSE(record->challenge());
    EXPECT_FALSE(record->session());
    EXPECT_FALSE(record->task());
    EXPECT_EQ(r->url(), url());
  }
  // A failed lookup writes an error line, so an empty capture also shows that none of the lookups
  // above failed.
  EXPECT_TRUE(SystemLog::capturedLines().empty());
}

TEST_F(ZPURLRequestMetadataTest, InitializerKeepsTheKindOfRequest) {
  auto immutableReceiver = URLRequest::alloc();
  auto made = URLRequest::initWithURLCachePolicyTimeoutInterval(immutableReceiver, url(),
                                                                 platform::NSURLRequestUseProtocolCachePolicy, 7);
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->isMutable());
  // The initializer may return another object than the receiver it was given, so a caller must go
  // on with the returned pointer.
  EXPECT_NE(made, immutableReceiver) << "an immutable request is replaced by a copy that carries the key";
  EXPECT_TRUE(keyOf(*made));
  EXPECT_EQ(made->timeoutInterval(), 7);

  auto mutableReceiver = MutableURLRequest::alloc();
  auto same = URLRequest::initWithURLCachePolicyTimeoutInterval(mutableReceiver, url(),
                                                                 platform::NSURLRequestUseProtocolCachePolicy, 7);
  // A mutable request can take the header in place, so here the receiver itself comes back and
  // pointers to it stay good.
  EXPECT_EQ(same, mutableReceiver);
  EXPECT_TRUE(keyOf(*same));
}

TEST_F(ZPURLRequestMetadataTest, InitializerThatYieldsNothingGivesNothing) {
  // The platform's own initializer sits under the replacement's selector while the exchange is
  // in force; stand in one that yields nothing for the length of this test.
  const auto& cls = URLRequest::runtimeClass();
  const char* original = "initWithURL_nvzp:cachePolicy:timeoutInterval:";
  // Taken before the override below, because setMethod replaces the entry and this is what the
  // test puts back.
  auto saved = cls->lookup(original);
  ASSERT_TRUE(saved);
  // The replacement initializer has to pass a null result through; stamping a key on it would
  // dereference nothing.
  cls->setMethod<URLRequest::InitSig>(original, [](const std::shared_ptr<URLRequest>&, const URL&,
                                                   platform::URLRequestCachePolicy, double) { return nullptr; });
  auto made = URLRequest::requestWithURL(url());
  // Put back before the expectations, since the last of them makes a request through this same
  // entry.
  cls->setMethod(original, *saved);
  EXPECT_FALSE(made);
  EXPECT_TRUE(URLRequest::requestWithURL(url())) << "the platform's initializer is back";
}

// The key is an ordinary header field, so a copy that takes over the fields takes over the link to
// the record too.
TEST_F(ZPURLRequestMetadataTest, CopiesShareTheKeyAndTheRecord) {
  auto original = MutableURLRequest::requestWithURL(url());
  auto record = metadata(*original);
  ASSERT_TRUE(record);
  const std::vector<std::pair<const char*, std::shared_ptr<URLRequest>>> copies = {
      {"copy", original->copy()},
      {"mutableCopy", original->mutableCopy()},
      {"copy of a mutable copy", original->mutableCopy()->copy()},
  };
  for (const auto& [name, copy] : copies) {
    SCOPED_TRACE(name);
    EXPECT_EQ(keyOf(*copy), keyOf(*original));
    // Comparing shared pointers compares addresses: a second record with equal contents would fail
    // here.
    EXPECT_EQ(metadata(*copy), record);
  }
  record->setBlocked(true);
  EXPECT_EQ(metadata(*copies[0].second)->blocked(), true) << "a field written through one copy is seen by all";
}

TEST_F(ZPURLRequestMetadataTest, AllFieldsSetterKeepsTheKeyExactlyOnce) {
  struct Case {
    const char* name;
    // No value and an empty collection are separate inputs, yet both must leave the key as the
    // only field.
    std::optional<HTTPHeaderFields> fields;
    HTTPHeaderFields others;  // what must be there besides the key
  };
  const std::vector<Case> cases = {
      {"fields without the header", HTTPHeaderFields{{"Accept", "text/plain"}, {"X-One", "1"}},
       HTTPHeaderFields{{"Accept", "text/plain"}, {"X-One", "1"}}},
      {"nothing", std::nullopt, HTTPHeaderFields{}},
      {"empty fields", HTTPHeaderFields{}, HTTPHeaderFields{}},
      {"the caller's own value", HTTPHeaderFields{{"X-Norvale-Request-Mapping", "mine"}, {"X-One", "1"}},
       HTTPHeaderFields{{"X-One", "1"}}},
      {"another letter case", HTTPHeaderFields{{"x-norvale-request-mapping", "mine"}, {"X-One", "1"}},
       HTTPHeaderFields{{"X-One", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MutableURLRequest::requestWithURL(url());
    // This field is in none of the expected results, which shows that the setter replaces the old
    // fields and does not merge them.
    r->setValueForHTTPHeaderField("gone", "X-Before");
    // Read before the setter runs, so that the later comparison is with the stamped key and not
    // with whatever the setter left.
    const auto key = keyOf(*r);
    auto record = metadata(*r);
    r->setAllHTTPHeaderFields(c.fields);
    EXPECT_EQ(mappingFieldCount(r->allHTTPHeaderFields()), 1);
    EXPECT_EQ(keyOf(*r), key);
    EXPECT_EQ(metadata(*r), record);
    HTTPHeaderFields rest = r->allHTTPHeaderFields();
    // With the key taken out, the remainder must match exactly. For the caller's own value, the
    // input holds "mine" and X-One; afterwards the header holds the stamped key again and the
    // remainder is X-One with "1".
    rest.remove(kZPRequestMappingHeader);
    EXPECT_EQ(rest, c.others);
  }
}

TEST_F(ZPURLRequestMetadataTest, AllFieldsSetterOnARequestWithoutAKeyTakesTheFieldsAsGiven) {
  auto r = MutableURLRequest::requestWithURL(url());
  // Setting a field to no value removes it, which leaves a request that has no key to preserve.
  r->setValueForHTTPHeaderField(std::nullopt, kZPRequestMappingHeader);
  HTTPHeaderFields given{{"X-Norvale-Request-Mapping", "caller"}, {"Accept", "*/*"}};
  r->setAllHTTPHeaderFields(given);
  // The setter keeps only a key the request already had. With none, the caller's value "caller"
  // stays as it was given.
  EXPECT_EQ(r->allHTTPHeaderFields(), given);

  auto bare = MutableURLRequest::requestWithURL(url());
  bare->setValueForHTTPHeaderField(std::nullopt, kZPRequestMappingHeader);
  bare->setValueForHTTPHeaderField("1", "X-One");
  bare->setAllHTTPHeaderFields(std::nullopt);
  EXPECT_TRUE(bare->allHTTPHeaderFields().empty());
}

TEST_F(ZPURLRequestMetadataTest, MissingOrUnknownKeyHasNoRecordAndOneErrorLine) {
  auto r = MutableURLRequest::requestWithURL(url());
  // The single-field setter does not guard the header as the all-fields setter does, so this
  // really replaces the key.
  r->setValueForHTTPHeaderField("not-a-known-key", kZPRequestMappingHeader);
  EXPECT_FALSE(metadata(*r));
  EXPECT_EQ(SystemLog::capturedLines(),
            std::vector<std::string>{
                "[Zephra:Error] Request doesn't have a request mapping for mapping key not-a-known-key"});

  // The next check compares the whole capture, so the line from the first lookup has to go first.
  SystemLog::clearCapture();
  r->setValueForHTTPHeaderField(std::nullopt, kZPRequestMappingHeader);
  EXPECT_FALSE(metadata(*r));
  EXPECT_EQ(SystemLog::capturedLines(), std::vector<std::string>{"[Zephra:Error] Request doesn't have a request mapping"});
}

TEST_F(ZPURLRequestMetadataTest, RecordLivesExactlyAsLongAsARequestThatCarriesIt) {
  std::weak_ptr<ZPURLRequestMetadata> weak;
  std::string key;
  std::shared_ptr<URLRequest> copy;
  {
    auto original = MutableURLRequest::requestWithURL(url());
    // The pointer returned by metadata() is gone at the end of this statement, so the test itself
    // holds no strong reference.
    weak = metadata(*original);
    // Copied out as text because it is needed after every request that carried it is gone.
    key = *keyOf(*original);
    copy = original->copy();
  }
  ASSERT_FALSE(weak.expired()) << "the copy keeps the record";
  // The table still finds the record by key although the request that was first given it no longer
  // exists.
  EXPECT_EQ(ZPURLRequestMetadataMapping::metadataForKey(key), weak.lock());
  // Drops the last request with this key. The record must go with it, so the table cannot be an
  // owner of it.
  copy.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(ZPURLRequestMetadataMapping::metadataForKey(key));
}

TEST_F(ZPURLRequestMetadataTest, TableStaysBoundedOverManyRequests) {
  // Other entries may already be in the table, so the test counts from here and not from zero.
  const std::size_t before = ZPURLRequestMetadataMapping::tableCount();
  std::vector<std::shared_ptr<URLRequest>> live;
  for (int i = 0; i < 100; ++i) live.push_back(URLRequest::requestWithURL(url()));
  for (int i = 0; i < 100000; ++i) {
    // Dies at the end of each round, leaving its key without a live record.
    auto passing = URLRequest::requestWithURL(url());
    ASSERT_TRUE(keyOf(*passing));
  }
  // Of the 100100 requests made, only the 100 kept ones may add to the count.
  EXPECT_EQ(ZPURLRequestMetadataMapping::tableCount(), before + live.size());
  for (const auto& r : live) EXPECT_TRUE(metadata(*r)) << "a purge never drops a live record";
}

TEST_F(ZPURLRequestMetadataTest, KeysMadeOnEightThreadsAreDistinctAndAllFound) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  // Sized before the threads start, so each thread appends to its own inner vector and the outer
  // one never moves.
  std::vector<std::vector<std::shared_ptr<URLRequest>>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value, since the loop changes it while earlier threads are running.
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) {
        made[t].push_back(URLRequest::requestWithURL(url()));
        // Lookups and field writes race with the other threads' adds.
        metadata(*made[t].back())->setBlocked(i % 2 == 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> keys;
  // Raw addresses can stand for identity here because the requests in made keep their records
  // alive, so no address is reused.
  std::set<ZPURLRequestMetadata*> records;
  for (const auto& list : made) {
    for (const auto& r : list) {
      keys.insert(*keyOf(*r));
      auto record = metadata(*r);
      ASSERT_TRUE(record);
      records.insert(record.get());
    }
  }
  // 8 threads with 2000 requests each must give 16000 different keys.
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(records.size(), keys.size());
}

TEST_F(ZPURLRequestMetadataTest, ChallengeFieldIsSafeAcrossThreads) {
  // The request is a temporary and is gone after this line; the record lives on through this
  // pointer alone.
  auto record = metadata(*URLRequest::requestWithURL(url()));
  ASSERT_TRUE(record);
  auto space = std::make_shared<platform::URLProtectionSpace>("origin.test", 443, "https", "realm",
                                                              platform::NSURLAuthenticationMethodHTTPBasic);
  auto challenge = std::make_shared<platform::URLAuthenticationChallenge>(space, nullptr, 0, nullptr, std::nullopt, nullptr);
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) record->setChallenge(i % 2 == 0 ? challenge : nullptr);
    // The loop ends with i at 1999, which is odd and writes null, so this extra write gives the
    // final check a known value.
    record->setChallenge(challenge);
  });
  // Collected in a flag so that nothing leaves the test before join(); destroying a thread that is
  // still joinable ends the program.
  bool onlyWhole = true;
  for (int i = 0; i < 2000; ++i) {
    // Read once into a local, because two reads could see two different values while the writer
    // runs.
    auto seen = record->challenge();
    onlyWhole = onlyWhole && (!seen || seen == challenge);
  }
  writer.join();
  EXPECT_TRUE(onlyWhole);
  EXPECT_EQ(record->challenge(), challenge);
}

// The key reaches the server, and the request the loading system makes for a redirect reaches
// the same record.
TEST_F(ZPURLRequestMetadataTest, KeyIsSentAndSurvivesARedirect) {
  testing_support::OriginServer server;
  auto r = MutableURLRequest::requestWithURL(server.url("/redirect?status=302"));
  auto record = metadata(*r);
  auto d = std::make_shared<platform::testing_urlloading::RecordingDelegate>();
  std::shared_ptr<URLRequest> redirected;
  d->onWillSend = [&](platform::URLConnection&, const std::shared_ptr<URLRequest>& next,
                      const std::shared_ptr<platform::URLResponse>& response) {
    // The callback also runs for the first request, without a response; a response is there only
    // when a redirect led to the new request.
    if (response) redirected = next;
    return next;
  };
  auto connection = platform::URLConnection::initWithRequestDelegate(r, d);
  ASSERT_TRUE(platform::testing_urlloading::runMainUntil([&] { return d->done; }));
  ASSERT_TRUE(redirected);
  EXPECT_EQ(metadata(*redirected), record);
  auto echo = testing_support::OriginServer::parseEcho(d->body);
  EXPECT_EQ(echo["path"], "/echo");
  // The echoed path is the redirect's target, so this header was sent with the second request, not
  // just the first.
  EXPECT_EQ(echo["header X-Norvale-Request-Mapping"], *keyOf(*r));
}

}  // namespace
}  // namespace zephra
