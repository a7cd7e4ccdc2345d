/*
 * Keeps an ordered vector of text lines, each with one untyped object slot, and reports edits
 * through two events. Mutators that take an index check it first, then call Changing, alter the
 * vector and call Changed, so a rejected index causes neither an event nor a partial edit. Bulk
 * operations wrap many such edits in a TUpdateScope, whose counter holds OnChange back until the
 * outermost EndUpdate. Lookups by text or name are linear scans through SameText, which follows
 * the list's case mode, as Sort does.
 */
#include "base/qvStringList.h"

#include <algorithm>
#include <utility>

#include "base/qvException.h"
#include "base/qvText.h"

namespace qv {

namespace {

// Only the sign of the result has meaning. Without case, bytes are compared lower-cased and
// unsigned, so UTF-8 bytes above 0x7F sort after ASCII even where char is signed. If one text is a
// prefix of the other, the shorter comes first: "ab" against "abc" gives -1.
int CompareText(const std::string& A, const std::string& B, bool ACaseSensitive) {
  if (ACaseSensitive) return A.compare(B);
  const std::size_t n = std::min(A.size(), B.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto a = static_cast<unsigned char>(LowerAscii(A[i]));
    const auto b = static_cast<unsigned char>(LowerAscii(B[i]));
    if (a != b) return a < b ? -1 : 1;
  }
  return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
}

// Keeps EndUpdate paired with BeginUpdate when an operation throws halfway.
class TUpdateScope {
public:
  explicit TUpdateScope(TqvStringList& AList) : FList(AList) { FList.BeginUpdate(); }
  ~TUpdateScope() { FList.EndUpdate(); }
  TUpdateScope(const TUpdateScope&) = delete;
  TUpdateScope& operator=(const TUpdateScope&) = delete;

private:
  TqvStringList& FList;
};

}  // namespace

// A copy has the lines, objects and comparison mode, but neither the events
// nor an update state: those belong to the original's owner.
TqvStringList::TqvStringList(const TqvStringList& AOther)
    : FItems(AOther.FItems), FCaseSensitive(AOther.FCaseSensitive) {}

TqvStringList& TqvStringList::operator=(const TqvStringList& AOther) {
  Assign(AOther);
  return *this;
}

void TqvStringList::CheckIndex(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) throw Exception("List index out of bounds (" + std::to_string(AIndex) + ")");
}

bool TqvStringList::SameText(const std::string& A, const std::string& B) const {
  // Folding ASCII case keeps the length, so unequal sizes settle the answer without reading the
  // text.
  if (A.size() != B.size()) return false;
  return CompareText(A, B, FCaseSensitive) == 0;
}

// The reference points into FItems: an insertion or removal can invalidate it, and a sort can put
// another line behind it.
const std::string& TqvStringList::Strings(int AIndex) const {
  CheckIndex(AIndex);
  return FItems[static_cast<std::size_t>(AIndex)].Str;
}

void TqvStringList::SetStrings(int AIndex, const std::string& AValue) {
  CheckIndex(AIndex);
  Changing();
  FItems[static_cast<std::size_t>(AIndex)].Str = AValue;
  Changed();
}

void TqvStringList::AppendToStrings(int AIndex, std::string_view AText) {
  CheckIndex(AIndex);
  Changing();
  FItems[static_cast<std::size_t>(AIndex)].Str.append(AText);
  Changed();
}

void* TqvStringList::Objects(int AIndex) const {
  CheckIndex(AIndex);
  return FItems[static_cast<std::size_t>(AIndex)].Object;
}

void TqvStringList::SetObjects(int AIndex, void* AObject) {
  CheckIndex(AIndex);
  Changing();
  FItems[static_cast<std::size_t>(AIndex)].Object = AObject;
  Changed();
}

int TqvStringList::AddObject(const std::string& AText, void* AObject) {
  const int index = Count();
  InsertObject(index, AText, AObject);
  return index;
}

// AIndex may equal Count(), which appends; CheckIndex would refuse that position.
void TqvStringList::InsertObject(int AIndex, const std::string& AText, void* AObject) {
  if (AIndex < 0 || AIndex > Count()) throw Exception("List index out of bounds (" + std::to_string(AIndex) + ")");
  Changing();
  // The Item holds its own copy of AText before the vector shifts, so AText may be a line of this
  // list.
  FItems.insert(FItems.begin() + AIndex, Item{AText, AObject});
  Changed();
}

void TqvStringList::Delete(int AIndex) {
  CheckIndex(AIndex);
  Changing();
  FItems.erase(FItems.begin() + AIndex);
  Changed();
}

void TqvStringList::Clear() {
  if (FItems.empty()) return;
  Changing();
  FItems.clear();
  Changed();
}

void TqvStringList::Exchange(int AIndex1, int AIndex2) {
  CheckIndex(AIndex1);
  CheckIndex(AIndex2);
  Changing();
  std::swap(FItems[static_cast<std::size_t>(AIndex1)], FItems[static_cast<std::size_t>(AIndex2)]);
  Changed();
}

void TqvStringList::Move(int ACurIndex, int ANewIndex) {
  // Both indexes are checked first so a bad target leaves the list intact.
  CheckIndex(ACurIndex);
  CheckIndex(ANewIndex);
  if (ACurIndex == ANewIndex) return;
  Changing();
  // Rotating only the span between the two positions keeps the order of the other lines. With A B
  // C D, Move(0, 2) gives B C A D and Move(2, 0) gives C A B D.
  const auto cur = FItems.begin() + ACurIndex;
  const auto dest = FItems.begin() + ANewIndex;
  if (ACurIndex < ANewIndex)
    std::rotate(cur, cur + 1, dest + 1);
  else
    std::rotate(dest, cur, cur + 1);
  Changed();
}

void TqvStringList::AddStrings(const TqvStringList& AOther) {
  if (AOther.FItems.empty()) return;
  // Copied first: adding a list to itself must not read what it appends.
  const std::vector<Item> items = AOther.FItems;
  TUpdateScope update(*this);
  for (const Item& item : items) AddObject(item.Str, item.Object);
}

void TqvStringList::Assign(const TqvStringList& AOther) {
  // Without this test, Clear would empty the source before it is read.
  if (&AOther == this) return;
  TUpdateScope update(*this);
  Clear();
  AddStrings(AOther);
}

int TqvStringList::IndexOf(const std::string& AText) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(FItems[static_cast<std::size_t>(i)].Str, AText)) return i;
  return -1;
}

int TqvStringList::IndexOfObject(const void* AObject) const {
  for (int i = 0; i < Count(); ++i)
    if (FItems[static_cast<std::size_t>(i)].Object == AObject) return i;
  return -1;
}

std::string TqvStringList::Names(int AIndex) const {
  const std::string& line = Strings(AIndex);
  const std::size_t eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(0, eq);
}

// The split is at the first '=', so "a=b=c" has the name "a" and the value "b=c". A line without
// '=' yields an empty string.
std::string TqvStringList::ValueFromIndex(int AIndex) const {
  const std::string& line = Strings(AIndex);
  const std::size_t eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

// An empty result can mean a missing name or an empty value; IndexOfName tells them apart.
std::string TqvStringList::Values(const std::string& AName) const {
  const int index = IndexOfName(AName);
  return index >= 0 ? ValueFromIndex(index) : std::string();
}

int TqvStringList::IndexOfName(const std::string& AName) const {
  for (int i = 0; i < Count(); ++i) {
    const std::string& line = FItems[static_cast<std::size_t>(i)].Str;
    const std::size_t eq = line.find('=');
    // Lines without '=' are skipped, so even an empty AName does not match them.
    if (eq != std::string::npos && SameText(line.substr(0, eq), AName)) return i;
  }
  return -1;
}

std::string TqvStringList::Text() const {
  std::size_t size = 0;
  // The extra 2 is the CR LF after each line, so the result is built in one allocation.
  for (const Item& item : FItems) size += item.Str.size() + 2;
  std::string result;
  result.reserve(size);
  for (const Item& item : FItems) {
    result += item.Str;
    result += "\r\n";
  }
  return result;
}

// A line end at the very end adds no empty line, but one in the middle does: "a\r\n\r\nb" gives
// "a", "" and "b".
void TqvStringList::SetText(const std::string& AText) {
  TUpdateScope update(*this);
  Clear();
  std::size_t start = 0;
  while (start < AText.size()) {
    const std::size_t end = AText.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      Add(AText.substr(start));
      break;
    }
    Add(AText.substr(start, end - start));
    // CR LF counts as one line end; a lone CR or LF moves on by 1.
    start = end + ((AText[end] == '\r' && end + 1 < AText.size() && AText[end + 1] == '\n') ? 2 : 1);
  }
}

// The comparison sees the list itself, so the items are sorted in place by
// index. Heap sort: no recursion, O(n log n) for any input, and it stays
// within bounds even if the comparison is not consistent.
void TqvStringList::CustomSort(const std::function<int(const TqvStringList&, int, int)>& ACompare) {
  const int n = Count();
  if (n < 2) return;
  Changing();
  // Restores the max-heap below ARoot within the first AEnd items; the children of i are 2i+1 and
  // 2i+2. ACompare gets current positions, so it must not alter the list.
  auto siftDown = [&](int ARoot, int AEnd) {
    for (;;) {
      int child = 2 * ARoot + 1;
      if (child >= AEnd) return;
      if (child + 1 < AEnd && ACompare(*this, child, child + 1) < 0) ++child;
      if (ACompare(*this, ARoot, child) >= 0) return;
      std::swap(FItems[static_cast<std::size_t>(ARoot)], FItems[static_cast<std::size_t>(child)]);
      ARoot = child;
    }
  };
  // Items from n/2 on have no children. For n = 5 the loop sifts 1, then 0.
  for (int i = n / 2 - 1; i >= 0; --i) siftDown(i, n);
  // The root is the greatest of the unsorted part and goes to its end. Equal items may change
  // their order here, unlike in Sort.
  for (int end = n - 1; end > 0; --end) {
    std::swap(FItems[0], FItems[static_cast<std::size_t>(end)]);
    siftDown(0, end);
  }
  Changed();
}

void TqvStringList::Sort() {
  if (Count() < 2) return;
  Changing();
  const bool caseSensitive = FCaseSensitive;
  // Stable: with case ignored, "B" and "b" stay in the order they had. Whole items move, so each
  // object stays with its line.
  std::stable_sort(FItems.begin(), FItems.end(), [caseSensitive](const Item& A, const Item& B) {
    return CompareText(A.Str, B.Str, caseSensitive) < 0;
  });
  Changed();
}

void TqvStringList::BeginUpdate() { ++FUpdateCount; }

void TqvStringList::EndUpdate() {
  // A surplus EndUpdate is ignored, which keeps the counter from going negative.
  if (FUpdateCount == 0) return;
  if (--FUpdateCount == 0 && FChangedInUpdate) {
    // Reset before the event, so an update begun inside the handler starts with a clear flag.
    FChangedInUpdate = false;
    if (OnChange) OnChange(this);
  }
}

// Inside an update, OnChanging fires before the first change only, so a
// handler still sees the content as it was before the update.
void TqvStringList::Changing() {
  if (FUpdateCount > 0) {
    if (FChangedInUpdate) return;
    // Set before OnChanging runs, so an edit made by the handler does not fire it again.
    FChangedInUpdate = true;
  }
  if (OnChanging) OnChanging(this);
}

void TqvStringList::Changed() {
  if (FUpdateCount > 0) {
    // Changing is virtual and an override may not set the flag, so it is set here too.
    FChangedInUpdate = true;
    return;
  }
  if (OnChange) OnChange(this);
}

std::vector<std::string> TqvStringList::ToVector() const {
  std::vector<std::string> result;
  result.reserve(FItems.size());
  for (const Item& item : FItems) result.push_back(item.Str);
  return result;
}

}  // namespace qv
