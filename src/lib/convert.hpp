#pragma once
// Argument conversion: one rule per parameter kind. Every rule either fills
// the native value or leaves a Python exception pending and returns false.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "lib/python.hpp"
#include "lib/signature.hpp"

namespace dolvi::lib {

using Floats = std::vector<double>;
using Uints = std::vector<std::uint64_t>;
using Bytes = std::vector<std::uint8_t>;

template <class T>
constexpr Elem ELEM_OF = [] {
  if constexpr (std::is_same_v<T, double>) return Elem::F64;
  else if constexpr (std::is_same_v<T, float>) return Elem::F32;
  else if constexpr (std::is_same_v<T, std::int32_t>) return Elem::I32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return Elem::I64;
  else static_assert(sizeof(T) == 0, "no array element type for T");
}();

// A borrowed, read-only view of a NumPy array's memory. Holds a reference to
// the array, so the memory stays valid until the view is dropped (with the
// interpreter lock held). Never written.
struct ArrayView {
  Ref owner;
  const char* data = nullptr;
  Elem elem = Elem::F64;
  int ndim = 1;
  Py_ssize_t shape[2] = {0, 0};
  Py_ssize_t strides[2] = {0, 0};  // bytes
  bool flat = false;               // contiguous (row-major) and aligned, or empty

  Py_ssize_t size() const { return ndim == 1 ? shape[0] : shape[0] * shape[1]; }

  // The elements in row-major order; only for flat views of element type T.
  template <class T>
  std::span<const T> span() const {
    if (elem != ELEM_OF<T> || !flat) throw std::logic_error("array read as a flat buffer of the wrong kind");
    if (size() == 0) return {};
    return {reinterpret_cast<const T*>(data), static_cast<std::size_t>(size())};
  }
};

// A converted argument; monostate stands for None where None is accepted.
using Value = std::variant<std::monostate, ArrayView, std::uint64_t, std::int64_t, double, bool,
                           std::string, Floats, Uints, Bytes, Ref>;

// Converts `object` by the rule of `param` (without adding the note).
bool convert(const Param& param, PyObject* object, Value& out);

// The rules, for functions that convert an argument themselves.
bool to_array(PyObject* object, Elem elem, int ndim, ArrayView& out);
bool to_uint(PyObject* object, std::uint64_t& out);
bool to_int(PyObject* object, std::int64_t& out);
bool to_float(PyObject* object, double& out);
bool to_bool(PyObject* object, bool& out);
bool to_str(PyObject* object, std::string& out);
bool to_floats(PyObject* object, Floats& out);
bool to_uints(PyObject* object, Uints& out);
bool to_byte_codes(PyObject* object, Bytes& out);

// TypeError "The given array is not contiguous or is misaligned." unless the
// view is flat.
bool require_flat(const ArrayView& view);

// The object a default literal stands for (None, True, False, "text", ...),
// or null with the error set.
PyObject* default_object(std::string_view literal);

}  // namespace dolvi::lib
