/*
 * Checks the URL parser and the percent encoders against tables of inputs and expected results.
 * Parse keeps path, query and fragment as they were written, and GetUri then joins them into one
 * encoded text. What gets encoded depends on a set of unsafe characters, on a switch that keeps
 * existing escapes, and on two hooks that a descendant can override.
 */
#include "util/qvUriUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

using namespace qv;

namespace {

// Rows fill the members by position, so the order here must match the tables. Query and Fragment
// include their leading '?' and '#', and Uri is the expected result of GetUri.
struct UrlCase {
  std::string Url;
  std::string Scheme, User, Password, Host;
  int Port;
  std::string Path, Query, Fragment, Uri;
};

// Turns '+' into a space both ways, as form encoding does.
class TqvPlusEncoder : public TqvPercentEncoder {
public:
  // '+' has to be unsafe: a literal plus becomes %2B and so stays distinct from the '+' that
  // stands for a space.
  TqvPlusEncoder() { SetUnsafeChars("+%&="); }
  std::uint8_t EncodeChar(std::uint8_t AByte) override { return AByte == ' ' ? '+' : AByte; }
  std::uint8_t DecodeChar(std::uint8_t AByte) override { return AByte == '+' ? ' ' : AByte; }
};

}  // namespace

TEST(UrlParser, Parts) {
  // Without a port, or with one that is no usable number such as abc, -5 or 99999999999, the
  // default of the scheme applies; foo has none, hence 0. Text without a scheme counts as http,
  // except for the two relative paths and the empty string. An empty path still gives the URI "/",
  // but not for mailto, "*" or empty text.
  const UrlCase cases[] = {
      {"http://192.0.2.1:8080/a/b?x=1#top", "http", "", "", "192.0.2.1", 8080, "/a/b", "?x=1", "#top", "/a/b?x=1#top"},
      {"192.0.2.1", "http", "", "", "192.0.2.1", 80, "", "", "", "/"},
      {"http://proxy.example:3128", "http", "", "", "proxy.example", 3128, "", "", "", "/"},
      {"ftp://user:pa:ss@ftp.example.com/pub", "ftp", "user", "pa:ss", "ftp.example.com", 21, "/pub", "", "", "/pub"},
      {"http://joe@h", "http", "joe", "", "h", 80, "", "", "", "/"},
      {"http://:secret@h", "http", "", "secret", "h", 80, "", "", "", "/"},
      {"HTTPS://Example.COM", "https", "", "", "Example.COM", 443, "", "", "", "/"},
      {"https://[2001:db8::1]:8443/x", "https", "", "", "2001:db8::1", 8443, "/x", "", "", "/x"},
      {"http://u:p@[::1]/", "http", "u", "p", "::1", 80, "/", "", "", "/"},
      {"[fe80::1%25eth0]", "http", "", "", "fe80::1%25eth0", 80, "", "", "", "/"},
      {"http://[::1", "http", "", "", "[", 80, "", "", "", "/"},
      {"gopher://g.example", "gopher", "", "", "g.example", 70, "", "", "", "/"},
      {"mailto:joe@example.com", "mailto", "joe", "", "example.com", 25, "", "", "", ""},
      {"MailTo:joe@example.com", "mailto", "joe", "", "example.com", 25, "", "", "", ""},
      {"foo://h:abc", "foo", "", "", "h", 0, "", "", "", "/"},
      {"http://h:", "http", "", "", "h", 80, "", "", "", "/"},
      {"http://h:-5", "http", "", "", "h", 80, "", "", "", "/"},
      {"http://h:99999999999", "http", "", "", "h", 80, "", "", "", "/"},
      {"http://h?x", "http", "", "", "h", 80, "", "?x", "", "/?x"},
      {"http://h/p#f?not-a-query", "http", "", "", "h", 80, "/p", "", "#f?not-a-query", "/p#f?not-a-query"},
      {"http://h/a b?q=a b#f g", "http", "", "", "h", 80, "/a b", "?q=a b", "#f g", "/a%20b?q=a%20b#f%20g"},
      {"http://h/%7Efred/~x", "http", "", "", "h", 80, "/%7Efred/~x", "", "", "/%7Efred/%7Ex"},
      {"./rel/path", "", "", "", "", 0, "./rel/path", "", "", "/./rel/path"},
      {"../up", "", "", "", "", 0, "../up", "", "", "/../up"},
      {"host../x", "http", "", "", "host", 80, "../x", "", "", "/../x"},
      {"*", "http", "", "", "*", 80, "", "", "", "*"},
      {"", "", "", "", "", 0, "", "", "", ""},
  };
  TqvUrlParser p;
  for (const UrlCase& c : cases) {
    p.Parse(c.Url);  // every parse starts from a cleared parser
    EXPECT_EQ(p.Scheme(), c.Scheme) << c.Url;
    EXPECT_EQ(p.User(), c.User) << c.Url;
    EXPECT_EQ(p.Password(), c.Password) << c.Url;
    EXPECT_EQ(p.Host(), c.Host) << c.Url;
    EXPECT_EQ(p.Port(), c.Port) << c.Url;
    EXPECT_EQ(p.Path(), c.Path) << c.Url;
    EXPECT_EQ(p.Query(), c.Query) << c.Url;
    EXPECT_EQ(p.Fragment(), c.Fragment) << c.Url;
    EXPECT_EQ(p.GetUri(), c.Uri) << c.Url;
  }
}

TEST(UrlParser, DefaultPorts) {
  const std::pair<std::string, int> cases[] = {{"ftp", 21},    {"gopher", 70}, {"http", 80}, {"https", 443},
                                               {"mailto", 25}, {"HTTP", 0},    {"ftps", 0},  {"", 0}};
  for (const auto& [scheme, port] : cases) EXPECT_EQ(TqvUrlParser::DefaultPort(scheme), port) << scheme;
}

TEST(UrlParser, UriBuiltFromSetParts) {
  TqvUrlParser p;
  p.SetPath("dir/file");
  p.SetQuery("a=1");
  p.SetFragment("sec");
  EXPECT_EQ(p.GetUri(), "/dir/file?a=1#sec");
}

TEST(UrlParser, CharSetEncodesTheUriAndSurvivesParseAndAssign) {
  TqvUrlParser utf8("utf-8");
  utf8.Parse("http://h/caf\xc3\xa9?\xff#\xc3\xa9");
  EXPECT_EQ(utf8.CharSet(), "utf-8");
  EXPECT_EQ(utf8.GetUri(), "/caf%C3%A9?%EF%BF%BD#%C3%A9");  // an invalid byte becomes U+FFFD

  TqvUrlParser raw;
  raw.Assign(utf8);
  // Assign copies the parts but not the character set. Without one the bytes are escaped as they
  // are, so the 0xFF of the query gives %FF here and not %EF%BF%BD.
  EXPECT_EQ(raw.CharSet(), "");
  EXPECT_EQ(raw.Host(), "h");
  EXPECT_EQ(raw.Port(), 80);
  EXPECT_EQ(raw.Fragment(), "#\xc3\xa9");
  EXPECT_EQ(raw.GetUri(), "/caf%C3%A9?%FF#%C3%A9");

  utf8.Clear();
  EXPECT_EQ(utf8.Host(), "");
  EXPECT_EQ(utf8.Port(), 0);
  EXPECT_EQ(utf8.CharSet(), "utf-8");
}

TEST(UrlEncoder, Encode) {
  // A '%' stays when two hex digits follow it, so "%41" is kept as an existing escape. Otherwise
  // it becomes %25, as in "%4g" to "%254g".
  const std::pair<std::string, std::string> cases[] = {
      {"a b", "a%20b"},
      {"%41", "%41"},
      {"%zz", "%25zz"},
      {"100%", "100%25"},
      {"%4", "%254"},
      {"%4g", "%254g"},
      {" <>\"#%{}|\\^~[]`", "%20%3C%3E%22%23%25%7B%7D%7C%5C%5E%7E%5B%5D%60"},
      {"/a/b?c=d&e=f;g+h:@!$'()*,", "/a/b?c=d&e=f;g+h:@!$'()*,"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"\x01\x1f\x7f", "%01%1F%7F"},
      {"", ""},
  };
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(TqvUrlEncoder::UrlEncode(plain, ""), encoded) << plain;
}

TEST(UrlEncoder, TextWithoutBytesInTheCharSetIsStillEncoded) {
  // UTF-8 conversion stops at the NUL; the fallback must not let the CR LF
  // through into a request line.
  const std::string text("\0a b\r\nc\xff ", 10);
  // The leading NUL and the trailing space and NUL are absent from the result, while the space and
  // the CR LF between the letters are escaped. 0xFF comes out as %FF, so the bytes were escaped
  // without conversion.
  EXPECT_EQ(TqvUrlEncoder::UrlEncode(text, "utf-8"), "a%20b%0D%0Ac%FF");
  TqvUrlParser p("utf-8");
  p.Parse("http://h/x#" + text);
  EXPECT_EQ(p.GetUri(), "/x#a%20b%0D%0Ac%FF");
}

TEST(PercentEncoder, EncodesOnlyWithUnsafeChars) {
  TqvPercentEncoder e;
  EXPECT_FALSE(e.KeepEscapes());
  const std::string any = "a b\x01\xff%41";
  EXPECT_EQ(e.Encode(any, ""), any);  // nothing is unsafe, not even control bytes

  // With a set in place 0x01 and 0xFF are escaped too, although the set does not name them. The
  // space passes because it is not in the set.
  e.SetUnsafeChars("%");
  EXPECT_EQ(e.Encode(any, ""), "a b%01%FF%2541");
  e.SetKeepEscapes(true);
  EXPECT_EQ(e.Encode(any, ""), "a b%01%FF%41");
  // A changed set replaces the one made on first use.
  e.SetUnsafeChars(" ");
  EXPECT_EQ(e.Encode(any, ""), "a%20b%01%FF%41");
  e.SetUnsafeChars("");
  EXPECT_EQ(e.Encode(any, ""), any);
}

TEST(PercentEncoder, Decode) {
  const std::pair<std::string, std::string> cases[] = {
      {"%41%4", "A"},        // an escape cut off by the end gives nothing
      {"%G1", "%G1"},
      {"%4G1", "%4G1"},      // the digit before the foreign character stays
      {"%%41", "%%41"},
      {"a%20b", "a b"},
      {"%c3%A9", "\xc3\xa9"},
      {"%", ""},
      {std::string("ab\0cd", 5), "ab"},
      {"", ""},
  };
  TqvPercentEncoder e;
  for (const auto& [encoded, plain] : cases) EXPECT_EQ(e.Decode(encoded, ""), plain) << encoded;
  // DecodeToBytes keeps a zero byte, where the text from Decode ends at the first NUL.
  EXPECT_EQ(e.DecodeToBytes("%00%FF"), (TqvByteArray{0, 0xff}));
}

TEST(PercentEncoder, DescendantHooksAndRoundTrip) {
  TqvPlusEncoder e;
  // The unsafe test applies to the byte before EncodeChar changes it: the space becomes '+' and is
  // not escaped again, while the real '+' becomes %2B.
  EXPECT_EQ(e.Encode("a b+c&d=e%", ""), "a+b%2Bc%26d%3De%25");
  EXPECT_EQ(e.Decode("a+b%2Bc%26d%3De%25", ""), "a b+c&d=e%");

  TqvUrlEncoder url;
  std::string all;
  // NUL is left out, because it would end the decoded text.
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  url.SetKeepEscapes(false);  // else "%" followed by hex digits in the text would stay
  EXPECT_EQ(url.Decode(url.Encode(all, ""), ""), all);
}
