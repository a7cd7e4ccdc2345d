/*
 * Holds HTTP header fields as named values and converts them to and from text lines, with a shared
 * entity part that the request and response headers extend. Parse clears the object, lets
 * ReadFields pick the known fields out of a TqvHeaderFieldList and keeps the rest as extra lines;
 * BuildLines goes the other way through WriteFields. Each class's step calls the one of its base,
 * so a new field needs its place in registration, Clear, Assign, ReadFields and WriteFields.
 * Changes, including those in the watched lists, go through Changed, which stays silent while an
 * update is open.
 */
#include "http/qvHttpHeader.h"

#include "base/qvScopeGuard.h"

namespace qv {

// ------------------------------------------------------ TqvHttpEntityHeader

// C++ runs no override from a base constructor: each class constructor runs
// its own steps of the set-up (lists, known fields, defaults).
TqvHttpEntityHeader::TqvHttpEntityHeader() {
  // The lists come first, because RegisterKnownFields and Clear use them without a null check.
  CreateLists();
  RegisterKnownFields();
  Clear();
}

TqvHttpEntityHeader::~TqvHttpEntityHeader() {
  // No change events from lists that are going away.
  if (FExtraFields) FExtraFields->OnChange = nullptr;
}

// May run more than once on one object: the response constructor calls it again through its own
// version, and the null checks keep the lists that already exist. FKnownFields is not watched,
// since registering a name is no change of the header.
void TqvHttpEntityHeader::CreateLists() {
  if (!FKnownFields) FKnownFields = std::make_unique<TqvStringList>();
  if (!FExtraFields) {
    FExtraFields = std::make_unique<TqvStringList>();
    WatchList(*FExtraFields);
  }
}

// The handler captures this header's address, so a watched list must not fire after the header is
// gone.
void TqvHttpEntityHeader::WatchList(TqvStringList& AList) {
  AList.OnChange = [this](void*) { Changed(); };
}

// Derived constructors register the entity names a second time, and the lookup drops those
// repeats. Names are stored here in mixed case, while the response's ReadFields compares parsed
// names in lower case, so the lookup in Parse relies on IndexOf ignoring case.
void TqvHttpEntityHeader::AddKnownField(const std::string& AName) {
  if (FKnownFields->IndexOf(AName) < 0) FKnownFields->Add(AName);
}

// This set must match what ReadFields reads. A name that is read but not registered would also
// land in the extra fields and be written twice; a name that is registered but not read would be
// lost in Parse.
void TqvHttpEntityHeader::RegisterKnownFields() {
  for (const char* name : {"Cache-Control", "Connection", "Content-Encoding", "Content-Language", "Content-Length",
                           "Content-Type", "Content-Version", "Date", "Expires", "Last-Modified", "Proxy-Connection",
                           "Transfer-Encoding"})
    AddKnownField(name);
}

void TqvHttpEntityHeader::Changed() {
  if (FUpdateCount == 0 && OnChanged) OnChanged(this);
}

// Storing an equal value raises no event, so a handler that sets the same value again does not
// loop.
void TqvHttpEntityHeader::SetText(std::string& AField, const std::string& AValue) {
  if (AField == AValue) return;
  AField = AValue;
  Changed();
}

void TqvHttpEntityHeader::BeginUpdate() { ++FUpdateCount; }

// Updates nest. After two BeginUpdate calls the first EndUpdate lowers the count from 2 to 1 and
// Changed stays silent; the second reaches 0 and raises one event, even if no value changed in
// between. A surplus call is ignored, so the count never goes negative.
void TqvHttpEntityHeader::EndUpdate() {
  if (FUpdateCount == 0) return;
  --FUpdateCount;
  Changed();
}

void TqvHttpEntityHeader::Clear() {
  BeginUpdate();
  for (std::string* field : {&FBoundary, &FCharSet, &FCacheControl, &FConnection, &FContentEncoding,
                             &FContentLanguage, &FContentLength, &FContentType, &FContentVersion, &FDate, &FExpires,
                             &FLastModified, &FProxyConnection, &FTransferEncoding})
    SetText(*field, "");
  // Clearing the watched list may call Changed too; the open update folds that into the single
  // event of EndUpdate.
  FExtraFields->Clear();
  EndUpdate();
}

// Copies field values and extra lines, but neither the OnChanged handler nor the known names,
// which belong to the class of the target.
void TqvHttpEntityHeader::Assign(const TqvPersistent& ASource) {
  BeginUpdate();
  // A refused source must not leave the header muted.
  auto endUpdate = OnScopeExit([this] { EndUpdate(); });
  if (const auto* source = dynamic_cast<const TqvHttpEntityHeader*>(&ASource)) {
    SetBoundary(source->Boundary());
    SetCharSet(source->CharSet());
    SetCacheControl(source->CacheControl());
    SetConnection(source->Connection());
    SetContentEncoding(source->ContentEncoding());
    SetContentLanguage(source->ContentLanguage());
    SetContentLength(source->ContentLength());
    SetContentType(source->ContentType());
    SetContentVersion(source->ContentVersion());
    SetDate(source->Date());
    SetExpires(source->Expires());
    SetLastModified(source->LastModified());
    SetProxyConnection(source->ProxyConnection());
    SetTransferEncoding(source->TransferEncoding());
    SetExtraFields(source->ExtraFields());
  } else {
    TqvPersistent::Assign(ASource);
  }
}

// Splits one field into three members. "multipart/form-data; boundary=abc" gives that media type
// and the boundary abc; WriteContentType puts the parts together again.
void TqvHttpEntityHeader::ReadContentType(TqvHeaderFieldList& AFields) {
  const std::string contentType = AFields.GetFieldValue("Content-Type");
  SetContentType(AFields.GetParam(contentType, ""));
  SetBoundary(AFields.GetParam(contentType, "boundary"));
  SetCharSet(AFields.GetParam(contentType, "charset"));
}

// Boundary and charset are parameters of this field, so without a content type they are not
// written either. The field has to be added before its parameters.
void TqvHttpEntityHeader::WriteContentType(TqvHeaderFieldList& AFields) {
  if (FContentType.empty()) return;
  AFields.AddField("Content-Type", FContentType);
  AFields.AddParam("Content-Type", "boundary", FBoundary);
  AFields.AddParam("Content-Type", "charset", FCharSet);
}

void TqvHttpEntityHeader::ReadFields(TqvHeaderFieldList& AFields) {
  SetCacheControl(AFields.GetFieldValue("Cache-Control"));
  SetConnection(AFields.GetFieldValue("Connection"));
  SetContentEncoding(AFields.GetFieldValue("Content-Encoding"));
  SetContentLanguage(AFields.GetFieldValue("Content-Language"));
  SetContentLength(AFields.GetFieldValue("Content-Length"));
  SetContentVersion(AFields.GetFieldValue("Content-Version"));
  SetDate(AFields.GetFieldValue("Date"));
  SetExpires(AFields.GetFieldValue("Expires"));
  SetLastModified(AFields.GetFieldValue("Last-Modified"));
  SetProxyConnection(AFields.GetFieldValue("Proxy-Connection"));
  SetTransferEncoding(AFields.GetFieldValue("Transfer-Encoding"));
  ReadContentType(AFields);
}

void TqvHttpEntityHeader::WriteFields(TqvHeaderFieldList& AFields) {
  AFields.AddField("Content-Encoding", FContentEncoding);
  AFields.AddField("Content-Language", FContentLanguage);
  AFields.AddField("Content-Length", FContentLength);
  AFields.AddField("Content-Version", FContentVersion);
  WriteContentType(AFields);
  AFields.AddField("Date", FDate);
  AFields.AddField("Expires", FExpires);
  AFields.AddField("Last-Modified", FLastModified);
  AFields.AddField("Transfer-Encoding", FTransferEncoding);
  AFields.AddField("Cache-Control", FCacheControl);
  AFields.AddField("Connection", FConnection);
  AFields.AddField("Proxy-Connection", FProxyConnection);
  // Extra lines go in whole, after the named fields. The end index is asked for again on each
  // pass, because every inserted line moves it.
  for (int i = 0; i < FExtraFields->Count(); ++i) AFields.InsertLine(AFields.EndIndex(), FExtraFields->Strings(i));
}

// Parse ties the local field list to ALines, so the fields that WriteFields adds end up in the
// caller's list. The update on ALines groups its change events.
void TqvHttpEntityHeader::BuildLines(TqvStringList& ALines) {
  ALines.BeginUpdate();
  TqvHeaderFieldList fields;
  fields.Parse(0, &ALines);
  WriteFields(fields);
  ALines.EndUpdate();
}

void TqvHttpEntityHeader::Parse(TqvStringList& ALines) {
  BeginUpdate();
  // Needed before reading, because the extra fields and the response's challenge lists are only
  // appended to; without it a second Parse would keep entries of the first.
  Clear();
  TqvHeaderFieldList fields;
  fields.Parse(0, &ALines);
  ReadFields(fields);
  // Each field with an unregistered name becomes one line of its own, in the order received, so
  // repeated names are all kept. "X-Trace:   7" is stored as "X-Trace: 7".
  for (int i = 0; i < fields.Names().Count(); ++i)
    if (FKnownFields->IndexOf(fields.Names()[i]) < 0)
      FExtraFields->Add(fields.GetFieldName(i) + ": " + fields.GetFieldValueTrimmed(i));
  EndUpdate();
}

// ----------------------------------------------------- TqvHttpRequestHeader

TqvHttpRequestHeader::TqvHttpRequestHeader() {
  // The lists already exist from the base constructor. Registration and Clear run again because
  // the base constructor reached only its own versions, without the request names and the Accept
  // default.
  RegisterKnownFields();
  Clear();
}

void TqvHttpRequestHeader::RegisterKnownFields() {
  TqvHttpEntityHeader::RegisterKnownFields();
  for (const char* name : {"Accept", "Accept-Charset", "Accept-Encoding", "Accept-Language", "Authorization", "Host",
                           "Proxy-Authorization", "Range", "Referer", "User-Agent"})
    AddKnownField(name);
}

void TqvHttpRequestHeader::Clear() {
  BeginUpdate();
  TqvHttpEntityHeader::Clear();
  for (std::string* field : {&FAcceptCharSet, &FAcceptEncoding, &FAcceptLanguage, &FAuthorization, &FHost,
                             &FProxyAuthorization, &FRange, &FReferer, &FUserAgent})
    SetText(*field, "");
  // Accept is left out of the loop above because its cleared state is this default, which accepts
  // every media type.
  SetAccept("*/*");
  EndUpdate();
}

void TqvHttpRequestHeader::Assign(const TqvPersistent& ASource) {
  BeginUpdate();
  auto endUpdate = OnScopeExit([this] { EndUpdate(); });
  // The base step accepts any entity header. Given a response as source, only the shared fields
  // are copied and the request fields keep their present values.
  TqvHttpEntityHeader::Assign(ASource);
  if (const auto* source = dynamic_cast<const TqvHttpRequestHeader*>(&ASource)) {
    SetAccept(source->Accept());
    SetAcceptCharSet(source->AcceptCharSet());
    SetAcceptEncoding(source->AcceptEncoding());
    SetAcceptLanguage(source->AcceptLanguage());
    SetAuthorization(source->Authorization());
    SetHost(source->Host());
    SetProxyAuthorization(source->ProxyAuthorization());
    SetRange(source->Range());
    SetReferer(source->Referer());
    SetUserAgent(source->UserAgent());
  }
}

void TqvHttpRequestHeader::ReadFields(TqvHeaderFieldList& AFields) {
  TqvHttpEntityHeader::ReadFields(AFields);
  // Replaces the default that Clear has just set, so after Parse the value comes from the parsed
  // lines.
  SetAccept(AFields.GetFieldValue("Accept"));
  SetAcceptCharSet(AFields.GetFieldValue("Accept-Charset"));
  SetAcceptEncoding(AFields.GetFieldValue("Accept-Encoding"));
  SetAcceptLanguage(AFields.GetFieldValue("Accept-Language"));
  SetAuthorization(AFields.GetFieldValue("Authorization"));
  SetHost(AFields.GetFieldValue("Host"));
  SetProxyAuthorization(AFields.GetFieldValue("Proxy-Authorization"));
  SetRange(AFields.GetFieldValue("Range"));
  SetReferer(AFields.GetFieldValue("Referer"));
  SetUserAgent(AFields.GetFieldValue("User-Agent"));
}

void TqvHttpRequestHeader::WriteFields(TqvHeaderFieldList& AFields) {
  AFields.AddField("Accept", FAccept);
  AFields.AddField("Accept-Charset", FAcceptCharSet);
  AFields.AddField("Accept-Encoding", FAcceptEncoding);
  AFields.AddField("Accept-Language", FAcceptLanguage);
  AFields.AddField("Range", FRange);
  AFields.AddField("Referer", FReferer);
  AFields.AddField("Host", FHost);
  AFields.AddField("User-Agent", FUserAgent);
  AFields.AddField("Authorization", FAuthorization);
  AFields.AddField("Proxy-Authorization", FProxyAuthorization);
  // The entity part goes last because it ends with the extra lines, which so follow all named
  // fields.
  TqvHttpEntityHeader::WriteFields(AFields);
}

// ---------------------------------------------------- TqvHttpResponseHeader

TqvHttpResponseHeader::TqvHttpResponseHeader() {
  // The base constructor made only the entity lists. The two challenge lists must exist before
  // Clear below, which uses them unchecked.
  CreateLists();
  RegisterKnownFields();
  Clear();
}

void TqvHttpResponseHeader::CreateLists() {
  TqvHttpEntityHeader::CreateLists();
  if (!FAuthenticate) {
    FAuthenticate = std::make_unique<TqvStringList>();
    WatchList(*FAuthenticate);
  }
  if (!FProxyAuthenticate) {
    FProxyAuthenticate = std::make_unique<TqvStringList>();
    WatchList(*FProxyAuthenticate);
  }
}

void TqvHttpResponseHeader::RegisterKnownFields() {
  TqvHttpEntityHeader::RegisterKnownFields();
  for (const char* name : {"Accept-Ranges", "Age", "Allow", "WWW-Authenticate", "Content-Range",
                           "Content-Disposition", "ETag", "Location", "Proxy-Authenticate", "Retry-After", "Server"})
    AddKnownField(name);
}

void TqvHttpResponseHeader::Clear() {
  BeginUpdate();
  TqvHttpEntityHeader::Clear();
  for (std::string* field : {&FAcceptRanges, &FAge, &FAllow, &FContentRange, &FContentDisposition, &FETag,
                             &FLocation, &FRetryAfter, &FServer})
    SetText(*field, "");
  // ReadFields appends to both challenge lists, so they have to be emptied here for Parse to start
  // afresh.
  FAuthenticate->Clear();
  FProxyAuthenticate->Clear();
  EndUpdate();
}

void TqvHttpResponseHeader::Assign(const TqvPersistent& ASource) {
  BeginUpdate();
  auto endUpdate = OnScopeExit([this] { EndUpdate(); });
  TqvHttpEntityHeader::Assign(ASource);
  if (const auto* source = dynamic_cast<const TqvHttpResponseHeader*>(&ASource)) {
    SetAcceptRanges(source->AcceptRanges());
    SetAge(source->Age());
    SetAllow(source->Allow());
    SetAuthenticate(source->Authenticate());
    SetContentRange(source->ContentRange());
    SetContentDisposition(source->ContentDisposition());
    SetETag(source->ETag());
    SetLocation(source->Location());
    SetProxyAuthenticate(source->ProxyAuthenticate());
    SetRetryAfter(source->RetryAfter());
    SetServer(source->Server());
  }
}

void TqvHttpResponseHeader::ReadFields(TqvHeaderFieldList& AFields) {
  TqvHttpEntityHeader::ReadFields(AFields);
  SetAcceptRanges(AFields.GetFieldValue("Accept-Ranges"));
  SetAge(AFields.GetFieldValue("Age"));
  SetAllow(AFields.GetFieldValue("Allow"));
  SetContentRange(AFields.GetFieldValue("Content-Range"));
  SetContentDisposition(AFields.GetFieldValue("Content-Disposition"));
  SetETag(AFields.GetFieldValue("ETag"));
  SetLocation(AFields.GetFieldValue("Location"));
  SetRetryAfter(AFields.GetFieldValue("Retry-After"));
  SetServer(AFields.GetFieldValue("Server"));
  // A server or proxy may offer several schemes in separate fields of the same name, so every
  // occurrence is collected. Two Proxy-Authenticate fields, "NTLM" and "Basic realm=x", give two
  // entries in that order. The comparison expects Names() to hold lower-case names.
  for (int i = 0; i < AFields.Names().Count(); ++i) {
    const std::string& name = AFields.Names()[i];
    if (name == "www-authenticate") FAuthenticate->Add(AFields.GetFieldValueTrimmed(i));
    if (name == "proxy-authenticate") FProxyAuthenticate->Add(AFields.GetFieldValueTrimmed(i));
  }
}

void TqvHttpResponseHeader::WriteFields(TqvHeaderFieldList& AFields) {
  AFields.AddField("Allow", FAllow);
  AFields.AddField("Accept-Ranges", FAcceptRanges);
  AFields.AddField("Age", FAge);
  AFields.AddField("Content-Range", FContentRange);
  AFields.AddField("Content-Disposition", FContentDisposition);
  AFields.AddField("ETag", FETag);
  AFields.AddField("Location", FLocation);
  AFields.AddField("Retry-After", FRetryAfter);
  AFields.AddField("Server", FServer);
  // Each challenge is added as a field of its own, mirroring how ReadFields collected them, and in
  // the same order.
  for (int i = 0; i < FAuthenticate->Count(); ++i) AFields.AddField("WWW-Authenticate", FAuthenticate->Strings(i));
  for (int i = 0; i < FProxyAuthenticate->Count(); ++i)
    AFields.AddField("Proxy-Authenticate", FProxyAuthenticate->Strings(i));
  TqvHttpEntityHeader::WriteFields(AFields);
}

}  // namespace qv
