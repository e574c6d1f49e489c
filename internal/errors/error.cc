#include "internal/errors/error.h"

#include <cctype>
#include <cstring>

namespace tolvane {

Error ErrorValue::Unwrap() const { return Error(); }

Error Error::Unwrap() const { return value ? value->Unwrap() : Error(); }

namespace {

class textError : public ErrorValue {
 public:
  textError(std::string text, Error cause) : text(std::move(text)), cause(std::move(cause)) {}
  std::string Text() const override { return text; }
  Error Unwrap() const override { return cause; }

 private:
  std::string text;
  Error cause;
};

}  // namespace

Error NewError(std::string text) { return Error(std::make_shared<textError>(std::move(text), Error())); }

Error WrapError(std::string text, Error cause) {
  return Error(std::make_shared<textError>(std::move(text), std::move(cause)));
}

std::string ErrnoText(int number) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(number, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string ErrnoError::Text() const { return ErrnoText(number_); }

std::string PathError::Text() const { return op + " " + path + ": " + ErrnoText(number_); }

PathError::PathError(std::string op, std::string path, int number)
    : op(std::move(op)), path(std::move(path)), number_(number), cause(MakeErrno(number)) {}

Error PathError::Unwrap() const { return cause; }

Error MakeErrno(int number) { return Error(std::make_shared<ErrnoError>(number)); }

Error MakePathError(std::string op, std::string path, int number) {
  return Error(std::make_shared<PathError>(std::move(op), std::move(path), number));
}

bool Is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

int ErrnoOf(const Error& err) {
  if (auto* e = As<ErrnoError>(err)) return e->number();
  if (auto* p = As<PathError>(err)) return p->number();
  return 0;
}

}  // namespace tolvane
