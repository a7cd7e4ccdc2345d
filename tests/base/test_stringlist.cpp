/*
 * Checks the string list: splitting and joining text, editing, searching, sorting and change
 * events. Most tests build a list with Make, apply one operation and compare the whole content
 * through ToVector. Where events matter, a TEventLog attached after the list is filled records
 * each handler call together with the line count at that moment, so one short string shows both
 * the order of events and whether the content had already changed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/qvException.h"
#include "base/qvStringList.h"

namespace qv {
namespace {

using Lines = std::vector<std::string>;

TqvStringList Make(const Lines& ALines) {
  TqvStringList list;
  for (const std::string& line : ALines) list.Add(line);
  return list;
}

// Records the events of a list as "<" (OnChanging) and ">" (OnChange), with
// the line count the handler saw.
struct TEventLog {
  // The handlers capture this and the list by reference and stay installed, so the log must be
  // neither copied nor destroyed while the list can still change.
  explicit TEventLog(TqvStringList& AList) {
    AList.OnChanging = [this, &AList](void* ASender) {
      EXPECT_EQ(ASender, &AList);
      Log += "<" + std::to_string(AList.Count());
    };
    AList.OnChange = [this, &AList](void* ASender) {
      EXPECT_EQ(ASender, &AList);
      Log += ">" + std::to_string(AList.Count());
    };
  }
  std::string Log;
};

// --------------------------------------------------------------- text

TEST(StringListText, SetTextSplitsAtEveryKindOfLineEnd) {
  struct Case {
    std::string Text;
    Lines Expected;
  };
  // A line end closes a line and does not open another: "a\r\nb\r\n" gives two lines, while "\n\n"
  // gives two empty ones. The last case passes its length, 5, because a zero byte is ordinary
  // content and must not end the text.
  const Case cases[] = {
      {"", {}},
      {"\r\n", {""}},
      {"a", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb\rc\r\nd", {"a", "b", "c", "d"}},
      {"a\r\r\nb", {"a", "", "b"}},    // CR, then CR LF
      {"a\n\rb", {"a", "", "b"}},      // LF CR is two line ends
      {"\n\n", {"", ""}},
      {"a\r", {"a"}},
      {"  x = 1 \t\r\n", {"  x = 1 \t"}},  // nothing trimmed
      {std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Text));
    TqvStringList list;
    // Gives SetText something to replace, so that the empty text has to clear the list and not
    // merely add nothing.
    list.Add("old line");
    list.SetText(c.Text);
    EXPECT_EQ(list.ToVector(), c.Expected);
  }
}

TEST(StringListText, TextEndsEveryLineWithCrLf) {
  struct Case {
    Lines Lines_;
    std::string Expected;
  };
  // Ending the last line too is what makes the round trip exact: no lines give "", one empty line
  // gives "\r\n", and SetText can tell them apart.
  const Case cases[] = {
      {{}, ""},
      {{""}, "\r\n"},
      {{"a", "b"}, "a\r\nb\r\n"},
      {{"", "x", ""}, "\r\nx\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Lines_));
    TqvStringList list = Make(c.Lines_);
    EXPECT_EQ(list.Text(), c.Expected);
    TqvStringList back;
    back.SetText(list.Text());
    EXPECT_EQ(back.ToVector(), c.Lines_);
  }
}

// ----------------------------------------------------------- editing

TEST(StringListEdit, AddInsertDeleteMoveExchange) {
  TqvStringList list;
  EXPECT_EQ(list.Add("b"), 0);
  EXPECT_EQ(list.Add("d"), 1);
  list.Insert(0, "a");
  list.Insert(2, "c");
  list.Insert(4, "e");  // at the end
  EXPECT_EQ(list.ToVector(), (Lines{"a", "b", "c", "d", "e"}));

  // The second index is the line's place after the move, counted once it has been taken out: "a"
  // ends at index 3, and "b", "c" and "d" each step down by one.
  list.Move(0, 3);
  EXPECT_EQ(list.ToVector(), (Lines{"b", "c", "d", "a", "e"}));
  list.Move(4, 1);
  EXPECT_EQ(list.ToVector(), (Lines{"b", "e", "c", "d", "a"}));
  list.Exchange(0, 4);
  EXPECT_EQ(list.ToVector(), (Lines{"a", "e", "c", "d", "b"}));
  list.Delete(1);
  list.SetStrings(3, "B");
  EXPECT_EQ(list.ToVector(), (Lines{"a", "c", "d", "B"}));
  list.AppendToStrings(3, "ee");
  // Appending nothing is allowed and leaves "Bee" as it is.
  list.AppendToStrings(3, "");
  EXPECT_EQ(list.ToVector(), (Lines{"a", "c", "d", "Bee"}));
  EXPECT_EQ(list[2], "d");
  list.Clear();
  EXPECT_TRUE(list.Empty());
}

TEST(StringListEdit, ObjectsTravelWithTheirLines) {
  int x = 0, y = 0;
  TqvStringList list;
  list.AddObject("x", &x);
  list.Add("none");
  list.InsertObject(0, "y", &y);
  // The order is now y, x, none, so index 2 is the line without an object. An integer is kept in
  // the same slot as the object pointer, so a line can hold one or the other.
  list.SetIntegers(1 + 1, 42);
  EXPECT_EQ(list.Objects(0), &y);
  EXPECT_EQ(list.Objects(1), &x);
  EXPECT_EQ(list.Integers(2), 42);

  // Moving gives x, none, y, and the exchange then gives none, x, y; the slots have to follow each
  // step.
  list.Move(0, 2);
  list.Exchange(0, 1);
  EXPECT_EQ(list.ToVector(), (Lines{"none", "x", "y"}));
  EXPECT_EQ(list.Integers(0), 42);
  EXPECT_EQ(list.Objects(1), &x);
  EXPECT_EQ(list.IndexOfObject(&y), 2);
  // Searching for null finds a line with an empty slot; here each of the three slots is filled.
  EXPECT_EQ(list.IndexOfObject(nullptr), -1);
}

TEST(StringListEdit, IndexErrorsNameTheIndexAndLeaveTheListIntact) {
  struct Case {
    const char* What;
    std::function<void(TqvStringList&)> Call;
    int Index;
  };
  // With three lines the valid indexes are 0 to 2, but Insert also accepts 3, the place after the
  // last line, so its failing case uses 4. Calls with two indexes must name the bad one: Move(7,
  // 0) reports 7 and Move(0, 3) reports 3.
  const Case cases[] = {
      {"Strings", [](TqvStringList& l) { (void)l.Strings(3); }, 3},
      {"Strings -1", [](TqvStringList& l) { (void)l[-1]; }, -1},
      {"SetStrings", [](TqvStringList& l) { l.SetStrings(3, "x"); }, 3},
      {"AppendToStrings", [](TqvStringList& l) { l.AppendToStrings(3, "x"); }, 3},
      {"Objects", [](TqvStringList& l) { (void)l.Objects(5); }, 5},
      {"SetObjects", [](TqvStringList& l) { l.SetObjects(-2, nullptr); }, -2},
      {"Insert", [](TqvStringList& l) { l.Insert(4, "x"); }, 4},
      {"Insert -1", [](TqvStringList& l) { l.Insert(-1, "x"); }, -1},
      {"Delete", [](TqvStringList& l) { l.Delete(3); }, 3},
      {"Exchange", [](TqvStringList& l) { l.Exchange(0, 3); }, 3},
      {"Move from", [](TqvStringList& l) { l.Move(7, 0); }, 7},
      {"Move to", [](TqvStringList& l) { l.Move(0, 3); }, 3},
      {"Names", [](TqvStringList& l) { (void)l.Names(3); }, 3},
      {"ValueFromIndex", [](TqvStringList& l) { (void)l.ValueFromIndex(-1); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TqvStringList list = Make({"a", "b", "c"});
    TEventLog events(list);
    try {
      c.Call(list);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "List index out of bounds (" + std::to_string(c.Index) + ")");
    }
    EXPECT_EQ(list.ToVector(), (Lines{"a", "b", "c"}));
    // The index must be checked before OnChanging fires, or a handler would hear of a change that
    // never comes.
    EXPECT_EQ(events.Log, "");
  }
}

TEST(StringListEdit, AssignCopiesLinesAndObjectsOnly) {
  int marker = 0;
  TqvStringList source = Make({"one", "two"});
  source.SetObjects(1, &marker);
  source.SetCaseSensitive(true);

  TqvStringList dest = Make({"old", "lines", "here"});
  TEventLog events(dest);
  dest.Assign(source);
  EXPECT_EQ(dest.ToVector(), (Lines{"one", "two"}));
  EXPECT_EQ(dest.Objects(1), &marker);
  // Assign leaves the target's own case setting alone, whereas the copy constructor further down
  // takes it over.
  EXPECT_FALSE(dest.CaseSensitive());
  // One pair for the whole replacement: 3 old lines before, 2 new ones after.
  EXPECT_EQ(events.Log, "<3>2");

  // Clearing the target first would destroy the source here, as they are the same list.
  dest.Assign(dest);
  EXPECT_EQ(dest.ToVector(), (Lines{"one", "two"}));

  TqvStringList third;
  third = source;
  EXPECT_EQ(third.ToVector(), (Lines{"one", "two"}));
  TqvStringList copy(source);
  EXPECT_EQ(copy.Objects(1), &marker);
  EXPECT_TRUE(copy.CaseSensitive());
}

TEST(StringListEdit, AddStringsAppendsEvenItself) {
  TqvStringList list = Make({"a", "b"});
  list.AddStrings(Make({"c"}));
  // The list grows while it is being read, so the number of lines to add must be fixed at 3
  // beforehand; a loop up to the current count would never end.
  list.AddStrings(list);
  EXPECT_EQ(list.ToVector(), (Lines{"a", "b", "c", "a", "b", "c"}));
}

// ----------------------------------------------------------- searching

TEST(StringListSearch, IndexOfIgnoresAsciiCaseUnlessCaseSensitive) {
  struct Case {
    const char* Text;
    int Insensitive;
    int Sensitive;
  };
  // Letters beyond ASCII compare as bytes: "ß" never matches "SS".
  const Case cases[] = {
      {"Content-Type", 1, 1}, {"content-type", 1, -1}, {"CONTENT-TYPE", 1, -1}, {"Host", 0, 0},
      {"host ", -1, -1},      {"Straße", 2, -1},        {"STRAßE", 2, -1},       {"straße", 2, 2},
      {"STRASSE", -1, -1},    {"", -1, -1},
  };
  TqvStringList list = Make({"Host", "Content-Type", "straße"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    // The setting changes on a filled list, so each search has to follow the current value and not
    // one remembered from when the lines were added.
    list.SetCaseSensitive(false);
    EXPECT_EQ(list.IndexOf(c.Text), c.Insensitive);
    list.SetCaseSensitive(true);
    EXPECT_EQ(list.IndexOf(c.Text), c.Sensitive);
  }
}

TEST(StringListSearch, NameValuePairs) {
  TqvStringList list = Make({"Host=example.org", "no pair", "Empty=", "Path=/a=b", "=nameless"});
  struct Case {
    int Index;
    const char* Name;
    const char* Value;
  };
  // The first "=" separates name and value, so "Path=/a=b" keeps the second one in its value. A
  // line without "=" has neither name nor value.
  const Case cases[] = {
      {0, "Host", "example.org"}, {1, "", ""}, {2, "Empty", ""}, {3, "Path", "/a=b"}, {4, "", "nameless"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Index);
    EXPECT_EQ(list.Names(c.Index), c.Name);
    EXPECT_EQ(list.ValueFromIndex(c.Index), c.Value);
  }
  EXPECT_EQ(list.Values("host"), "example.org");
  EXPECT_EQ(list.Values("Path"), "/a=b");
  EXPECT_EQ(list.Values("missing"), "");
  // The text matches a whole line, but that line has no "=", so it is no name. An empty result
  // therefore does not tell a missing name from an empty value, as in "Empty=".
  EXPECT_EQ(list.Values("no pair"), "");
  EXPECT_EQ(list.IndexOfName("EMPTY"), 2);
  list.SetCaseSensitive(true);
  EXPECT_EQ(list.IndexOfName("EMPTY"), -1);
}

// ------------------------------------------------------------- sorting

TEST(StringListSort, SortFollowsCaseSensitivity) {
  TqvStringList list = Make({"beta", "Alpha", "gamma", "alpha2", "Beta0"});
  // Ignoring case, "Alpha" comes before "alpha2" and "beta" before "Beta0", because a text sorts
  // before a longer one that begins with it.
  list.Sort();
  EXPECT_EQ(list.ToVector(), (Lines{"Alpha", "alpha2", "beta", "Beta0", "gamma"}));
  list.SetCaseSensitive(true);
  // Case now counts, and capital letters have lower byte values than small ones, so both
  // capitalised lines come first.
  list.Sort();
  EXPECT_EQ(list.ToVector(), (Lines{"Alpha", "Beta0", "alpha2", "beta", "gamma"}));
}

TEST(StringListSort, CustomSortComparesByIndexAndKeepsObjects) {
  TqvStringList list;
  for (int i = 0; i < 200; ++i) {
    // 7919 shares no factor with 200, so the keys are 0 to 199 in scattered order, each exactly
    // once: i = 1 gives 119 and i = 2 gives 38. That is why line i must hold key i after sorting.
    const int key = (i * 7919) % 200;
    list.AddObject("n" + std::to_string(key), reinterpret_cast<void*>(static_cast<std::intptr_t>(key)));
  }
  // The comparison gets two indexes and looks the lines up in the list it is handed, so lines and
  // objects must stay readable at their places while the sort is running.
  list.CustomSort([](const TqvStringList& l, int a, int b) {
    const auto x = l.Integers(a), y = l.Integers(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(list.Integers(i), i);
    ASSERT_EQ(list[i], "n" + std::to_string(i));
  }
}

TEST(StringListSort, CustomSortSurvivesAnInconsistentComparison) {
  TqvStringList list;
  for (int i = 0; i < 100; ++i) list.Add(std::to_string(i));
  // This claims that each line belongs after any other, which std::sort does not permit and may
  // answer by running out of bounds. CustomSort has to finish and keep all lines, in whatever
  // order.
  list.CustomSort([](const TqvStringList&, int, int) { return 1; });
  EXPECT_EQ(list.Count(), 100);
  // The order after such a comparison is not defined, so both lists are sorted normally before
  // they are compared; a lost or doubled line would still show.
  TqvStringList sorted = list;
  sorted.Sort();
  TqvStringList expected;
  for (int i = 0; i < 100; ++i) expected.Add(std::to_string(i));
  expected.Sort();
  EXPECT_EQ(sorted.ToVector(), expected.ToVector());
}

// -------------------------------------------------------------- events

TEST(StringListEvents, EachChangeOutsideAnUpdateFiresBoth) {
  struct Case {
    const char* What;
    std::function<void(TqvStringList&)> Change;
    const char* Log;
  };
  // The number after "<" is the count before the change, and the one after ">" the count after it.
  // Calls that touch several lines, such as SetText or AddStrings, still fire one pair, while
  // calls that change nothing, such as moving a line onto itself, fire none.
  const Case cases[] = {
      {"Add", [](TqvStringList& l) { l.Add("x"); }, "<2>3"},
      {"Insert", [](TqvStringList& l) { l.Insert(0, "x"); }, "<2>3"},
      {"Delete", [](TqvStringList& l) { l.Delete(0); }, "<2>1"},
      {"SetStrings", [](TqvStringList& l) { l.SetStrings(0, "x"); }, "<2>2"},
      {"AppendToStrings", [](TqvStringList& l) { l.AppendToStrings(0, "x"); }, "<2>2"},
      {"SetObjects", [](TqvStringList& l) { l.SetIntegers(0, 5); }, "<2>2"},
      {"Exchange", [](TqvStringList& l) { l.Exchange(0, 1); }, "<2>2"},
      {"Move", [](TqvStringList& l) { l.Move(0, 1); }, "<2>2"},
      {"Move in place", [](TqvStringList& l) { l.Move(1, 1); }, ""},
      {"Clear", [](TqvStringList& l) { l.Clear(); }, "<2>0"},
      {"Sort", [](TqvStringList& l) { l.Sort(); }, "<2>2"},
      {"SetText", [](TqvStringList& l) { l.SetText("1\r\n2\r\n3"); }, "<2>3"},
      {"Assign", [](TqvStringList& l) { l.Assign(Make({"z"})); }, "<2>1"},
      {"AddStrings", [](TqvStringList& l) { l.AddStrings(Make({"y", "z"})); }, "<2>4"},
      {"AddStrings nothing", [](TqvStringList& l) { l.AddStrings(TqvStringList()); }, ""},
      {"Two adds", [](TqvStringList& l) { l.Add("x"); l.Add("y"); }, "<2>3<3>4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TqvStringList list = Make({"b", "a"});
    TEventLog events(list);
    c.Change(list);
    EXPECT_EQ(events.Log, c.Log);
  }
}

TEST(StringListEvents, NestedUpdateFiresOnceAtTheOutermostEnd) {
  TqvStringList list = Make({"a"});
  TEventLog events(list);
  list.BeginUpdate();
  list.BeginUpdate();
  EXPECT_EQ(list.UpdateCount(), 2);
  // The first change inside the update fires OnChanging at once, while the old content can still
  // be read; OnChange waits for the end.
  list.Add("b");
  list.SetText("x\ny\nz");
  EXPECT_EQ(events.Log, "<1");  // before the first change, seeing the old content
  // Brings the count from 2 to 1, so the update is still open and nothing fires.
  list.EndUpdate();
  EXPECT_EQ(events.Log, "<1");
  // SetText left 3 lines and this leaves 2, the count that the single OnChange reports.
  list.Delete(0);
  list.EndUpdate();
  EXPECT_EQ(events.Log, "<1>2");
  EXPECT_EQ(list.UpdateCount(), 0);

  list.Add("c");  // back to one pair per change
  EXPECT_EQ(events.Log, "<1>2<2>3");
}

TEST(StringListEvents, UpdateFiresOnlyWhenSomethingChanged) {
  TqvStringList list = Make({"a"});
  TEventLog events(list);
  list.BeginUpdate();
  (void)list.IndexOf("a");
  // The search above only reads; this is the change that makes the update report anything.
  list.Clear();
  list.EndUpdate();
  EXPECT_EQ(events.Log, "<1>0");

  events.Log.clear();
  list.BeginUpdate();
  // Nothing is removed, so OnChanging must stay silent as well: once it has fired, a matching
  // OnChange would be due.
  list.Clear();  // already empty
  list.EndUpdate();
  list.EndUpdate();  // unbalanced: ignored
  EXPECT_EQ(events.Log, "");
  // The count stops at 0. If it went to -1, the next BeginUpdate would only bring it back to 0,
  // and its changes would no longer be grouped.
  EXPECT_EQ(list.UpdateCount(), 0);
}

}  // namespace
}  // namespace qv
