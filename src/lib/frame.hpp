#pragma once
// The frame every module function runs in: bind the arguments to the
// declared parameters, convert them in parameter order, run the body, and
// turn any C++ failure that escapes it into the internal-error exception.
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/convert.hpp"
#include "lib/python.hpp"
#include "lib/signature.hpp"

namespace dolvi::lib {

// The converted arguments of one call, looked up by parameter name. Asking
// for a name that is not declared, or for the wrong kind, is a bug in the
// function and surfaces as the internal-error exception.
class Args {
 public:
  explicit Args(std::span<const Param> params) : params_(params), values_(params.size()) {}

  Value& at(std::size_t index) { return values_.at(index); }

  template <class T>
  T& get(std::string_view name) {
    T* value = get_if<T>(name);
    if (value == nullptr) throw std::logic_error("parameter '" + std::string(name) + "' is None");
    return *value;
  }

  // Null when the argument was None.
  template <class T>
  T* get_if(std::string_view name) {
    Value& value = values_[index_of(name)];
    if (std::holds_alternative<std::monostate>(value)) return nullptr;
    T* typed = std::get_if<T>(&value);
    if (typed == nullptr) {
      throw std::logic_error("parameter '" + std::string(name) + "' read as another kind");
    }
    return typed;
  }

 private:
  std::size_t index_of(std::string_view name) const {
    for (std::size_t i = 0; i < params_.size(); ++i) {
      if (params_[i].name == name) return i;
    }
    throw std::logic_error("no parameter '" + std::string(name) + "'");
  }

  std::span<const Param> params_;
  std::vector<Value> values_;
};

// A function's own work: reads its arguments, returns a new reference or
// null with an exception pending.
using Body = PyObject* (*)(Args&);

// Binds and converts, then runs `body`. `args`/`nargs`/`kwnames` as in a
// METH_FASTCALL | METH_KEYWORDS call.
PyObject* run_frame(const Signature& signature, Body body, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames);

// Parameters with defaults come after the required ones; names are unique.
constexpr bool well_formed(const Signature& s) {
  bool seen_default = false;
  for (std::size_t i = 0; i < s.params.size(); ++i) {
    const Param& p = s.params[i];
    if (p.name.empty() || (!p.shown.empty() && p.required())) return false;
    if (p.required() && seen_default) return false;
    seen_default = seen_default || !p.required();
    for (std::size_t j = 0; j < i; ++j) {
      if (s.params[j].name == p.name) return false;
    }
  }
  return !s.name.empty();
}

template <const Signature& S, Body B>
PyObject* fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_frame(S, B, args, nargs, kwnames);
}

template <const Signature& S, Body B>
PyObject* noargs(PyObject*, PyObject*) {
  return run_frame(S, B, nullptr, 0, nullptr);
}

// The method record the module adds as a built-in function. A function
// without parameters takes no arguments at all, so the interpreter words
// the error for any it is given.
template <const Signature& S, Body B>
PyMethodDef method() {
  static_assert(well_formed(S), "required parameters first, unique names");
  if constexpr (S.params.empty()) {
    return {S.name.data(), noargs<S, B>, METH_NOARGS, DOCSTRING<S>.data()};
  } else {
    return {S.name.data(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall<S, B>)),
            METH_FASTCALL | METH_KEYWORDS, DOCSTRING<S>.data()};
  }
}

}  // namespace dolvi::lib
