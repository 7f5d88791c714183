// Readers of server text: response heads, authentication challenges and redirect targets.
#include "platform/urlloading/HTTPParsing.h"

#include <gtest/gtest.h>

#include "platform/urlloading/BuiltInHTTPLoader.h"
#include "platform/urlloading/URLAuthentication.h"

namespace platform {
namespace {

// Feeds the parsers fixed header text and compares the results, largely through tables of input
// and expected output. parseHead() runs its lines through a fresh parser and gives nothing both
// when a line is refused and when the head has not ended. The last test builds whole requests from
// redirect responses, to see which headers survive a change of origin.
std::optional<HTTPResponseHead> parseHead(std::initializer_list<std::string> lines) {
  HTTPResponseHeadParser p;
  for (const auto& l : lines) {
    if (!p.addLine(l)) return std::nullopt;
  }
  return p.head();
}

TEST(HTTPResponseHeadParserTest, FieldsJoinFoldAndSkipInterimHeads) {
  auto head = parseHead({"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "Set-Cookie: a=1\r\n",
                         "X-Folded: one\r\n", "  two\r\n", "set-cookie: b=2\r\n", "no colon here\r\n",
                         "Bad Name: x\r\n", "\r\n"});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->statusCode, 200);
  EXPECT_EQ(head->httpVersion, "HTTP/1.1");
  EXPECT_EQ(head->headers.value("Set-Cookie"), "a=1, b=2");
  EXPECT_EQ(head->headers.value("X-Folded"), "one two");
  // "set-cookie" was joined to "Set-Cookie" despite its case. The line without a colon and the
  // name with a space in it were dropped without failing the head.
  EXPECT_EQ(head->headers.size(), 2u);
}

TEST(HTTPResponseHeadParserTest, MalformedOrHugeHeadsAreRefused) {
  // In order: a two-digit code, a four-digit code, a wrong prefix, a code without digits, and a
  // code below 100.
  for (const char* status : {"HTTP/1.1 20 OK", "HTTP/1.1 2000 OK", "ICY 200 OK", "HTTP/1.1 abc", "HTTP/1.1 099 Low"}) {
    HTTPResponseHeadParser p;
    EXPECT_FALSE(p.addLine(status)) << status;
  }
  HTTPResponseHeadParser p;
  ASSERT_TRUE(p.addLine("HTTP/1.1 200 OK"));
  bool ok = true;
  // The field limit ends this loop: 0 to 511 are taken and i = 512 is refused. At about 12 bytes a
  // line, the byte limit is still far off.
  for (int i = 0; i < 100000 && ok; ++i) ok = p.addLine("X-" + std::to_string(i) + ": value");
  EXPECT_FALSE(ok);
  EXPECT_FALSE(p.head());
}

TEST(AuthenticateHeaderTest, ChallengeTable) {
  struct Case {
    const char* value;
    std::vector<std::string> schemes;
    std::optional<std::string> firstRealm;
  };
  // The comma inside the quoted "a, b" must not split the challenge, and the unterminated realm
  // must still yield its scheme.
  const Case cases[] = {
      {"Basic realm=\"origin\"", {"Basic"}, "origin"},
      {"Basic realm=\"a, b\", charset=\"UTF-8\"", {"Basic"}, "a, b"},
      {"Digest realm=\"x\", nonce=\"abc\", qop=\"auth\", Basic realm=\"y\"", {"Digest", "Basic"}, "x"},
      {"Negotiate, NTLM", {"Negotiate", "NTLM"}, std::nullopt},
      {"Negotiate YIIabc==", {"Negotiate"}, std::nullopt},
      {"Bearer realm=\"api\", error=\"invalid_token\", Basic realm=b", {"Bearer", "Basic"}, "api"},
      {"Basic realm=\"esc\\\"aped\"", {"Basic"}, "esc\"aped"},
      {"Basic realm=\"unterminated", {"Basic"}, std::nullopt},
      {", , Basic", {"Basic"}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parseAuthenticateHeader(c.value);
    std::vector<std::string> schemes;
    for (const auto& ch : got) schemes.push_back(ch.scheme);
    EXPECT_EQ(schemes, c.schemes) << c.value;
    // The empty value gives no challenge, so there is no first realm to compare.
    if (!got.empty()) {
      EXPECT_EQ(got[0].realm(), c.firstRealm) << c.value;
    }
  }
  // Both "=" belong to the token and must not be read as a param with an empty value.
  EXPECT_EQ(parseAuthenticateHeader("Negotiate YIIabc==")[0].token68, "YIIabc==");
  EXPECT_EQ(authenticationMethodForScheme("basic"), NSURLAuthenticationMethodHTTPBasic);
  EXPECT_EQ(authenticationMethodForScheme("NTLM"), NSURLAuthenticationMethodNTLM);
  EXPECT_FALSE(authenticationMethodForScheme("Bearer"));
}

TEST(RedirectLocationTest, ResolutionTable) {
  // The base has a query and a fragment so that the table shows what is inherited: "?y=2" keeps
  // the path but replaces the query, and "#frag" is carried over unless the location has its own
  // fragment.
  URL base = *URL::URLWithString("http://h.test/dir/page?x=1#frag");
  struct Case {
    const char* location;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"/other", "http://h.test/other#frag"},
      {"next", "http://h.test/dir/next#frag"},
      {"https://o.test/p#own", "https://o.test/p#own"},
      {"//o.test/p", "http://o.test/p#frag"},
      {"?y=2", "http://h.test/dir/page?y=2#frag"},
      {"/a b", "http://h.test/a%20b#frag"},
      {"ftp://o.test/file", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = resolveRedirectLocation(c.location, base);
    if (!c.target) {
      EXPECT_FALSE(got) << c.location;
      continue;
    }
    ASSERT_TRUE(got) << c.location;
    EXPECT_EQ(got->absoluteString(), *c.target) << c.location;
  }
}

// The request a redirect leads to: credentials and a set Host stay with their origin.
TEST(RedirectRequestTest, CredentialsDoNotFollowToAnotherOrigin) {
  auto current = MutableURLRequest::requestWithURL(*URL::URLWithString("https://h.test/a"));
  for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie", "Host"}) {
    current->setValueForHTTPHeaderField("secret", name);
  }
  current->setValueForHTTPHeaderField("kept", "X-Other");
  struct Case {
    const char* location;
    bool sameOrigin;
  };
  // Port 443 is the https default, so naming it keeps the origin. Another scheme, port or host
  // changes it.
  for (const Case& c : {Case{"/b", true}, Case{"https://h.test:443/c", true}, Case{"http://h.test/b", false},
                        Case{"https://h.test:8443/b", false}, Case{"https://o.test/b", false}}) {
    auto response = HTTPURLResponse::initWithURLStatusCodeHTTPVersionHeaderFields(
        current->url(), 307, "HTTP/1.1", HTTPHeaderFields{{"Location", c.location}});
    auto next = BuiltInHTTPLoader::redirectRequest(*current, *response);
    ASSERT_TRUE(next) << c.location;
    EXPECT_EQ(next->valueForHTTPHeaderField("X-Other"), "kept");
    for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie", "Host"}) {
      // One comparison covers both directions: the header must stay within the origin and must be
      // gone outside it.
      EXPECT_EQ(next->valueForHTTPHeaderField(name).has_value(), c.sameOrigin) << c.location << " " << name;
    }
  }
  // A 300 response leads to no new request even though it has a Location.
  auto notRedirect = HTTPURLResponse::initWithURLStatusCodeHTTPVersionHeaderFields(
      current->url(), 300, "HTTP/1.1", HTTPHeaderFields{{"Location", "/b"}});
  EXPECT_FALSE(BuiltInHTTPLoader::redirectRequest(*current, *notRedirect));
}

}  // namespace
}  // namespace platform
