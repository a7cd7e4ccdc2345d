// Header objects: reading and writing their fields, ExtraFields, and the
// change notification rules.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "http/qvHttpHeader.h"
#include "tests/http/httpTestSupport.h"

namespace qv {
namespace {

using qvtest::Lines;
using qvtest::MakeList;

// Works on a new list at each call, so two Build results can be compared without one affecting the
// other. AStart stays in the returned lines, so an expected list has to include it. Left out, the
// result holds just what the header itself writes.
Lines Build(TqvHttpEntityHeader& AHeader, const Lines& AStart = {}) {
  TqvStringList lines = MakeList(AStart);
  AHeader.BuildLines(lines);
  return lines.ToVector();
}

// Field names match without regard to case, and a repeated challenge adds an entry instead of
// replacing the earlier one. Parse stops at the empty line: had it read on, "ignored: body" would
// be an unknown field and the ExtraFields check would fail.
TEST(HttpHeaderTest, ProxyChallengesAreCollectedInOrder) {
  TqvStringList lines = MakeList({"HTTP/1.1 407 Proxy Authentication Required", "Proxy-Authenticate: NTLM",
                                  "proxy-authenticate:  Basic realm=\"squid proxy\" ", "", "ignored: body"});
  TqvHttpResponseHeader header;
  header.Parse(lines);
  // The two spaces before Basic and the one after the closing quote are gone, while the space
  // inside the quoted realm stays.
  EXPECT_EQ(header.ProxyAuthenticate().ToVector(), Lines({"NTLM", "Basic realm=\"squid proxy\""}));
  EXPECT_TRUE(header.Authenticate().Empty());
  EXPECT_TRUE(header.ExtraFields().Empty());
}

TEST(HttpHeaderTest, ParseReadsEveryResponseField) {
  // The last known field is folded: the line "\tchunked" starts with a tab, so it continues the
  // empty Transfer-Encoding value above it and is no field of its own.
  TqvStringList lines = MakeList({
      "HTTP/1.0 200 OK",
      "Accept-Ranges: bytes",
      "Age: 5",
      "Allow: GET",
      "WWW-Authenticate: Basic realm=a",
      "www-authenticate: Digest realm=b",
      "Content-Range: bytes 0-1/2",
      "Content-Disposition: attachment",
      "ETag: \"e\"",
      "Location: http://h/",
      "Retry-After: 120",
      "Server: squid",
      "Cache-Control: no-cache",
      "Connection: close",
      "Content-Encoding: gzip",
      "Content-Language: en",
      "Content-Length: 42",
      "Content-Type: multipart/mixed; boundary=\"b1\"; charset=utf-8",
      "Content-Version: 1",
      "Date: Mon, 1 Jan 2024",
      "Expires: 0",
      "Last-Modified: yesterday",
      "Proxy-Connection: keep-alive",
      "Transfer-Encoding:",
      "\tchunked",
      "X-Cache: MISS from proxy",
      "x-lower :  kept as written  ",
  });
  TqvHttpResponseHeader h;
  h.Parse(lines);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {h.AcceptRanges(), "bytes"}, {h.Age(), "5"},
      {h.Allow(), "GET"},          {h.ContentRange(), "bytes 0-1/2"},
      {h.ContentDisposition(), "attachment"},
      {h.ETag(), "\"e\""},         {h.Location(), "http://h/"},
      {h.RetryAfter(), "120"},     {h.Server(), "squid"},
      {h.CacheControl(), "no-cache"},
      {h.Connection(), "close"},   {h.ContentEncoding(), "gzip"},
      {h.ContentLanguage(), "en"}, {h.ContentLength(), "42"},
      {h.ContentType(), "multipart/mixed"},
      {h.Boundary(), "b1"},        {h.CharSet(), "utf-8"},
      {h.ContentVersion(), "1"},   {h.Date(), "Mon, 1 Jan 2024"},
      {h.Expires(), "0"},          {h.LastModified(), "yesterday"},
      {h.ProxyConnection(), "keep-alive"},
      {h.TransferEncoding(), "chunked"},
  };
  // The streamed index names the failing pair, counted from 0: 8 is Server and 16 is CharSet.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i].first, expected[i].second) << i;
  EXPECT_EQ(h.Authenticate().ToVector(), Lines({"Basic realm=a", "Digest realm=b"}));
  // An unknown field is split at its first colon, its value trimmed, and both parts joined again
  // with ": ". The name "x-lower " keeps its trailing space, which gives "x-lower : kept as
  // written".
  EXPECT_EQ(h.ExtraFields().ToVector(), Lines({"X-Cache: MISS from proxy", "x-lower : kept as written"}));
}

TEST(HttpHeaderTest, ParseReadsRequestFieldsAndStartsAfresh) {
  TqvHttpRequestHeader h;
  // Both values are set before Parse so that leftovers would show: the user agent has to become
  // "ua", and "Stale: 1" may not survive in ExtraFields.
  h.SetUserAgent("stale");
  h.ExtraFields().Add("Stale: 1");
  TqvStringList lines = MakeList({"CONNECT 192.0.2.10:21 HTTP/1.0", "Accept: text/*", "Accept-Charset: utf-8",
                                  "Accept-Encoding: gzip", "Accept-Language: de", "Authorization: Basic a",
                                  "Host: 192.0.2.10:21", "Proxy-Authorization: Basic b", "Range: bytes=1-",
                                  "Referer: r", "User-Agent: ua", ""});
  h.Parse(lines);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {h.Accept(), "text/*"},      {h.AcceptCharSet(), "utf-8"},
      {h.AcceptEncoding(), "gzip"}, {h.AcceptLanguage(), "de"},
      {h.Authorization(), "Basic a"}, {h.Host(), "192.0.2.10:21"},
      {h.ProxyAuthorization(), "Basic b"}, {h.Range(), "bytes=1-"},
      {h.Referer(), "r"},          {h.UserAgent(), "ua"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i].first, expected[i].second) << i;
  // A request line with a colon counts as a field and lands here.
  EXPECT_EQ(h.ExtraFields().ToVector(), Lines({"CONNECT 192.0.2.10: 21 HTTP/1.0"}));

  // Absent fields read as empty (Accept too: Clear's default is replaced).
  TqvStringList empty;
  h.Parse(empty);
  EXPECT_EQ(h.Accept(), "");
  EXPECT_EQ(h.Host(), "");
  EXPECT_TRUE(h.ExtraFields().Empty());
}

TEST(HttpHeaderTest, RequestWritesItsFieldsInOrder) {
  {
    TqvHttpRequestHeader fresh;
    EXPECT_EQ(Build(fresh), Lines({"Accept: */*"}));
    // A field with an empty value is not written, so setting Accept to "" is how a caller
    // suppresses the default line.
    fresh.SetAccept("");
    EXPECT_EQ(Build(fresh), Lines());
  }
  TqvHttpRequestHeader h;
  // The setters run in another order than the expected lines, which shows that the output order
  // comes from BuildLines and not from the order of the calls.
  h.SetProxyAuthorization("Basic b");
  h.SetAuthorization("Basic a");
  h.SetUserAgent("ua");
  h.SetHost("h:21");
  h.SetReferer("r");
  h.SetRange("bytes=1-");
  h.SetAcceptLanguage("de");
  h.SetAcceptEncoding("gzip");
  h.SetAcceptCharSet("utf-8");
  h.SetProxyConnection("Keep-Alive");
  // "0" is text, not an empty value, so Content-Length is written.
  h.SetContentLength("0");
  h.ExtraFields().Add("X-A: 1");
  // The empty entry has to be dropped on output. Written as it is, it would end the header block
  // and push "X-B: 2" into the body.
  h.ExtraFields().Add("");
  h.ExtraFields().Add("X-B: 2");
  EXPECT_EQ(Build(h), Lines({"Accept: */*", "Accept-Charset: utf-8", "Accept-Encoding: gzip", "Accept-Language: de",
                             "Range: bytes=1-", "Referer: r", "Host: h:21", "User-Agent: ua", "Authorization: Basic a",
                             "Proxy-Authorization: Basic b", "Content-Length: 0", "Proxy-Connection: Keep-Alive",
                             "X-A: 1", "X-B: 2"}));
}

TEST(HttpHeaderTest, ResponseWritesItsFieldsInOrder) {
  TqvHttpResponseHeader h;
  h.SetServer("s");
  h.SetRetryAfter("1");
  // A list property is written as one line per entry, in the order of adding, instead of one
  // joined value.
  h.ProxyAuthenticate().Add("NTLM");
  h.ProxyAuthenticate().Add("Basic realm=x");
  h.Authenticate().Add("Basic realm=y");
  h.SetLocation("l");
  h.SetETag("e");
  h.SetContentDisposition("cd");
  h.SetContentRange("cr");
  h.SetAge("2");
  h.SetAcceptRanges("bytes");
  h.SetAllow("GET");
  h.SetConnection("close");
  h.SetCacheControl("no-cache");
  h.SetTransferEncoding("chunked");
  h.SetLastModified("lm");
  h.SetExpires("ex");
  h.SetDate("d");
  // Character set and boundary have no line of their own. They are appended to the Content-Type
  // value, boundary first, whatever the order in which the three are set.
  h.SetCharSet("utf-8");
  h.SetBoundary("b1");
  h.SetContentType("text/html");
  h.SetContentVersion("1");
  h.SetContentLanguage("en");
  h.SetContentEncoding("gzip");
  EXPECT_EQ(Build(h), Lines({"Allow: GET", "Accept-Ranges: bytes", "Age: 2", "Content-Range: cr",
                             "Content-Disposition: cd", "ETag: e", "Location: l", "Retry-After: 1", "Server: s",
                             "WWW-Authenticate: Basic realm=y", "Proxy-Authenticate: NTLM",
                             "Proxy-Authenticate: Basic realm=x", "Content-Encoding: gzip", "Content-Language: en",
                             "Content-Version: 1", "Content-Type: text/html; boundary=b1; charset=utf-8", "Date: d",
                             "Expires: ex", "Last-Modified: lm", "Transfer-Encoding: chunked",
                             "Cache-Control: no-cache", "Connection: close"}));

  // What it writes it reads back.
  TqvStringList lines;
  // Comparing the built lines instead of single properties covers the joined Content-Type too:
  // Parse has to take it apart again for the second Build to give the same text.
  h.BuildLines(lines);
  TqvHttpResponseHeader again;
  again.Parse(lines);
  EXPECT_EQ(Build(again), Build(h));
}

TEST(HttpHeaderTest, ContentTypeParametersNeedAContentType) {
  TqvHttpEntityHeader h;
  h.SetBoundary("b1");
  h.SetCharSet("utf-8");
  // Both parameters are stored but have no line to go to. Setting the type afterwards brings the
  // character set back, so the values were kept and not discarded.
  EXPECT_EQ(Build(h), Lines());
  h.SetContentType("text/plain");
  h.SetBoundary("");
  EXPECT_EQ(Build(h), Lines({"Content-Type: text/plain; charset=utf-8"}));
}

TEST(HttpHeaderTest, BuildLinesAppendsToTheHeaderBlock) {
  TqvHttpEntityHeader h;
  h.SetConnection("close");
  // New fields go in before the first empty line of the given list, so what follows it stays body.
  // With no empty line, as in the other tests, they end up at the end.
  EXPECT_EQ(Build(h, {"CONNECT h:21 HTTP/1.0", "Host: h:21", "", "after"}),
            Lines({"CONNECT h:21 HTTP/1.0", "Host: h:21", "Connection: close", "", "after"}));
}

struct ChangeCase {
  const char* name;
  // Runs on a new header with no fields set. The number of OnChanged calls it causes must equal
  // events, counted when the action returns.
  std::function<void(TqvHttpResponseHeader&)> action;
  int events;
};

TEST(HttpHeaderTest, ChangeNotificationRules) {
  const std::vector<ChangeCase> cases = {
      {"a new value", [](TqvHttpResponseHeader& h) { h.SetServer("x"); }, 1},
      {"the same value", [](TqvHttpResponseHeader& h) { h.SetServer(""); }, 0},
      {"an inherited property", [](TqvHttpResponseHeader& h) { h.SetCharSet("x"); }, 1},
      {"ExtraFields content", [](TqvHttpResponseHeader& h) { h.ExtraFields().Add("X: 1"); }, 1},
      {"setting ExtraFields", [](TqvHttpResponseHeader& h) { h.SetExtraFields(MakeList({"X: 1", "Y: 2"})); }, 1},
      {"ProxyAuthenticate content", [](TqvHttpResponseHeader& h) { h.ProxyAuthenticate().Add("NTLM"); }, 1},
      {"setting Authenticate", [](TqvHttpResponseHeader& h) { h.SetAuthenticate(MakeList({"Basic"})); }, 1},
      {"changes inside an update wait for its end",
       [](TqvHttpResponseHeader& h) {
         // This update is left open on purpose: the count is compared while the changes are still
         // held back, so it has to be 0.
         h.BeginUpdate();
         h.SetServer("a");
         h.SetAge("1");
         h.ExtraFields().Add("X: 1");
         EXPECT_EQ(h.UpdateCount(), 1);
       },
       0},
      {"nested updates raise once, at the outermost end",
       [](TqvHttpResponseHeader& h) {
         h.BeginUpdate();
         h.BeginUpdate();
         h.SetServer("a");
         h.EndUpdate();
         h.EndUpdate();
       },
       1},
      {"the outermost end raises without a change",
       [](TqvHttpResponseHeader& h) {
         // EndUpdate does not track whether something changed; closing the outermost level is
         // enough to raise the event.
         h.BeginUpdate();
         h.EndUpdate();
       },
       1},
      {"an end without a begin does nothing",
       [](TqvHttpResponseHeader& h) {
         // The count stays at 0 instead of going negative, where a later BeginUpdate would no
         // longer hold events back.
         h.EndUpdate();
         EXPECT_EQ(h.UpdateCount(), 0);
       },
       0},
      {"Clear raises once", [](TqvHttpResponseHeader& h) { h.Clear(); }, 1},
      {"Parse raises once",
       [](TqvHttpResponseHeader& h) {
         TqvStringList lines = MakeList({"Server: s", "Age: 1", "X: y"});
         h.Parse(lines);
       },
       1},
      {"Assign raises once",
       [](TqvHttpResponseHeader& h) {
         // Filling this second header raises nothing that is counted, because the counting handler
         // is attached to the first one.
         TqvHttpResponseHeader other;
         other.SetServer("s");
         other.SetDate("d");
         h.Assign(other);
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TqvHttpResponseHeader header;
    int events = 0;
    // The sender has to be the header itself, also when the change came through one of its lists,
    // such as ExtraFields or ProxyAuthenticate.
    header.OnChanged = [&](void* ASender) {
      EXPECT_EQ(ASender, &header);
      ++events;
    };
    c.action(header);
    EXPECT_EQ(events, c.events);
  }
}

TEST(HttpHeaderTest, AssignCopiesWhatBothSidesKnow) {
  TqvHttpResponseHeader response;
  response.SetServer("s");
  response.SetContentType("text/html");
  response.SetBoundary("b");
  response.ProxyAuthenticate().Add("NTLM");
  response.ExtraFields().Add("X: 1");

  TqvHttpResponseHeader copy;
  copy.Assign(response);
  EXPECT_EQ(Build(copy), Build(response));
  EXPECT_EQ(copy.Boundary(), "b");

  // Across the two kinds only the entity part travels.
  TqvHttpRequestHeader request;
  request.SetAccept("");
  request.SetHost("h");
  request.Assign(response);
  EXPECT_EQ(request.ContentType(), "text/html");
  EXPECT_EQ(request.ExtraFields().ToVector(), Lines({"X: 1"}));
  EXPECT_EQ(request.Host(), "h");
  EXPECT_EQ(request.Accept(), "");

  TqvHttpRequestHeader other;
  other.Assign(request);
  EXPECT_EQ(Build(other), Build(request));
}

TEST(HttpHeaderTest, RefusedAssignLeavesNotificationsWorking) {
  TqvHttpEntityHeader header;
  TqvPersistent unrelated;
  int events = 0;
  header.OnChanged = [&](void*) { ++events; };
  EXPECT_THROW(header.Assign(unrelated), EConvertError);
  // A count left above 0 by the exception would hold back every later event, so the refused call
  // must leave it balanced.
  EXPECT_EQ(header.UpdateCount(), 0);
  // The refused call may itself have raised an event; counting restarts so that just SetDate is
  // measured.
  events = 0;
  header.SetDate("d");
  EXPECT_EQ(events, 1);

  TqvHttpRequestHeader request;
  EXPECT_THROW(request.Assign(unrelated), EConvertError);
  EXPECT_EQ(request.UpdateCount(), 0);
}

TEST(HttpHeaderTest, ClearRestoresDefaults) {
  TqvHttpRequestHeader request;
  request.SetAccept("text/*");
  request.SetHost("h");
  request.ExtraFields().Add("X: 1");
  request.Clear();
  // Clear brings back the default Accept, unlike Parse, which leaves an absent field empty.
  EXPECT_EQ(Build(request), Lines({"Accept: */*"}));

  TqvHttpResponseHeader response;
  response.Authenticate().Add("Basic");
  response.ProxyAuthenticate().Add("NTLM");
  response.SetServer("s");
  response.Clear();
  EXPECT_EQ(Build(response), Lines());
  // Clear does not touch the known fields. The number agrees with the 22 different known names in
  // ParseReadsEveryResponseField plus Proxy-Authenticate.
  EXPECT_EQ(response.KnownFields().Count(), 23);
}

}  // namespace
}  // namespace qv
