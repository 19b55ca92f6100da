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
