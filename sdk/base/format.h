// Printf-style formatting with the verbs the system's messages use:
//   %v  default text form (numbers in decimal, errors by their message)
//   %w  an error's message; `Errorf` also keeps that error as a wrapped cause
//   %d  decimal integer      %s  text      %q  double-quoted text with escapes
//   %x  hexadecimal          %#x hexadecimal with the 0x prefix      %%  a percent sign
// Mismatched arguments print in the %v form; a missing argument prints
// "%!v(MISSING)" so that a bad format never crashes a log line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "sdk/base/error.h"

namespace base {

class FmtArg {
 public:
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  FmtArg(T v) : v_(static_cast<int64_t>(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  FmtArg(T v) : v_(static_cast<uint64_t>(v)) {}
  FmtArg(bool v) : v_(v) {}
  FmtArg(double v) : v_(v) {}
  FmtArg(std::string_view v) : v_(std::string(v)) {}
  FmtArg(const std::string& v) : v_(v) {}
  FmtArg(const char* v) : v_(std::string(v ? v : "")) {}
  FmtArg(Error v) : v_(std::move(v)) {}

  using Value = std::variant<int64_t, uint64_t, bool, double, std::string, Error>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};

// Formats `fmt` with `args`.
std::string Sprintf(std::string_view fmt, std::initializer_list<FmtArg> args);

// An error whose message is `fmt` formatted; every %w argument is kept as a
// wrapped cause, while %v of an error copies only its text.
Error ErrorfList(std::string_view fmt, std::initializer_list<FmtArg> args);

template <class... A>
std::string Format(std::string_view fmt, A&&... args) {
  return Sprintf(fmt, {FmtArg(std::forward<A>(args))...});
}

template <class... A>
Error Errorf(std::string_view fmt, A&&... args) {
  return ErrorfList(fmt, {FmtArg(std::forward<A>(args))...});
}

// Go-style quoting: double quotes, with \" \\ \n \r \t, \xNN for other
// control or invalid bytes and \uNNNN for non-printing code points.
std::string Quote(std::string_view s);

}  // namespace base
