#include "validator/local_addr.h"

#include <gtest/gtest.h>

namespace vorn::validator {
namespace {

TEST(ParseHttpAddr, Examples) {
  struct Case {
    const char* in;
    const char* want;  // URL text, or the error text when `fails`
    bool fails = false;
  };
  const Case cases[] = {
      {"8080", "http://127.0.0.1:8080"},
      {"+8080", "http://127.0.0.1:8080"},
      {"localhost:3000", "http://localhost:3000"},
      {"localhost", "http://localhost"},
      {"https://app.test/path#x", "https://app.test"},
      {"localhost:3000/api?x=1#top", "http://localhost:3000?x=1"},
      {"tcp://db:5432", "http://db:5432"},
      {"HTTPS://App.Test:8443/", "https://App.Test:8443"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"http://user:secret@app.test/", "http://user:secret@app.test"},
      {"unix:///var/run/app.sock", "unix:///var/run/app.sock"},
      {"unix:///var/run/app.sock#frag", "unix:///var/run/app.sock"},
      {"unix://app.sock", "unix socket path must be absolute, e.g. unix:///var/run/app.sock", true},
      {"unix://", "unix socket path must be absolute, e.g. unix:///var/run/app.sock", true},
      {"-1", "parse \"http://127.0.0.1:-1\": invalid port \":-1\" after host", true},
      {"localhost:http", "parse \"http://localhost:http\": invalid port \":http\" after host",
       true},
      {"app test:80", "parse \"http://app test:80\": invalid character \" \" in host name", true},
      {"http://app.test/%zz", "parse \"http://app.test/%zz\": invalid URL escape \"%zz\"", true},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host", true},
      {"app.test\n", "parse \"http://app.test\\n\": invalid control character in URL", true},
  };
  for (const Case& c : cases) {
    auto u = ParseHttpAddr(c.in);
    if (c.fails) {
      ASSERT_FALSE(u) << c.in << " gave " << u->String();
      EXPECT_EQ(u.error().Text(), c.want) << c.in;
    } else {
      ASSERT_TRUE(u) << c.in << ": " << u.error().Text();
      EXPECT_EQ(u->String(), c.want) << c.in;
    }
  }
}

TEST(ParseLocalAddr, Examples) {
  struct Case {
    const char* protocol;
    const char* addr;
    const char* url;
    const char* hostPort;
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"tcp", "5432", "http://127.0.0.1:5432", "127.0.0.1:5432"},
      {"tcp", "db.test:5432", "http://db.test:5432", "db.test:5432"},
      {"tcp", "[::1]:5432", "http://[::1]:5432", "[::1]:5432"},
      {"tcp", "localhost", "", "",
       "failed to parse local address: parse \"http://127.0.0.1:localhost\": invalid port "
       "\":localhost\" after host"},
      {"tcp", "db.test:pg", "", "",
       "failed to parse local address: parse \"http://db.test:pg\": invalid port \":pg\" after "
       "host"},
      {"http", "8080", "http://127.0.0.1:8080", "127.0.0.1:8080"},
      {"http", "https://app.test:8443/x", "https://app.test:8443", "app.test:8443"},
      {"http", "unix:///run/app.sock", "unix:///run/app.sock", ""},
      {"http", "unix://app.sock", "", "",
       "failed to parse local address: unix socket path must be absolute, e.g. "
       "unix:///var/run/app.sock"},
      {"ssh", "anything at all", "", ""},
      {"ssh", "", "", ""},
      {"udp", "5432", "", "", "unsupported protocol: udp"},
      {"", "5432", "", "", "unsupported protocol: "},
  };
  for (const Case& c : cases) {
    auto r = ParseLocalAddr(c.protocol, c.addr);
    if (c.error != nullptr) {
      ASSERT_FALSE(r) << c.protocol << " " << c.addr;
      EXPECT_EQ(r.error().Text(), c.error);
    } else {
      ASSERT_TRUE(r) << c.protocol << " " << c.addr << ": " << r.error().Text();
      EXPECT_EQ(r->url, c.url) << c.protocol << " " << c.addr;
      EXPECT_EQ(r->hostPort, c.hostPort) << c.protocol << " " << c.addr;
    }
  }
}

}  // namespace
}  // namespace vorn::validator
