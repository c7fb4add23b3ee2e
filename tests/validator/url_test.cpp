#include "validator/url.h"

#include <gtest/gtest.h>

namespace vorn::validator {
namespace {

TEST(Url, ParsesAndWritesBack) {
  struct Case {
    const char* in;
    const char* out;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"http://app.test", "http://app.test", "app.test", ""},
      {"http://app.test:", "http://app.test:", "app.test", ""},
      {"https://app.test:8443/a/b?x=1&y#frag", "https://app.test:8443/a/b?x=1&y#frag", "app.test",
       "8443"},
      {"http://[::1]:80/", "http://[::1]:80/", "::1", "80"},
      {"http://caf%C3%A9.test/", "http://caf%C3%A9.test/", "café.test", ""},
      {"http://app.test/a%20b", "http://app.test/a%20b", "app.test", ""},
      {"http://app.test/a b", "http://app.test/a%20b", "app.test", ""},
      {"unix:///var/run/x.sock", "unix:///var/run/x.sock", "", ""},
      {"unix:/var/run/x.sock", "unix:/var/run/x.sock", "", ""},
      {"mailto:someone@app.test", "mailto:someone@app.test", "", ""},
      {"/just/a/path", "/just/a/path", "", ""},
      {"http://app.test?", "http://app.test?", "app.test", ""},
  };
  for (const Case& c : cases) {
    auto u = ParseUrl(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().Text();
    EXPECT_EQ(u->String(), c.out) << c.in;
    EXPECT_EQ(u->Hostname(), c.host) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
  }
}

TEST(Url, Errors) {
  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"a:b/c:d", ""},  // opaque: fine
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://a@b@c:x", "parse \"http://a@b@c:x\": invalid port \":x\" after host"},
      {"http://a b@c", "parse \"http://a b@c\": invalid userinfo"},
      {"http://h/#%zz", "parse \"http://h/#%zz\": invalid URL escape \"%zz\""},
      {"http://%41.test", "parse \"http://%41.test\": invalid URL escape \"%41\""},
      {"http://h\x7f", "parse \"http://h\\x7f\": invalid control character in URL"},
  };
  for (const Case& c : cases) {
    auto u = ParseUrl(c.in);
    if (*c.error == '\0') {
      EXPECT_TRUE(u) << c.in;
    } else {
      ASSERT_FALSE(u) << c.in;
      EXPECT_EQ(u.error().Text(), c.error);
    }
  }
}

TEST(Url, RequestUri) {
  EXPECT_TRUE(ParseRequestUri("/path"));
  EXPECT_TRUE(ParseRequestUri("https://app.test/x#not-a-fragment"));
  auto relative = ParseRequestUri("app.test");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Text(), "parse \"app.test\": invalid URI for request");
  EXPECT_FALSE(ParseRequestUri(""));
}

TEST(Url, SplitHostPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"db:5432", true, "db", "5432"},
      {":80", true, "", "80"},
      {"[::1]:80", true, "::1", "80"},
      {"db:", true, "db", ""},
      {"db", false, "", ""},
      {"::1", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]x:80", false, "", ""},
      {"a[b:80", false, "", ""},
      {"ab]:80", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    auto r = SplitHostPort(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (r) {
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    }
  }
}

TEST(Url, QuoteText) {
  EXPECT_EQ(QuoteText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(QuoteText("\n\x01"), "\"\\n\\x01\"");
  EXPECT_EQ(QuoteText("café"), "\"café\"");
  EXPECT_EQ(QuoteText("\xff\xc3"), "\"\\xff\\xc3\"");
}

}  // namespace
}  // namespace vorn::validator
