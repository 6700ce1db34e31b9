#pragma once
// A module function's parameters, declared once. Binding, conversion and the
// signature block at the head of the docstring all follow from this table.
// No Python here: declarations are compile-time constants.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace dolvi::lib {

enum class Kind : std::uint8_t {
  Array,      // NumPy array of one exact dtype and rank, borrowed read-only
  Uint,       // unsigned 64-bit integer (int or __index__)
  Int,        // signed 64-bit integer (int or __index__)
  Float,      // double, as float() would convert it
  Bool,       // True, False or a NumPy bool scalar
  Str,        // str, as UTF-8
  FloatSeq,   // any sequence but str, items as Float, copied
  UintSeq,    // any sequence but str, items as Uint, copied
  ByteCodes,  // bytes or bytearray, or any sequence but str of ints 0..255, copied
  Object,     // any object, borrowed
};

enum class Elem : std::uint8_t { F64, F32, I32, I64 };

struct Param {
  std::string_view name;
  Kind kind;
  std::string_view default_text = {};  // a Python literal; empty: required
  std::string_view shown = {};         // default as the signature shows it, if not the literal
  bool accepts_none = false;
  bool flat = false;  // arrays: contiguous and aligned unless empty
  Elem elem = Elem::F64;
  int ndim = 1;

  constexpr bool required() const { return default_text.empty(); }
  constexpr std::string_view signature_default() const {
    return shown.empty() ? default_text : shown;
  }

  constexpr Param defaults(std::string_view literal) const {
    Param p = *this;
    p.default_text = literal;
    return p;
  }
  constexpr Param or_none() const {
    Param p = *this;
    p.accepts_none = true;
    return p;
  }
  constexpr Param shown_as(std::string_view text) const {
    Param p = *this;
    p.shown = text;
    return p;
  }
  // Read as one flat buffer.
  constexpr Param as_flat() const {
    Param p = *this;
    p.flat = true;
    return p;
  }
};

namespace param {
constexpr Param array(std::string_view name, Elem elem) { return {name, Kind::Array, {}, {}, false, false, elem, 1}; }
constexpr Param matrix(std::string_view name) { return {name, Kind::Array, {}, {}, false, false, Elem::F64, 2}; }
constexpr Param uint(std::string_view name) { return {name, Kind::Uint}; }
constexpr Param int64(std::string_view name) { return {name, Kind::Int}; }
constexpr Param real(std::string_view name) { return {name, Kind::Float}; }
constexpr Param boolean(std::string_view name) { return {name, Kind::Bool}; }
constexpr Param str(std::string_view name) { return {name, Kind::Str}; }
constexpr Param floats(std::string_view name) { return {name, Kind::FloatSeq}; }
constexpr Param uints(std::string_view name) { return {name, Kind::UintSeq}; }
constexpr Param byte_codes(std::string_view name) { return {name, Kind::ByteCodes}; }
constexpr Param object(std::string_view name) { return {name, Kind::Object}; }
}  // namespace param

struct Signature {
  std::string_view name;  // must come from a string literal (the interpreter keeps it as char*)
  std::span<const Param> params;
  std::string_view description;
};

// "name(a, b, c=0)\n--\n\n" + description: the block from which the
// interpreter recovers the signature. Counts when `out` is null.
constexpr std::size_t write_docstring(const Signature& s, char* out) {
  std::size_t n = 0;
  auto put = [&](std::string_view text) {
    for (char c : text) {
      if (out) out[n] = c;
      ++n;
    }
  };
  put(s.name);
  put("(");
  for (std::size_t i = 0; i < s.params.size(); ++i) {
    if (i > 0) put(", ");
    put(s.params[i].name);
    if (!s.params[i].required()) {
      put("=");
      put(s.params[i].signature_default());
    }
  }
  put(")\n--\n\n");
  put(s.description);
  if (out) out[n] = '\0';
  return n;
}

template <const Signature& S>
inline constexpr auto DOCSTRING = [] {
  std::array<char, write_docstring(S, nullptr) + 1> text{};
  write_docstring(S, text.data());
  return text;
}();

}  // namespace dolvi::lib
