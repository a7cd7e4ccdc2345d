// Ordered lines of text with an attached object (or integer) per line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qvTypes.h"

namespace qv {

class TqvStringList {
public:
  TqvStringList() = default;
  TqvStringList(const TqvStringList& AOther);
  TqvStringList& operator=(const TqvStringList& AOther);
  virtual ~TqvStringList() = default;

  int Count() const { return static_cast<int>(FItems.size()); }
  bool Empty() const { return FItems.empty(); }

  // Index checks raise Exception "List index out of bounds (N)".
  const std::string& Strings(int AIndex) const;
  const std::string& operator[](int AIndex) const { return Strings(AIndex); }
  void SetStrings(int AIndex, const std::string& AValue);
  // Appends AText to the line in place: a line that arrives piece by piece
  // costs no copy of what it holds already.
  void AppendToStrings(int AIndex, std::string_view AText);

  // Attached object, not owned; Integers() views the same slot as a number.
  void* Objects(int AIndex) const;
  void SetObjects(int AIndex, void* AObject);
  std::intptr_t Integers(int AIndex) const { return reinterpret_cast<std::intptr_t>(Objects(AIndex)); }
  void SetIntegers(int AIndex, std::intptr_t AValue) { SetObjects(AIndex, reinterpret_cast<void*>(AValue)); }

  int Add(const std::string& AText) { return AddObject(AText, nullptr); }
  int AddObject(const std::string& AText, void* AObject);
  void Insert(int AIndex, const std::string& AText) { InsertObject(AIndex, AText, nullptr); }
  void InsertObject(int AIndex, const std::string& AText, void* AObject);
  void Delete(int AIndex);
  void Clear();
  void Exchange(int AIndex1, int AIndex2);
  void Move(int ACurIndex, int ANewIndex);
  void AddStrings(const TqvStringList& AOther);
  void Assign(const TqvStringList& AOther);

  // Exact comparison when CaseSensitive, else ASCII letter case is ignored.
  int IndexOf(const std::string& AText) const;
  int IndexOfObject(const void* AObject) const;
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool AValue) { FCaseSensitive = AValue; }

  // Name=Value helpers for lines of that form.
  std::string Names(int AIndex) const;
  std::string ValueFromIndex(int AIndex) const;
  std::string Values(const std::string& AName) const;
  int IndexOfName(const std::string& AName) const;

  // Every line followed by CR LF; setting splits at CR LF, CR or LF.
  std::string Text() const;
  void SetText(const std::string& AText);

  // Sorting by a comparison that returns <0, 0, >0.
  void CustomSort(const std::function<int(const TqvStringList&, int, int)>& ACompare);
  void Sort();

  // Nested update suspension: OnChange fires once, at the outermost EndUpdate,
  // when something changed meanwhile.
  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

  TqvNotifyEvent OnChanging;
  TqvNotifyEvent OnChange;

  std::vector<std::string> ToVector() const;

protected:
  virtual void Changing();
  virtual void Changed();

private:
  struct Item {
    std::string Str;
    void* Object = nullptr;
  };
  void CheckIndex(int AIndex) const;
  bool SameText(const std::string& A, const std::string& B) const;

  std::vector<Item> FItems;
  int FUpdateCount = 0;
  bool FChangedInUpdate = false;
  bool FCaseSensitive = false;
};

}  // namespace qv
