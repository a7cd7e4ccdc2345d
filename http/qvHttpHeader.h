// HTTP header objects: one property per known field, written into and read
// back from header lines; every other field is kept in ExtraFields.
#pragma once

#include <memory>
#include <string>

#include "../base/qvComponent.h"
#include "../base/qvStringList.h"
#include "../base/qvTypes.h"
#include "qvHeaderFieldList.h"

namespace qv {

// Holds the fields that requests and responses share, and the change notification both use. Values
// stay as text, and an empty string stands for an absent field. The request and response classes
// extend the virtual steps with their own fields.
class TqvHttpEntityHeader : public TqvPersistent {
public:
  TqvHttpEntityHeader();
  ~TqvHttpEntityHeader() override;
  // The lists have a single owner through unique_ptr, so copying is disabled; Assign is the way to
  // take over another header's values.
  TqvHttpEntityHeader(const TqvHttpEntityHeader&) = delete;
  TqvHttpEntityHeader& operator=(const TqvHttpEntityHeader&) = delete;

  void Assign(const TqvPersistent& ASource) override;
  // Virtual so that a derived header can add its own names. During the base constructor a virtual
  // call reaches only the base version, which matters to anyone moving set-up code between
  // constructors.
  virtual void RegisterKnownFields();
  virtual void ReadFields(TqvHeaderFieldList& AFields);
  virtual void WriteFields(TqvHeaderFieldList& AFields);
  // In HTTP, charset and boundary are parameters of Content-Type rather than fields of their own,
  // so this field has its own pair of steps.
  virtual void ReadContentType(TqvHeaderFieldList& AFields);
  virtual void WriteContentType(TqvHeaderFieldList& AFields);
  virtual void CreateLists();
  virtual void Clear();

  // Appends the fields at the end of the header block of ALines.
  void BuildLines(TqvStringList& ALines);
  // TqvHttpProxy parses each complete reply into the same object, then takes the challenges, the
  // keep-alive decision and the body framing from it. After an incomplete reply it does not call
  // this, so the properties still hold the earlier reply.
  void Parse(TqvStringList& ALines);
  // Calls nest and need one EndUpdate each: after two BeginUpdate calls, it is the second
  // EndUpdate that raises OnChanged.
  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

  const std::string& Boundary() const { return FBoundary; }
  void SetBoundary(const std::string& AValue) { SetText(FBoundary, AValue); }
  // TqvHttpProxy decodes the lines of a reply body with this character set.
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(const std::string& AValue) { SetText(FCharSet, AValue); }
  const std::string& CacheControl() const { return FCacheControl; }
  void SetCacheControl(const std::string& AValue) { SetText(FCacheControl, AValue); }
  // TqvHttpProxy::IsKeepAlive falls back to this value when ProxyConnection is empty, unless both
  // sides speak HTTP/1.1.
  const std::string& Connection() const { return FConnection; }
  void SetConnection(const std::string& AValue) { SetText(FConnection, AValue); }
  // TqvHttpProxy inflates the body when the lower-cased value contains "gzip" anywhere, so
  // "x-gzip" counts too.
  const std::string& ContentEncoding() const { return FContentEncoding; }
  void SetContentEncoding(const std::string& AValue) { SetText(FContentEncoding, AValue); }
  const std::string& ContentLanguage() const { return FContentLanguage; }
  void SetContentLanguage(const std::string& AValue) { SetText(FContentLanguage, AValue); }
  // Text rather than a number, so that an absent length differs from "0". For a 407 over HTTP/1.0,
  // TqvHttpProxy::GetBodyLength turns an empty value into -1, which means read until close; " 512
  // " gives 512 and "12a" gives 0.
  const std::string& ContentLength() const { return FContentLength; }
  void SetContentLength(const std::string& AValue) { SetText(FContentLength, AValue); }
  const std::string& ContentType() const { return FContentType; }
  void SetContentType(const std::string& AValue) { SetText(FContentType, AValue); }
  const std::string& ContentVersion() const { return FContentVersion; }
  void SetContentVersion(const std::string& AValue) { SetText(FContentVersion, AValue); }
  const std::string& Date() const { return FDate; }
  void SetDate(const std::string& AValue) { SetText(FDate, AValue); }
  const std::string& Expires() const { return FExpires; }
  void SetExpires(const std::string& AValue) { SetText(FExpires, AValue); }
  const std::string& LastModified() const { return FLastModified; }
  void SetLastModified(const std::string& AValue) { SetText(FLastModified, AValue); }
  // Consulted before Connection. With HTTP/1.1 on both sides the proxy connection is kept unless
  // this says "close"; otherwise it must say "Keep-Alive".
  const std::string& ProxyConnection() const { return FProxyConnection; }
  void SetProxyConnection(const std::string& AValue) { SetText(FProxyConnection, AValue); }
  // The value "chunked", in any letter case, takes precedence over ContentLength when TqvHttpProxy
  // reads a body.
  const std::string& TransferEncoding() const { return FTransferEncoding; }
  void SetTransferEncoding(const std::string& AValue) { SetText(FTransferEncoding, AValue); }
  // Every other field, one "Name: value" line each; content changes raise
  // OnChanged like the other properties.
  TqvStringList& ExtraFields() const { return *FExtraFields; }
  // Copies into the existing list, so references obtained from ExtraFields() stay valid.
  void SetExtraFields(const TqvStringList& AValue) { FExtraFields->Assign(AValue); }
  const TqvStringList& KnownFields() const { return *FKnownFields; }

  // Raised by every change while no update is open, and by each outermost
  // EndUpdate.
  TqvNotifyEvent OnChanged;

protected:
  void Changed();
  // Every string setter here and in the derived classes passes its member by reference, which
  // keeps change handling in one place. A new property should do the same.
  void SetText(std::string& AField, const std::string& AValue);
  void AddKnownField(const std::string& AName);
  // Makes content changes of AList call Changed.
  void WatchList(TqvStringList& AList);

private:
  std::string FBoundary, FCharSet, FCacheControl, FConnection, FContentEncoding, FContentLanguage, FContentLength,
      FContentType, FContentVersion, FDate, FExpires, FLastModified, FProxyConnection, FTransferEncoding;
  std::unique_ptr<TqvStringList> FKnownFields;
  std::unique_ptr<TqvStringList> FExtraFields;
  // A depth rather than a flag, because updates can nest; zero means that none is open.
  int FUpdateCount = 0;
};

// Adds only string fields, so unlike the response header it needs no CreateLists of its own.
class TqvHttpRequestHeader : public TqvHttpEntityHeader {
public:
  TqvHttpRequestHeader();

  void Assign(const TqvPersistent& ASource) override;
  void RegisterKnownFields() override;
  void ReadFields(TqvHeaderFieldList& AFields) override;
  void WriteFields(TqvHeaderFieldList& AFields) override;
  void Clear() override;

  const std::string& Accept() const { return FAccept; }
  void SetAccept(const std::string& AValue) { SetText(FAccept, AValue); }
  const std::string& AcceptCharSet() const { return FAcceptCharSet; }
  void SetAcceptCharSet(const std::string& AValue) { SetText(FAcceptCharSet, AValue); }
  const std::string& AcceptEncoding() const { return FAcceptEncoding; }
  void SetAcceptEncoding(const std::string& AValue) { SetText(FAcceptEncoding, AValue); }
  const std::string& AcceptLanguage() const { return FAcceptLanguage; }
  void SetAcceptLanguage(const std::string& AValue) { SetText(FAcceptLanguage, AValue); }
  const std::string& Authorization() const { return FAuthorization; }
  void SetAuthorization(const std::string& AValue) { SetText(FAuthorization, AValue); }
  // Has no effect on a CONNECT request: TqvHttpProxy removes the Host line and writes the tunnel
  // target instead, such as "[::1]:443".
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& AValue) { SetText(FHost, AValue); }
  // TqvHttpProxy writes its credentials straight into the request lines, so they do not show up
  // here.
  const std::string& ProxyAuthorization() const { return FProxyAuthorization; }
  void SetProxyAuthorization(const std::string& AValue) { SetText(FProxyAuthorization, AValue); }
  const std::string& Range() const { return FRange; }
  void SetRange(const std::string& AValue) { SetText(FRange, AValue); }
  const std::string& Referer() const { return FReferer; }
  void SetReferer(const std::string& AValue) { SetText(FReferer, AValue); }
  // A value set here wins over TqvHttpProxy::UserAgent, which is added only if the field is
  // absent.
  const std::string& UserAgent() const { return FUserAgent; }
  void SetUserAgent(const std::string& AValue) { SetText(FUserAgent, AValue); }

private:
  std::string FAccept, FAcceptCharSet, FAcceptEncoding, FAcceptLanguage, FAuthorization, FHost, FProxyAuthorization,
      FRange, FReferer, FUserAgent;
};

// Adds the response fields, two of which are lists because a server may offer several
// authentication schemes in separate fields.
class TqvHttpResponseHeader : public TqvHttpEntityHeader {
public:
  TqvHttpResponseHeader();

  void Assign(const TqvPersistent& ASource) override;
  void RegisterKnownFields() override;
  void ReadFields(TqvHeaderFieldList& AFields) override;
  void WriteFields(TqvHeaderFieldList& AFields) override;
  // FAuthenticate and FProxyAuthenticate are null until created, and their accessors dereference
  // them unchecked, so this must run before either is used.
  void CreateLists() override;
  void Clear() override;

  const std::string& AcceptRanges() const { return FAcceptRanges; }
  void SetAcceptRanges(const std::string& AValue) { SetText(FAcceptRanges, AValue); }
  const std::string& Age() const { return FAge; }
  void SetAge(const std::string& AValue) { SetText(FAge, AValue); }
  const std::string& Allow() const { return FAllow; }
  void SetAllow(const std::string& AValue) { SetText(FAllow, AValue); }
  // One line per WWW-Authenticate field.
  TqvStringList& Authenticate() const { return *FAuthenticate; }
  void SetAuthenticate(const TqvStringList& AValue) { FAuthenticate->Assign(AValue); }
  const std::string& ContentRange() const { return FContentRange; }
  void SetContentRange(const std::string& AValue) { SetText(FContentRange, AValue); }
  const std::string& ContentDisposition() const { return FContentDisposition; }
  void SetContentDisposition(const std::string& AValue) { SetText(FContentDisposition, AValue); }
  const std::string& ETag() const { return FETag; }
  void SetETag(const std::string& AValue) { SetText(FETag, AValue); }
  const std::string& Location() const { return FLocation; }
  void SetLocation(const std::string& AValue) { SetText(FLocation, AValue); }
  // One line per Proxy-Authenticate field.
  TqvStringList& ProxyAuthenticate() const { return *FProxyAuthenticate; }
  void SetProxyAuthenticate(const TqvStringList& AValue) { FProxyAuthenticate->Assign(AValue); }
  const std::string& RetryAfter() const { return FRetryAfter; }
  void SetRetryAfter(const std::string& AValue) { SetText(FRetryAfter, AValue); }
  const std::string& Server() const { return FServer; }
  void SetServer(const std::string& AValue) { SetText(FServer, AValue); }

private:
  std::string FAcceptRanges, FAge, FAllow, FContentRange, FContentDisposition, FETag, FLocation, FRetryAfter, FServer;
  std::unique_ptr<TqvStringList> FAuthenticate;
  // After a 407, TqvHttpProxy::AnswerChallenge passes this list on as the challenges to choose a
  // scheme from.
  std::unique_ptr<TqvStringList> FProxyAuthenticate;
};

}  // namespace qv
