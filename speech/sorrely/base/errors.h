#pragma once

// The engine's few kinds of error. Each carries a one-line English message that reaches users
// unchanged: in the server's error envelope and after "❌ Error: " on the command line.

#include <stdexcept>
#include <string>

namespace sorrely {

class Error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class ValueError : public Error { // an invalid value
public:
  using Error::Error;
};

// The caller's text cannot be spoken as given: it is empty or white space only, too long, holds
// characters the model does not support, or is to be cut into chunks shorter than the engine
// allows. Unlike other invalid values, the caller can mend these by changing the request;
// reason() says which check refused it.
class TextError : public ValueError {
public:
  enum class Reason { kEmpty, kTooLong, kUnsupportedCharacters, kChunkLengthTooSmall };
  TextError(Reason reason, const std::string &message) : ValueError(message), reason_(reason) {}
  Reason reason() const { return reason_; }

private:
  Reason reason_;
};

class NotFoundError : public Error { // a missing file, voice or model
public:
  using Error::Error;
};

class PermissionError : public Error {
public:
  using Error::Error;
};

class TypeError : public Error { // a value of the wrong type
public:
  using Error::Error;
};

class RuntimeError : public Error { // anything that failed while running
public:
  using Error::Error;
};

} // namespace sorrely
