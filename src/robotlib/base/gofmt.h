// Go-style text formatting, so the system's log formats ("read config file
// fail :%v", " (default %q)") are written exactly as they read.
//
// Verbs: %v and %s (text form), %d (decimal), %q (Go-quoted), %w (text form; in
// Errorf it also keeps the operand as the cause), %T (type name, from an ADL
// `GoTypeName(const T&)`), and %%. The number of verbs is checked against the
// number of arguments at compile time.
//
// Text forms: an Error prints its message ("<nil>" when nil); texts as they are;
// integers in decimal; booleans true/false; floats as Go's %v; lists "[a b]";
// records through an ADL `void GoFormat(std::string& out, const T&)` that writes
// "{a b}" with members in field order.
//
// All functions are thread-safe and never fail.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "robotlib/base/error.h"

namespace robot {

namespace gofmt_detail {

void format_argument_count_mismatch();  // not constexpr: names the fault in the compiler's message
void unknown_format_verb();

consteval int CountVerbs(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 1 >= s.size()) unknown_format_verb();
    char v = s[++i];
    if (v == '%') continue;
    if (v != 'v' && v != 's' && v != 'd' && v != 'q' && v != 'w' && v != 'T') unknown_format_verb();
    ++n;
  }
  return n;
}

}  // namespace gofmt_detail

// A format text checked at compile time, carrying the caller's source location
// (the logging helpers use it as CODE_FILE/CODE_LINE).
template <typename... Args>
struct FormatString {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view>
  consteval FormatString(const S& s,  // NOLINT: implicit, like a string literal
                         std::source_location loc = std::source_location::current())
      : str(s), location(loc) {
    if (gofmt_detail::CountVerbs(str) != static_cast<int>(sizeof...(Args))) {
      gofmt_detail::format_argument_count_mismatch();
    }
  }
  std::string_view str;
  std::source_location location;
};

template <typename... Args>
using Format = FormatString<std::type_identity_t<Args>...>;

// Appends Go's %q form of `s` (strconv.Quote).
void AppendQuoted(std::string& out, std::string_view s);

// Appends Go's %v form of a float.
void AppendFloat(std::string& out, double v, bool is_float32);

namespace gofmt_detail {

template <typename T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

template <typename T>
concept HasGoFormat = requires(std::string& out, const T& v) {
  GoFormat(out, v);
};

template <typename T>
concept HasGoTypeName = requires(const T& v) {
  { GoTypeName(v) } -> std::convertible_to<std::string>;
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
void Append(std::string& out, char verb, const T& v);

template <typename T>
void AppendList(std::string& out, char verb, const T& list) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : list) {
    if (!first) out.push_back(' ');
    first = false;
    Append(out, verb, e);
  }
  out.push_back(']');
}

void AppendInt(std::string& out, long long v);
void AppendUint(std::string& out, unsigned long long v);

template <typename T>
void Append(std::string& out, char verb, const T& v) {
  if (verb == 'T') {
    if constexpr (HasGoTypeName<T>) {
      out += GoTypeName(v);
    } else {
      out += "?";
    }
    return;
  }
  if constexpr (std::is_same_v<T, Error>) {
    if (verb == 'q') {
      AppendQuoted(out, v.String());
    } else {
      out += v.String();
    }
  } else if constexpr (StringLike<T>) {
    std::string_view s = v;
    if (verb == 'q') {
      AppendQuoted(out, s);
    } else {
      out.append(s);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    AppendInt(out, static_cast<long long>(v));
  } else if constexpr (std::is_integral_v<T>) {
    AppendUint(out, static_cast<unsigned long long>(v));
  } else if constexpr (std::is_enum_v<T> && !HasGoFormat<T>) {
    AppendInt(out, static_cast<long long>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendFloat(out, static_cast<double>(v), std::is_same_v<T, float>);
  } else if constexpr (HasGoFormat<T>) {
    GoFormat(out, v);
  } else if constexpr (IsVector<T>::value) {
    AppendList(out, verb, v);
  } else {
    static_assert(sizeof(T) == 0, "no Go text form for this type: add GoFormat(std::string&, const T&)");
  }
}

// One argument, type-erased so that the formatting loop is compiled once.
struct Arg {
  const void* value;
  void (*append)(std::string& out, char verb, const void* value);
  const Error* error;  // set when the argument is an Error (for %w)
  bool is_string;
};

template <typename T>
Arg MakeArg(const T& v) {
  Arg a{&v, [](std::string& out, char verb, const void* p) { Append(out, verb, *static_cast<const T*>(p)); }, nullptr,
        StringLike<T>};
  if constexpr (std::is_same_v<T, Error>) a.error = &v;
  return a;
}

// Formats `fmt` with `args`; returns the first %w operand through `wrapped`.
void VFormat(std::string& out, std::string_view fmt, std::span<const Arg> args, Error* wrapped);
void VSprint(std::string& out, std::span<const Arg> args);
void VSprintln(std::string& out, std::span<const Arg> args);

}  // namespace gofmt_detail

template <typename... Args>
std::string Sprintf(Format<Args...> f, const Args&... args) {
  std::string out;
  const gofmt_detail::Arg list[] = {gofmt_detail::MakeArg(args)..., gofmt_detail::Arg{}};
  gofmt_detail::VFormat(out, f.str, std::span(list, sizeof...(Args)), nullptr);
  return out;
}

// Like Go's fmt.Errorf: a %w operand (an Error) is written as its text and kept
// as the new error's cause.
template <typename... Args>
Error Errorf(Format<Args...> f, const Args&... args) {
  std::string out;
  Error wrapped;
  const gofmt_detail::Arg list[] = {gofmt_detail::MakeArg(args)..., gofmt_detail::Arg{}};
  gofmt_detail::VFormat(out, f.str, std::span(list, sizeof...(Args)), &wrapped);
  return Error(std::move(out), std::move(wrapped));
}

// Go's fmt.Sprint: a blank only between two operands neither of which is a text.
template <typename... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  const gofmt_detail::Arg list[] = {gofmt_detail::MakeArg(args)..., gofmt_detail::Arg{}};
  gofmt_detail::VSprint(out, std::span(list, sizeof...(Args)));
  return out;
}

// Go's fmt.Sprintln without the trailing newline: one blank between operands.
template <typename... Args>
std::string Sprintln(const Args&... args) {
  std::string out;
  const gofmt_detail::Arg list[] = {gofmt_detail::MakeArg(args)..., gofmt_detail::Arg{}};
  gofmt_detail::VSprintln(out, std::span(list, sizeof...(Args)));
  return out;
}

}  // namespace robot
