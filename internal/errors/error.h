// Error values: every fallible operation returns one of these instead of
// throwing. An empty Error means success. Errors are immutable and may be
// shared freely between threads.
#pragma once

#include <memory>
#include <string>

namespace tolvane {

class Error;

// What a concrete error kind implements. Kinds that wrap a cause return it
// from Unwrap so that As/Is can search the whole chain.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Text() const = 0;
  virtual Error Unwrap() const;
};

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::shared_ptr<const ErrorValue> value) : value(std::move(value)) {}

  explicit operator bool() const { return value != nullptr; }
  bool ok() const { return value == nullptr; }

  // The error's text; empty when there is no error.
  std::string Text() const { return value ? value->Text() : std::string(); }
  // The wrapped cause, or no error.
  Error Unwrap() const;

  const ErrorValue* get() const { return value.get(); }

  // Identity: two Errors are equal when they are the same value (sentinels).
  friend bool operator==(const Error& a, const Error& b) { return a.value == b.value; }

 private:
  std::shared_ptr<const ErrorValue> value;
};

// A plain error with a fixed text.
Error NewError(std::string text);
// An error whose text is `text` and whose cause is `cause`.
Error WrapError(std::string text, Error cause);

// An operating-system error number. Its text is the system's reason in
// lower case ("no such file or directory").
class ErrnoError : public ErrorValue {
 public:
  explicit ErrnoError(int number) : number_(number) {}
  int number() const { return number_; }
  std::string Text() const override;

 private:
  int number_;  // named apart from its accessor number()
};

// A failed file-system operation: "op path: reason". Unwraps to ErrnoError.
class PathError : public ErrorValue {
 public:
  PathError(std::string op, std::string path, int number);
  std::string Text() const override;
  Error Unwrap() const override;
  int number() const { return number_; }

 private:
  std::string op, path;
  int number_;  // named apart from its accessor number()
  Error cause;  // made once, so pointers found by As stay valid
};

Error MakeErrno(int number);
Error MakePathError(std::string op, std::string path, int number);

// The system's reason for an errno value, lower-cased as in "permission denied".
std::string ErrnoText(int number);

// Searches err and its chain of causes for a value of kind T. The pointer
// is valid while err lives (every kind keeps its cause).
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto* p = dynamic_cast<const T*>(e.get())) return p;
  }
  return nullptr;
}

// True when target (a sentinel) is err or one of its causes.
bool Is(const Error& err, const Error& target);

// The errno number found in err's chain, or 0.
int ErrnoOf(const Error& err);

}  // namespace tolvane
