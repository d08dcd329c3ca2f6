/*
 * Tests the URL and query parsers, credential masking in messages, pipeline parsing and the
 * provider registry that turns config text into stream dialers. Each test parses or builds a text
 * and checks the parsed fields or the exact error message, so any change to message wording breaks
 * these tests. The last test dials a real loopback listener to show that blank config text builds
 * a plain TCP dialer.
 */
#include <gtest/gtest.h>

#include <thread>

#include "sdk/transport/tcp.h"
#include "sdk/x/configurl/config.h"
#include "sdk/x/configurl/url.h"

namespace configurl {
namespace {

using base::Context;

TEST(URLTest, Components) {
  // The scheme comes back lower-cased, and escapes in the password, path and fragment are decoded.
  // RawPath keeps the escaped form, because decoding %2F changes where the path's segments split.
  // RawFragment is expected empty even though the fragment held an escape.
  auto u = ParseURL("SS://user:p%40ss@example.com:8388/path%2Fx?prefix=%16%03&x=1#frag%20ment");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->Scheme, "ss");
  ASSERT_TRUE(u->User.has_value());
  EXPECT_EQ(u->User->Username(), "user");
  EXPECT_EQ(u->User->Password(), std::make_pair(std::string("p@ss"), true));
  EXPECT_EQ(u->Host, "example.com:8388");
  EXPECT_EQ(u->Hostname(), "example.com");
  EXPECT_EQ(u->Port(), "8388");
  EXPECT_EQ(u->Path, "/path/x");
  EXPECT_EQ(u->RawPath, "/path%2Fx");
  EXPECT_EQ(u->RawQuery, "prefix=%16%03&x=1");
  EXPECT_EQ(u->Fragment, "frag ment");
  EXPECT_EQ(u->RawFragment, "");

  // Without // after the scheme, the rest of the text stays in Opaque, which is how part options
  // such as split:2,3*4 reach their builders.
  auto o = ParseURL("split:2,3*4");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Scheme, "split");
  EXPECT_EQ(o->Opaque, "2,3*4");

  // Host keeps the IPv6 brackets and the port, while Hostname strips both.
  auto v6 = ParseURL("socks5://[::1]:1080");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Host, "[::1]:1080");
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_FALSE(v6->User.has_value());

  // A trailing ? with nothing after it sets ForceQuery, so an empty query can be told apart from
  // no query.
  auto fq = ParseURL("tls:?");
  ASSERT_TRUE(fq);
  EXPECT_TRUE(fq->ForceQuery);
}

TEST(URLTest, Rejections) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {":x", "parse \":x\": missing protocol scheme"},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"ss://a%zzb@h:1", "parse \"ss://xxxxx@h:1\": invalid URL escape \"%zz\""},
      {"x:a\x01", "parse \"x:a\\x01\": net/url: invalid control character in URL"},
      {"ws://h:port", "parse \"ws://h:port\": invalid port \":port\" after host"},
      {"ws://h h:1", "parse \"ws://h h:1\": invalid character \" \" in host name"},
      {"x://h#%g1", "parse \"x://h#%g1\": invalid URL escape \"%g1\""},
  };
  // Each message quotes the input, but user info is shown as xxxxx (see the ss case), so an escape
  // inside credentials never puts them in the message.
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().Message(), c.err);
  }
}

TEST(URLTest, CredentialsAreMaskedInMessages) {
  // ss masks the whole user info, colon or not; other schemes keep the username and mask only the
  // password. Text without user info comes back unchanged.
  EXPECT_EQ(RedactURLText("ss://Y2hhY2hhMjA6c2VjcmV0@1.2.3.4:80/x"), "ss://xxxxx@1.2.3.4:80/x");
  // An ss URL with no @ has its whole authority masked, and only the fragment is kept.
  EXPECT_EQ(RedactURLText("ss://YWVzLTI1Ni1nY206c2VjcmV0QDEuMi4zLjQ6ODA#tag"), "ss://xxxxx#tag");
  EXPECT_EQ(RedactURLText("socks5://alice:secret@h:1"), "socks5://alice:xxxxx@h:1");
  EXPECT_EQ(RedactURLText("socks5://alice@h:1"), "socks5://alice@h:1");
  EXPECT_EQ(RedactURLText("split:2"), "split:2");
  // The last @ before the host ends the user info, so a password containing @, : or / is masked
  // whole.
  EXPECT_EQ(RedactURLText("ss://aes-128-gcm:p@ss:w/rd@127.0.0.1:9"), "ss://xxxxx@127.0.0.1:9");
  EXPECT_EQ(RedactURLText("socks5://bob:pa/ss@h:1/x"), "socks5://bob:xxxxx@h:1/x");
  // A failed parse's error goes through the same masking, so the password is absent from
  // ParseConfig's message.
  auto err = ParseConfig("ss://user:hunter2@h:%zz");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message().find("hunter2"), std::string::npos) << err.error().Message();
}

TEST(QueryTest, ParseQuery) {
  // + decodes to a space, and keys with an empty value or no = are kept. The empty pair between &&
  // is skipped, and a repeated key keeps each value: sni, certName, empty, novalue, x and x make
  // six items.
  auto q = ParseQuery("sni=a+b&certName=%41&empty=&novalue&&x=1&x=2");
  EXPECT_FALSE(q.err);
  EXPECT_EQ(q.values.Get("sni"), "a b");
  EXPECT_EQ(q.values.Get("certName"), "A");
  EXPECT_TRUE(q.values.Has("novalue"));
  EXPECT_EQ(q.values.Items().size(), 6u);
  // A semicolon gives an error, yet parsing goes on, so the pairs after it are returned alongside
  // the error.
  auto semi = ParseQuery("a=1;b=2&c=3");
  EXPECT_EQ(semi.err.Message(), "invalid semicolon separator in query");
  EXPECT_EQ(semi.values.Get("c"), "3");
  auto bad = ParseQuery("a=%x1");
  EXPECT_EQ(bad.err.Message(), "invalid URL escape \"%x1\"");
}

TEST(ParseConfigTest, Pipelines) {
  // Text that is only whitespace parses to a null config, not to an error.
  auto blank = ParseConfig(" \t\n ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, nullptr);

  // Parts are split on | and trimmed. The rightmost part is the head, and each part to its left
  // becomes the BaseConfig of the part after it, so split:2 is the base of tls. A part without a
  // colon is a lower-cased scheme with an empty Opaque.
  auto c = ParseConfig(" split:2 | TLS ");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->URL.Scheme, "tls");
  EXPECT_EQ((*c)->URL.Opaque, "");
  ASSERT_NE((*c)->BaseConfig, nullptr);
  EXPECT_EQ((*c)->BaseConfig->URL.Scheme, "split");
  EXPECT_EQ((*c)->BaseConfig->URL.Opaque, "2");
  EXPECT_EQ((*c)->BaseConfig->BaseConfig, nullptr);

  // A leading, trailing, doubled or blank part each fails with the same message.
  for (const char* text : {"|tls", "tls|", "tls||split:1", "tls| |split:1"}) {
    auto e = ParseConfig(text);
    ASSERT_FALSE(e) << text;
    EXPECT_EQ(e.error().Message(), "empty config part") << text;
  }
  // URL errors are wrapped in a prefix that says the part is not a URL.
  auto e = ParseConfig(":x");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "part is not a valid URL: parse \":x\": missing protocol scheme");
}

TEST(RegistryTest, ErrorsAndBaseInstance) {
  auto c = NewProviderContainer();
  auto e = c->NewStreamDialer(Context::Background(), "foo:1");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "config type 'foo' is not registered");

  // A provider with no BaseInstance fails when asked to build from a null config, which is what
  // the leftmost part of a pipeline passes down.
  ExtensibleProvider<transport::StreamDialer> empty;
  auto none = empty.NewInstance(Context::Background(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "base instance is not configured");

  // Builders build their base first: an unregistered type to the left fails
  // before the right part's options are looked at.
  int optionReads = 0;
  c->StreamDialers.RegisterType("wrap", [&, c = c.get()](const Context& ctx, const ConfigPtr& config)
                                            -> base::Result<transport::StreamDialerPtr> {
    // The builder asks the registry for its base first. When that fails it returns before
    // counting, which the optionReads check relies on.
    auto base = c->StreamDialers.NewInstance(ctx, config->BaseConfig);
    if (!base) return base;
    ++optionReads;
    return base;
  });
  auto badLeft = c->NewStreamDialer(Context::Background(), "foo:1|wrap:");
  ASSERT_FALSE(badLeft);
  EXPECT_EQ(badLeft.error().Message(), "config type 'foo' is not registered");
  EXPECT_EQ(optionReads, 0);
  // A later registration replaces the earlier one.
  c->StreamDialers.RegisterType("wrap", [](const Context&, const ConfigPtr&) -> base::Result<transport::StreamDialerPtr> {
    return base::Fail(base::New("replaced"));
  });
  EXPECT_EQ(c->NewStreamDialer(Context::Background(), "wrap:").error().Message(), "replaced");
}

TEST(RegistryTest, BlankTextDialsDirectly) {
  auto providers = NewDefaultProviders();
  // Blank text yields the container's base instance, a TCP dialer.
  auto d = providers->NewStreamDialer(Context::Background(), "  ");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_NE(dynamic_cast<transport::TCPDialer*>(d->get()), nullptr);

  // Port 0 lets the system pick a free port. The server writes two bytes and then half-closes its
  // side.
  auto ln = transport::TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::thread server([&] {
    auto s = (*ln)->Accept();
    if (!s) return;
    (void)(*s)->Write(base::ConstBytes(reinterpret_cast<const uint8_t*>("hi"), 2));
    (void)(*s)->CloseWrite();
  });
  auto conn = (*d)->DialStream(Context::Background(), (*ln)->Addr()->String());
  ASSERT_TRUE(conn) << conn.error().Message();
  uint8_t buf[8];
  auto r = base::ReadFull(**conn, base::Bytes(buf, 2));
  EXPECT_FALSE(r);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "hi");
  // Joined before ln and d go out of scope, so the server thread never uses a destroyed listener.
  server.join();
}

}  // namespace
}  // namespace configurl
