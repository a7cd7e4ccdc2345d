// The field index over header lines: names, values with folded lines,
// parameters, and edits that keep the block consistent.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "http/qvHeaderFieldList.h"
#include "tests/http/httpTestSupport.h"

namespace qv {
namespace {

using qvtest::Lines;
using qvtest::MakeList;

// One block of header lines and the index expected from it. start is the line where parsing
// begins; endIndex is the line that ends the block, which is the empty line or, without one, the
// number of lines.
struct IndexCase {
  const char* name;
  Lines lines;
  int start;
  std::vector<std::pair<std::string, int>> fields;  // lower-cased name, first line
  int endIndex;
};

TEST(HeaderFieldListTest, IndexesFieldsOfTheBlock) {
  const std::vector<IndexCase> cases = {
      {"plain fields end at the empty line",
       {"Host: a", "X-Big: 1", "", "Body: not a field"},
       0,
       {{"host", 0}, {"x-big", 1}},
       2},
      {"no empty line: the block runs to the end", {"A: 1", "B: 2"}, 0, {{"a", 0}, {"b", 1}}, 2},
      {"continuation lines and lines without colon are skipped",
       {"A: 1", "\tmore: text", " and: more", "garbage", "B:2"},
       0,
       {{"a", 0}, {"b", 4}},
       5},
      {"status line without colon is not a field", {"HTTP/1.1 200 OK", "Server: x"}, 0, {{"server", 1}}, 2},
      {"request line with host:port is indexed by the text before its colon",
       {"CONNECT 192.0.2.10:21 HTTP/1.0", "Host: h"},
       0,
       {{"connect 192.0.2.10", 0}, {"host", 1}},
       2},
      {"name is lower-cased but not trimmed", {"Content-TYPE : x"}, 0, {{"content-type ", 0}}, 1},
      {"start index skips earlier lines", {"A: 1", "", "B: 2", "C: 3", ""}, 2, {{"b", 2}, {"c", 3}}, 4},
      {"empty block", {"", "A: 1"}, 0, {}, 0},
      {"start beyond the end", {"A: 1"}, 5, {}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TqvStringList lines = MakeList(c.lines);
    TqvHeaderFieldList fields;
    EXPECT_EQ(fields.Parse(c.start, &lines), c.endIndex);
    EXPECT_EQ(fields.EndIndex(), c.endIndex);
    EXPECT_EQ(fields.StartIndex(), c.start);
    // Stops the test on a wrong count, since the loop below uses the same index into c.fields and
    // could run past its end.
    ASSERT_EQ(fields.Names().Count(), static_cast<int>(c.fields.size()));
    for (int i = 0; i < fields.Names().Count(); ++i) {
      EXPECT_EQ(fields.Names()[i], c.fields[static_cast<std::size_t>(i)].first);
      EXPECT_EQ(fields.LineOf(i), c.fields[static_cast<std::size_t>(i)].second);
    }
  }
}

// raw is the joined value as GetFieldValueAt() gives it, trimmed the same text without outer
// blanks. lastLine is the field's last continuation line, and fieldName keeps the case of the
// header line although lookups ignore case.
struct ValueCase {
  const char* name;
  Lines lines;
  std::string field;
  std::string raw;
  std::string trimmed;
  int lastLine;
  std::string fieldName;
};

TEST(HeaderFieldListTest, ReadsValuesJoiningContinuationLines) {
  // One blank directly after the colon is removed, so two spaces before "two" leave " two" as the
  // raw value. Of a continuation line only a leading tab is dropped: "one" and a tabbed "two" join
  // to "onetwo", whereas lines that begin with spaces give "one two  three".
  const std::vector<ValueCase> cases = {
      {"one space after the colon goes", {"Server:  two"}, "server", " two", "two", 0, "Server"},
      {"a tab after the colon goes", {"Server:\tx "}, "SERVER", "x ", "x", 0, "Server"},
      {"nothing after the colon", {"X-Empty:"}, "x-empty", "", "", 0, "X-Empty"},
      {"tab continuation loses its tab", {"A: one", "\ttwo", "B: b"}, "a", "onetwo", "onetwo", 1, "A"},
      {"space continuation keeps its space", {"A: one", " two", "  three"}, "a", "one two  three", "one two  three", 2,
       "A"},
      {"continuation stops at the empty line", {"A: one", "", "\tbody"}, "a", "one", "one", 0, "A"},
      {"a later field of the same name is not joined", {"A: 1", "A: 2"}, "a", "1", "1", 0, "A"},
      {"absent field", {"A: 1"}, "b", "", "", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TqvStringList lines = MakeList(c.lines);
    TqvHeaderFieldList fields;
    fields.Parse(0, &lines);
    // For the absent field this index refers to nothing, and the calls below must take it and
    // answer with empty texts and line -1.
    const int index = fields.IndexOfField(c.field);
    EXPECT_EQ(fields.GetFieldValueAt(index), c.raw);
    EXPECT_EQ(fields.GetFieldValueTrimmed(index), c.trimmed);
    EXPECT_EQ(fields.GetFieldValue(c.field), c.trimmed);
    EXPECT_EQ(fields.LastLineOf(index), c.lastLine);
    EXPECT_EQ(fields.GetFieldName(index), c.fieldName);
  }
}

TEST(HeaderFieldListTest, InvalidAndStaleIndexesGiveEmptyResults) {
  TqvStringList lines = MakeList({"A: 1", "\tcontinued", "B: 2"});
  TqvHeaderFieldList fields;
  fields.Parse(0, &lines);
  // The block has two fields, so 0 and 1 are valid and 2 is the first index past the end.
  for (int index : {-1, 2, 1000}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(fields.LineOf(index), -1);
    EXPECT_EQ(fields.LastLineOf(index), -1);
    EXPECT_EQ(fields.GetFieldValueAt(index), "");
    EXPECT_EQ(fields.GetFieldName(index), "");
    // Edits through an invalid index must do nothing; the line count of 3 after the loop shows
    // that neither call touched the list.
    fields.DeleteFieldAt(index);
    fields.AddParamAt(index, "p", "v");
  }
  EXPECT_EQ(lines.Count(), 3);

  // Someone else shortens the list: the index still points at line 2.
  lines.Delete(2);
  // Only "A: 1" is left now, while the index still records a continuation line for A and a line
  // for B.
  lines.Delete(1);
  EXPECT_EQ(fields.GetFieldValueAt(1), "");
  EXPECT_EQ(fields.GetFieldName(1), "");
  EXPECT_EQ(fields.LastLineOf(0), 0);
  fields.AddParamAt(1, "p", "v");
  fields.DeleteFieldAt(1);
  EXPECT_EQ(lines.ToVector(), Lines({"A: 1"}));
}

TEST(HeaderFieldListTest, WithoutLinesNothingHappens) {
  // Parse() has not been called, so no list is attached; edits and lookups have to return quietly
  // instead of using a null pointer.
  TqvHeaderFieldList fields;
  EXPECT_EQ(fields.Lines(), nullptr);
  EXPECT_EQ(fields.ItemDelimiter(), ';');
  fields.AddField("A", "1");
  fields.AddEmptyField("B");
  fields.RemoveField("A");
  EXPECT_EQ(fields.InsertLine(0, "C: 3"), 0);
  EXPECT_EQ(fields.GetFieldValue("A"), "");
  EXPECT_EQ(fields.Parse(0, nullptr), 0);
}

struct ParamCase {
  const char* name;
  std::string source;
  std::string param;
  std::string value;  // GetParam
};

TEST(HeaderFieldListTest, GetParamFindsAndUnquotesParameters) {
  // Both ';' and ',' separate parameters, except inside quotes. The name is searched as text and
  // also matches the tail of a longer one, so "nonce" finds cnonce="x" first and gives x. A match
  // counts only when an equals sign follows, possibly after spaces: "x; q; q=1" gives 1. A closed
  // pair of quotes is removed, but with an unterminated quote the value keeps the quote character
  // and runs to the end of the source.
  const std::vector<ParamCase> cases = {
      {"quoted charset", R"(text/html; charset="utf-8")", "charset", "utf-8"},
      {"empty name gives the leading value", R"(text/html; charset="utf-8")", "", "text/html"},
      {"leading value before a comma", "Basic, realm=x", "", "Basic"},
      {"leading value of a plain field", "  close  ", "", "close"},
      {"digest nonce after a comma", R"(Digest realm="a", nonce="b")", "nonce", "b"},
      {"name inside a longer name is found there first", R"(Digest cnonce="x", nonce="y")", "nonce", "x"},
      {"delimiters inside quotes belong to the value", R"(Digest realm="a;b, c", nonce=n)", "realm", "a;b, c"},
      {"single quotes", "Basic realm='x y'", "realm", "x y"},
      {"the other quote character inside quotes", R"(a="it's")", "a", "it's"},
      {"spaces before the equals sign", "a; b  = 5; c=6", "b", "5"},
      {"name compared ignoring case", "text/plain; CharSet=ISO-8859-1", "charset", "ISO-8859-1"},
      {"name after a partial match of itself", "x; nnonce=z", "nonce", "z"},
      {"name without equals sign is not a parameter", "x; q; q=1", "q", "1"},
      {"absent name", "text/html", "charset", ""},
      {"name without value anywhere", "x; q", "q", ""},
      {"unterminated quote keeps the rest", R"(a="abc; d=1)", "a", R"("abc; d=1)"},
      {"empty quoted value", R"(a=""; b=1)", "a", ""},
      {"lone quote", R"(a=")", "a", ""},
      {"empty source", "", "", ""},
      {"empty source with a name", "", "a", ""},
  };
  // GetParam() works on the text passed in, so one object without lines serves all rows.
  TqvHeaderFieldList fields;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fields.GetParam(c.source, c.param), c.value);
  }
}

struct FindCase {
  std::string source;
  std::string param;
  std::string value;
  int position;
  int length;
};

TEST(HeaderFieldListTest, FindParamReportsPositionAndLength) {
  // Positions count from 1, and 0 means not found. In "text/html; charset=utf-8" the name starts
  // at character 12, and "charset=utf-8" is 7 + 1 + 5 = 13 long, so the length covers name, equals
  // sign and value. Unlike GetParam(), FindParam() returns the value as it stands: quotes stay,
  // and "a = 1" gives " 1" with its space.
  const std::vector<FindCase> cases = {
      {"text/html; charset=utf-8; x=1", "charset", "utf-8", 12, 13},
      {"text/html; charset=utf-8", "charset", "utf-8", 12, 13},
      {R"(a="b;c", d=1)", "a", R"("b;c")", 1, 7},
      {"a = 1", "a", " 1", 1, 5},
      {"text/html; x=1", "", "text/html", 1, 9},
      {"text/html", "", "text/html", 1, 9},
      {"text/html", "x", "", 0, 0},
  };
  TqvHeaderFieldList fields;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " / " + c.param);
    // A value that no row expects, so an output that FindParam() fails to set shows up, also when
    // the parameter is absent.
    int position = -7;
    int length = -7;
    EXPECT_EQ(fields.FindParam(c.source, c.param, position, length), c.value);
    EXPECT_EQ(position, c.position);
    EXPECT_EQ(length, c.length);
  }
}

// before is parsed, edit runs on the resulting index, and after is the complete list expected,
// including lines behind the block that an edit must leave alone.
struct EditCase {
  const char* name;
  Lines before;
  std::function<void(TqvHeaderFieldList&)> edit;
  Lines after;
};

TEST(HeaderFieldListTest, EditsKeepTheBlockAndItsIndex) {
  // In the InsertLine rows the result is the end of the block after the call, not the place of
  // insertion: index -5 is clamped to 0, yet 2 is returned because the block then has two lines.
  // Index 99 is clamped to the empty line, so the new line stays in front of the body. AddParam
  // drops an empty or blank value, while AddQuotedParam writes it as two quotes.
  const std::vector<EditCase> cases = {
      {"AddField goes to the end of the block, before the empty line",
       {"A: 1", "\tmore", "", "body"},
       [](TqvHeaderFieldList& f) { f.AddField("B", "2"); },
       {"A: 1", "\tmore", "B: 2", "", "body"}},
      {"AddField with an empty value adds nothing", {"A: 1"}, [](TqvHeaderFieldList& f) { f.AddField("B", ""); },
       {"A: 1"}},
      {"AddEmptyField writes the name and a colon", {"A: 1"}, [](TqvHeaderFieldList& f) { f.AddEmptyField("B"); },
       {"A: 1", "B:"}},
      {"AddFieldIfAbsent adds a missing field", {"A: 1"},
       [](TqvHeaderFieldList& f) { f.AddFieldIfAbsent("B", "2"); }, {"A: 1", "B: 2"}},
      {"AddFieldIfAbsent keeps an existing one (any case)", {"User-Agent: x"},
       [](TqvHeaderFieldList& f) { f.AddFieldIfAbsent("user-agent", "y"); }, {"User-Agent: x"}},
      {"RemoveField removes the first of two with its continuation lines",
       {"A: 1", "\tmore", " more", "B: 2", "A: 3", ""},
       [](TqvHeaderFieldList& f) { f.RemoveField("a"); },
       {"B: 2", "A: 3", ""}},
      {"RemoveField of an absent field", {"A: 1"}, [](TqvHeaderFieldList& f) { f.RemoveField("B"); }, {"A: 1"}},
      {"remove then add moves the field to the end",
       {"Host: old", "X: 1"},
       [](TqvHeaderFieldList& f) {
         f.RemoveField("Host");
         f.AddField("Host", "new");
       },
       {"X: 1", "Host: new"}},
      {"InsertLine with an empty line adds nothing", {"A: 1"},
       [](TqvHeaderFieldList& f) { EXPECT_EQ(f.InsertLine(0, ""), 1); }, {"A: 1"}},
      {"InsertLine clamps an index past the block", {"A: 1", "", "body"},
       [](TqvHeaderFieldList& f) { EXPECT_EQ(f.InsertLine(99, "B: 2"), 2); }, {"A: 1", "B: 2", "", "body"}},
      {"InsertLine clamps a negative index", {"A: 1"},
       [](TqvHeaderFieldList& f) { EXPECT_EQ(f.InsertLine(-5, "B: 2"), 2); }, {"B: 2", "A: 1"}},
      {"AddParam joins with the delimiter", {"Content-Type: text/html"},
       [](TqvHeaderFieldList& f) { f.AddParam("Content-Type", "boundary", "b1"); },
       {"Content-Type: text/html; boundary=b1"}},
      {"AddParam after a colon needs no delimiter, later ones do",
       {"Authorization:"},
       [](TqvHeaderFieldList& f) {
         // The delimiter belongs to the object and is ';' until set. The first parameter follows
         // the colon after a single space; the second is joined with a comma, and its value " r "
         // is trimmed to r.
         f.SetItemDelimiter(',');
         f.AddParam("Authorization", "username", "\"u\"");
         f.AddParam("Authorization", "realm", " r ");
       },
       {"Authorization: username=\"u\", realm=r"}},
      {"AddParam goes to the last continuation line",
       {"A: x", "\ty", "B: 1"},
       [](TqvHeaderFieldList& f) { f.AddParam("A", "p", "1"); },
       {"A: x", "\ty; p=1", "B: 1"}},
      {"a line that ends with the delimiter gets no second one", {"A: x;"},
       [](TqvHeaderFieldList& f) { f.AddParam("A", "p", "1"); }, {"A: x; p=1"}},
      {"a name that ends with = keeps one", {"A: x"}, [](TqvHeaderFieldList& f) { f.AddParam("A", "p=", "1"); },
       {"A: x; p=1"}},
      {"AddParam drops an empty value", {"A: x"}, [](TqvHeaderFieldList& f) { f.AddParam("A", "p", "  "); },
       {"A: x"}},
      {"AddParam to an absent field", {"A: x"}, [](TqvHeaderFieldList& f) { f.AddParam("B", "p", "1"); }, {"A: x"}},
      {"AddQuotedParam quotes", {"A:"}, [](TqvHeaderFieldList& f) { f.AddQuotedParam("A", "realm", "r s"); },
       {"A: realm=\"r s\""}},
      {"AddQuotedParam keeps an empty value as two quotes", {"A:"},
       [](TqvHeaderFieldList& f) { f.AddQuotedParam("A", "nonce", ""); }, {"A: nonce=\"\""}},
      {"AddQuotedParam leaves a quoted value alone", {"A:"},
       [](TqvHeaderFieldList& f) { f.AddQuotedParam("A", "n", "\"v\""); }, {"A: n=\"v\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TqvStringList lines = MakeList(c.before);
    TqvHeaderFieldList fields;
    fields.Parse(0, &lines);
    c.edit(fields);
    EXPECT_EQ(lines.ToVector(), c.after);
    // The index matches the lines as they are now.
    TqvHeaderFieldList fresh;
    // A new parse of the edited lines is the reference. An edit that changed the text correctly
    // but left old line numbers behind would pass the comparison above and fail here.
    fresh.Parse(0, &lines);
    EXPECT_EQ(fields.Names().ToVector(), fresh.Names().ToVector());
    EXPECT_EQ(fields.EndIndex(), fresh.EndIndex());
    for (int i = 0; i < fresh.Names().Count(); ++i) EXPECT_EQ(fields.LineOf(i), fresh.LineOf(i));
  }
}

TEST(HeaderFieldListTest, FormatField) {
  EXPECT_EQ(TqvHeaderFieldList::FormatField("Host", "h:21"), "Host: h:21");
  // Without a value no space follows the colon, the same form that AddEmptyField() leaves in the
  // block.
  EXPECT_EQ(TqvHeaderFieldList::FormatField("Host", ""), "Host:");
}

}  // namespace
}  // namespace qv
