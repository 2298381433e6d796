#pragma once
// The shared logger: one process-wide log file, one record per call, safe from every thread.
//
//   logger::Line("reading certs...");                 // values joined by one blank
//   logger::Printf("cert opening failed %s\n", err);  // %s text, %d integer
//   logger::Fatal("cannot listen:", err);              // then the process ends with status 1
//
// Each record carries the base name and line of its caller, taken from the call site.
#include <concepts>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utils/result.h"

namespace orvel::logger {

// The first argument of every log call: its text plus where the call was written.
struct Located {
  std::string_view text;
  std::source_location where;

  template <class T>
  requires std::convertible_to<const T&, std::string_view> Located(
      const T& t, std::source_location w = std::source_location::current())
      : text(t), where(w) {}
};

std::string NumberText(double v);

// One value in its text form.
template <class T>
std::string ToText(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Error>) {
    return v.message;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else {
    static_assert(std::is_floating_point_v<T>, "no text form for this type");
    return NumberText(v);
  }
}

// Creates (or empties) the log file at $HOME/.orvel-client.log. Ends the process when it
// cannot: status 1 with a dated line on standard error when HOME is unset or empty, status 2
// with the open error when the file cannot be opened.
void OpenLogFile();

// Fills "%s" and "%d" placeholders in order; "%%" is a literal percent sign.
std::string Format(std::string_view format, const std::vector<std::string>& values);

// The record exactly as it goes to the file, for the given local time.
std::string Record(std::string_view file, unsigned line, std::string_view message);

void Write(const std::source_location& where, std::string_view message);
[[noreturn]] void Die(const std::source_location& where, std::string_view message);

template <class... T>
void Line(Located first, const T&... rest) {
  std::string message(first.text);
  ((message += ' ', message += ToText(rest)), ...);
  Write(first.where, message);
}

template <class... T>
void Printf(Located format, const T&... values) {
  Write(format.where, Format(format.text, {ToText(values)...}));
}

template <class... T>
[[noreturn]] void Fatal(Located first, const T&... rest) {
  std::string message(first.text);
  ((message += ' ', message += ToText(rest)), ...);
  Die(first.where, message);
}

// The date and time prefix of a record, "2006/01/02 15:04:05", in local time.
std::string Timestamp();

}  // namespace orvel::logger
