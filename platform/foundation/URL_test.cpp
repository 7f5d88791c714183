// URLs: parsing pieces, refusing garbage, query items, percent coding, file URLs.
#include "platform/foundation/URL.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// Each row lists the pieces expected from one text. Path comes back percent-decoded ("/a/b%20c"
// gives "/a/b c"), while query stays as written, since decoding it before it is split could turn
// data into delimiters.
TEST(URL, ParsesPieces) {
  struct Case {
    const char* text;
    const char* scheme;
    std::optional<std::string> host;
    std::optional<int32_t> port;
    const char* path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  };
  const Case cases[] = {
      {"https://user:pw@Example.com:8443/a/b%20c?x=1&y#frag", "https", "Example.com", 8443, "/a/b c", "x=1&y", "frag"},
      {"zephra:///checkIn?appPubKey=abc", "zephra", "", std::nullopt, "/checkIn", "appPubKey=abc", std::nullopt},
      {"zpCom.Example.App:///appConfigurationsUpdated?a=1", "zpCom.Example.App", "", std::nullopt,
       "/appConfigurationsUpdated", "a=1", std::nullopt},
      {"mailto:someone@example.com", "mailto", std::nullopt, std::nullopt, "someone@example.com", std::nullopt, std::nullopt},
      {"http://[::1]:80/", "http", "::1", 80, "/", std::nullopt, std::nullopt},
      {"relative/path?q", "", std::nullopt, std::nullopt, "relative/path", "q", std::nullopt},
      {"http://h?", "http", "h", std::nullopt, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto u = URL::URLWithString(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->scheme(), c.scheme) << c.text;
    EXPECT_EQ(u->host(), c.host) << c.text;
    EXPECT_EQ(u->port(), c.port) << c.text;
    EXPECT_EQ(u->path(), c.path) << c.text;
    EXPECT_EQ(u->query(), c.query) << c.text;
    EXPECT_EQ(u->fragment(), c.fragment) << c.text;
    EXPECT_EQ(u->absoluteString(), c.text);
  }
  auto u = URL::URLWithString("https://user:pw@h/");
  EXPECT_EQ(u->user(), "user");
  EXPECT_EQ(u->password(), "pw");
}

// Each text breaks one rule: a port above 65535 or with letters in it, a percent escape without
// two hex digits, an unclosed IPv6 bracket, a second '#', a scheme that starts with a digit or is
// missing, or raw bytes that must be percent-encoded, such as controls, spaces and non-ASCII.
TEST(URL, RefusesGarbage) {
  for (const char* text : {"", "has space://x", "http://a b/", "http://h/%zz", "http://h/%4", "1http://h",
                           "http://h:99999/", "http://h:12ab/", "http://[::1/", "a:b#c#d", "http://h/\x01",
                           "http://h/\xc3\xa9", "http://h/<>", "://nohost"}) {
    EXPECT_FALSE(URL::URLWithString(text)) << text;
  }
}

TEST(URL, QueryItemsInOrderDecoded) {
  auto c = URLComponents::componentsWithString("zpapp:///x?clientPubKey=AB%2BC%3D&flag&ak=&sk=a+b&ak=second");
  ASSERT_TRUE(c);
  auto items = c->queryItems();
  ASSERT_TRUE(items);
  // Splitting happens before decoding, so %2B and %3D become '+' and '=' inside the value. A name
  // without '=' has no value, "ak=" has an empty one, a literal '+' is not read as a space, and
  // the repeated "ak" is kept in its place.
  std::vector<URLQueryItem> expected{{"clientPubKey", "AB+C="}, {"flag", std::nullopt}, {"ak", ""}, {"sk", "a+b"},
                                     {"ak", "second"}};
  EXPECT_EQ(*items, expected);
  EXPECT_EQ((*c->percentEncodedQueryItems())[0].value, "AB%2BC%3D");
  // A URL without a query yields no list at all rather than an empty one.
  EXPECT_FALSE(URLComponents::componentsWithString("http://h/")->queryItems());
}

TEST(URL, BuildsQueryItemsThatSurviveDelimiters) {
  URLComponents c;
  c.setScheme("zephra");
  // An empty host, unlike an unset one, still stands for an authority, which is why the expected
  // text has three slashes after the scheme.
  c.setHost("");
  c.setPath("/showMessage");
  c.setQueryItems(std::vector<URLQueryItem>{{"message", "a&b=c+d #e"}, {"appName", "My App"}});
  auto u = c.url();
  ASSERT_TRUE(u);
  // The '&', '=', '+' and '#' inside the message must be escaped, or the first would end the item
  // and the last would start a fragment.
  EXPECT_EQ(u->absoluteString(), "zephra:///showMessage?message=a%26b%3Dc%2Bd%20%23e&appName=My%20App");
  EXPECT_EQ((*URLComponents::componentsWithURL(*u)->queryItems())[0].value, "a&b=c+d #e");
}

TEST(URL, PercentCoding) {
  // Of the punctuation here only '~', '.', '_' and '-' pass through; '/' is escaped too, although
  // a query could legally hold it.
  EXPECT_EQ(percentEncodeQueryValue("a+b/c=d&e f~._-"), "a%2Bb%2Fc%3Dd%26e%20f~._-");
  // Escaping works on UTF-8 bytes, so the single character U+00E9 becomes two escapes, %C3%A9. The
  // '?' is escaped because it would end a path.
  EXPECT_EQ(stringByAddingPercentEncoding("\xc3\xa9 ?", URLPathAllowedCharacterSet), "%C3%A9%20%3F");
  EXPECT_EQ(stringByRemovingPercentEncoding("%C3%A9%20x+y"), "\xc3\xa9 x+y");
  EXPECT_FALSE(stringByRemovingPercentEncoding("%ZZ"));
  EXPECT_FALSE(stringByRemovingPercentEncoding("%C3"));  // not UTF-8
  EXPECT_FALSE(stringByRemovingPercentEncoding("ab%2"));
}

TEST(URL, FileURLs) {
  auto u = URL::fileURLWithPath(std::string("/tmp/a dir/f#1.txt"), false);
  // The path is taken literally, so its '#' becomes %23 instead of starting a fragment, and path()
  // below turns it back.
  EXPECT_EQ(u.absoluteString(), "file:///tmp/a%20dir/f%231.txt");
  EXPECT_TRUE(u.isFileURL());
  EXPECT_EQ(u.path(), "/tmp/a dir/f#1.txt");
  EXPECT_EQ(u.lastPathComponent(), "f#1.txt");
  EXPECT_EQ(u.pathExtension(), "txt");
  // The directory flag puts a trailing slash in the URL text, while path() reports the path
  // without it.
  auto dir = URL::fileURLWithPath(std::string("/var/x"), true);
  EXPECT_EQ(dir.absoluteString(), "file:///var/x/");
  EXPECT_EQ(dir.path(), "/var/x");
  auto child = dir.URLByAppendingPathComponent("b c", false);
  EXPECT_EQ(child.absoluteString(), "file:///var/x/b%20c");
  EXPECT_EQ(child.URLByDeletingLastPathComponent().absoluteString(), "file:///var/x/");
  EXPECT_FALSE(URL::URLWithString("https://h/x")->isFileURL());
  // The scheme is compared without regard to case.
  EXPECT_TRUE(URL::URLWithString("FILE:///x")->isFileURL());
}

TEST(URL, ResolvesRelativeReferences) {
  auto base = *URL::URLWithString("http://a/b/c/d;p?q");
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},     {"./g", "http://a/b/c/g"},   {"../g", "http://a/b/g"},
      {"/g", "http://a/g"},        {"?y", "http://a/b/c/d;p?y"}, {"#s", "http://a/b/c/d;p?q#s"},
      {"../../../g", "http://a/g"}, {"//g", "http://g"},         {"https://x/y", "https://x/y"},
  };
  for (const auto& [ref, expected] : cases) {
    auto r = URL::URLWithStringRelativeToURL(ref, base);
    ASSERT_TRUE(r) << ref;
    EXPECT_EQ(r->absoluteString(), expected) << ref;
  }
}

}  // namespace
}  // namespace platform
