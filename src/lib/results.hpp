#pragma once
// Results handed to Python: new NumPy arrays that own their memory, tuples.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <type_traits>

#include "lib/numpy.hpp"
#include "lib/python.hpp"

namespace dolvi::lib {

template <class T>
constexpr int TYPENUM_OF = [] {
  if constexpr (std::is_same_v<T, double>) return NPY_FLOAT64;
  else if constexpr (std::is_same_v<T, float>) return NPY_FLOAT32;
  else if constexpr (std::is_same_v<T, std::int32_t>) return NPY_INT32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return NPY_INT64;
  else static_assert(sizeof(T) == 0, "no NumPy dtype for T");
}();

// A new C-ordered array and its memory, which a computation may fill (also
// with the lock released: memory is not a Python object) before it is
// handed to Python.
template <class T>
struct NewArray {
  Ref object;
  std::span<T> data;
};

// Uninitialised; nullopt with MemoryError (or NumPy's error) pending.
template <class T>
std::optional<NewArray<T>> new_array(std::initializer_list<std::size_t> shape) {
  if (!numpy_ready()) return std::nullopt;
  npy_intp dims[2] = {0, 0};
  int nd = 0;
  std::size_t count = 1;
  for (std::size_t extent : shape) {
    if (nd == 2 || extent > static_cast<std::size_t>(NPY_MAX_INTP)) {
      PyErr_NoMemory();
      return std::nullopt;
    }
    dims[nd++] = static_cast<npy_intp>(extent);
    count *= extent;
  }
  Ref object = Ref::steal(PyArray_SimpleNew(nd, dims, TYPENUM_OF<T>));
  if (!object) return std::nullopt;
  T* data = static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(object.get())));
  return NewArray<T>{std::move(object), std::span<T>(data, count)};
}

// A new tuple of the given objects (the Refs keep theirs).
template <class... Items>
PyObject* tuple_of(const Items&... items) {
  return PyTuple_Pack(static_cast<Py_ssize_t>(sizeof...(items)), items.get()...);
}

}  // namespace dolvi::lib
