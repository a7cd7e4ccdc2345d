// A view over header lines (a list owned by someone else): field index,
// values with continuation lines, adding and removing fields, parameters.
#pragma once

#include <memory>
#include <string>

#include "../base/qvStringList.h"

namespace qv {

class TqvHeaderFieldList {
public:
  TqvHeaderFieldList();
  virtual ~TqvHeaderFieldList();
  TqvHeaderFieldList(const TqvHeaderFieldList&) = delete;
  TqvHeaderFieldList& operator=(const TqvHeaderFieldList&) = delete;

  // Character classes; descendants may change them.
  virtual std::string GetQuoteChars() const;
  virtual std::string GetParamEndChars() const;
  virtual std::string GetSpaceChars() const;

  // Raw value of field AIndex of Names, continuation lines joined.
  virtual std::string GetFieldValueAt(int AIndex) const;
  // The parameter AParamName of ASource (empty name: the leading value):
  // its value as written, its 1-based position (0: not found) and length.
  virtual std::string FindParam(const std::string& ASource, const std::string& AParamName, int& APosition,
                                int& ALength) const;
  // Inserts a non-empty line within the block and re-indexes; returns EndIndex.
  virtual int InsertLine(int AIndex, const std::string& ALine);
  virtual void AddParamAt(int AIndex, const std::string& AParamName, const std::string& AValue);
  virtual void DeleteFieldAt(int AIndex);
  // Indexes the block of ALines starting at AStartIndex; returns EndIndex.
  virtual int Parse(int AStartIndex, TqvStringList* ALines);
  virtual std::string GetFieldValueTrimmed(int AIndex) const;
  // FindParam's value, trimmed and without enclosing quotes.
  virtual std::string GetParam(const std::string& ASource, const std::string& AParamName) const;

  int IndexOfField(const std::string& AName) const;
  int LineOf(int AIndex) const;
  int LastLineOf(int AIndex) const;
  std::string GetFieldName(int AIndex) const;
  std::string GetFieldValue(const std::string& AName) const;
  void AddEmptyField(const std::string& AName);
  void AddField(const std::string& AName, const std::string& AValue);
  void AddFieldIfAbsent(const std::string& AName, const std::string& AValue);
  void RemoveField(const std::string& AName);
  void AddParam(const std::string& AName, const std::string& AParamName, const std::string& AValue);
  void AddQuotedParam(const std::string& AName, const std::string& AParamName, const std::string& AValue);

  // "Name: value"; an empty value gives "Name:".
  static std::string FormatField(const std::string& AName, const std::string& AValue);

  TqvStringList* Lines() const { return FLines; }
  const TqvStringList& Names() const { return *FNames; }
  int StartIndex() const { return FStartIndex; }
  int EndIndex() const { return FEndIndex; }
  char ItemDelimiter() const { return FItemDelimiter; }
  void SetItemDelimiter(char AValue) { FItemDelimiter = AValue; }

private:
  bool ValidIndex(int AIndex) const;
  bool IsContinuation(int ALine) const;
  // 0-based start of AName followed by optional spaces and '=' in ASource
  // (npos when none); AMatchLength covers the name, the spaces and '='.
  std::size_t FindParamName(const std::string& ASource, const std::string& AName, std::size_t& AMatchLength) const;

  TqvStringList* FLines = nullptr;
  std::unique_ptr<TqvStringList> FNames;
  int FStartIndex = 0;
  int FEndIndex = 0;
  char FItemDelimiter = ';';
};

}  // namespace qv
