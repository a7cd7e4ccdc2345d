// The base of every error the library raises.
#pragma once

#include <exception>
#include <string>

namespace qv {

class Exception : public std::exception {
public:
  explicit Exception(std::string AMessage) : FMessage(std::move(AMessage)) {}
  ~Exception() override = default;

  const std::string& Message() const noexcept { return FMessage; }
  void SetMessage(std::string AMessage) { FMessage = std::move(AMessage); }
  const char* what() const noexcept override { return FMessage.c_str(); }

private:
  std::string FMessage;
};

// Raised by conversions and assignments that cannot be carried out
// ("Cannot assign a X to a Y", a format argument of the wrong kind).
class EConvertError : public Exception {
public:
  using Exception::Exception;
};

// Raised by file streams; ErrorCode is the errno value.
class EqvFileStreamError : public Exception {
public:
  EqvFileStreamError(std::string AMessage, int AErrorCode)
      : Exception(std::move(AMessage)), FErrorCode(AErrorCode) {}
  int ErrorCode() const noexcept { return FErrorCode; }

private:
  int FErrorCode;
};

}  // namespace qv
