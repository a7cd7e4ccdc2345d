// Header lines and status lines come straight from a proxy: whatever the
// bytes, parsing stays inside them and the field index stays consistent
// with the lines through edits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/qvHeaderFieldList.h"
#include "http/qvHttpHeader.h"
#include "http/qvHttpUtils.h"

namespace {

// Parses the same lines afresh from the same start index and takes that as the truth, so ALines
// must be the list AFields was parsed from.
void CheckIndexMatchesLines(qv::TqvHeaderFieldList& AFields, qv::TqvStringList& ALines) {
  qv::TqvHeaderFieldList fresh;
  fresh.Parse(AFields.StartIndex(), &ALines);
  if (fresh.EndIndex() != AFields.EndIndex() || fresh.Names().ToVector() != AFields.Names().ToVector()) std::abort();
  // The names matched above, so both indexes have the same count and i is valid in each.
  for (int i = 0; i < fresh.Names().Count(); ++i)
    if (fresh.LineOf(i) != AFields.LineOf(i)) std::abort();
}

void FuzzStatusLine(const uint8_t* data, size_t size) {
  const qv::TqvByteArray bytes(data, data + size);
  // Starts anywhere from -2 to 5, so parsing may begin before the bytes or past the end of a short
  // input.
  const int start = size > 0 ? data[0] % 8 - 2 : 0;
  int pos = start;
  const qv::TqvHttpVersion version = qv::TqvHttpUtils::ParseHttpVersion(bytes, pos, qv::hvHttp1_1);
  if (version != qv::hvHttp1_0 && version != qv::hvHttp1_1) std::abort();
  ++pos;
  qv::TqvHttpUtils::ParseStatusCode(bytes, pos);
  ++pos;
  const std::string text = qv::TqvHttpUtils::ParseStatusText(bytes, pos);
  if (text.size() > size) std::abort();
  // The two increments move pos even when nothing is parsed, hence the second bound: for the
  // single byte 7, start is 5 and pos may reach 7, though size + 2 is only 3.
  if (pos > static_cast<int>(size) + 2 && pos > start + 2) std::abort();
}

void FuzzFields(const std::string& text) {
  qv::TqvStringList lines;
  lines.SetText(text);
  qv::TqvHeaderFieldList fields;
  fields.Parse(0, &lines);
  for (int i = 0; i < fields.Names().Count(); ++i) {
    const int first = fields.LineOf(i);
    const int last = fields.LastLineOf(i);
    if (first < 0 || last < first || last >= fields.EndIndex()) std::abort();
    const std::string value = fields.GetFieldValueAt(i);
    fields.GetFieldName(i);
    for (const char* name : {"", "charset", "nonce", "realm", "boundary"}) {
      int position = 0;
      int length = 0;
      const std::string found = fields.FindParam(value, name, position, length);
      // Positions count from 1, with 0 allowed too: in a value of 5 characters, position 3 leaves
      // room for a length of at most 3.
      if (position < 0 || position > static_cast<int>(value.size()) + 1 || length < 0 ||
          (position > 0 && length > static_cast<int>(value.size()) - position + 1) || found.size() > value.size())
        std::abort();
      fields.GetParam(value, name);
    }
  }

  // Edits keep the index in step with the lines.
  const std::string name = fields.Names().Empty() ? "X" : fields.GetFieldName(0);
  fields.AddParam(name, "p", "v");
  fields.AddQuotedParam(name, "q", "");
  CheckIndexMatchesLines(fields, lines);
  fields.AddField("Host", "h:21");
  CheckIndexMatchesLines(fields, lines);
  fields.RemoveField(name);
  CheckIndexMatchesLines(fields, lines);
  // Raw input goes in mid-list, perhaps without a colon or with line breaks inside, and the index
  // must still equal a fresh parse.
  fields.InsertLine(fields.EndIndex() / 2, text.substr(0, 40));
  CheckIndexMatchesLines(fields, lines);

  qv::TqvStringList parsed;
  parsed.SetText(text);
  qv::TqvHttpResponseHeader response;
  // Nothing is compared from here on; a crash or an escaping exception is the failure. Both
  // headers parse the lines before the last two calls edit them.
  response.Parse(parsed);
  qv::TqvStringList built;
  response.BuildLines(built);
  qv::TqvHttpRequestHeader request;
  request.Parse(parsed);
  request.BuildLines(built);
  qv::TqvHttpUtils::RemoveRequestLine(parsed);
  qv::TqvHttpUtils::SetHeaderField("Proxy-Authorization", "Basic x", parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzStatusLine(data, size);
  FuzzFields(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
