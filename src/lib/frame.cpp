/*
 * Binds one fastcall call's arguments to a Signature's parameters, fills the unbound ones from
 * their default text, converts each in parameter order into an Args, and hands that to the body.
 * bind only places objects in slots and raises TypeError. bind_convert_run adds defaults and
 * conversion, and attaches a note naming the parameter whose conversion failed. run_frame wraps
 * all of it: a C++ bad_alloc becomes MemoryError, and any other escaping C++ exception becomes the
 * internal-error exception.
 */
#include "lib/frame.hpp"

#include <new>
#include <stdexcept>
#include <string>

#include "lib/errors.hpp"

namespace dolvi::lib {

namespace {

// 'a'; 'a' and 'b'; 'a', 'b', and 'c': as the interpreter lists missing names.
std::string list_names(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator depends on both position and count. Two names give "'a' and 'b'". Three give
    // ", " before the second and ", and " before the third.
    if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    text += "'" + std::string(names[i]) + "'";
  }
  return text;
}

bool same_name(PyObject* keyword, std::string_view name) {
  Py_ssize_t size = 0;
  // The size returned is used rather than stopping at a terminator, so a keyword with an embedded
  // NUL cannot match a shorter parameter name.
  const char* text = PyUnicode_AsUTF8AndSize(keyword, &size);
  if (text == nullptr) {
    PyErr_Clear();  // not encodable, so no parameter has that name
    return false;
  }
  return std::string_view(text, static_cast<std::size_t>(size)) == name;
}

// A conversion that runs out of memory (a sequence claiming a huge length,
// say) is a MemoryError like any other conversion failure.
bool convert_or_no_memory(const Param& param, PyObject* object, Value& out) {
  try {
    return convert(param, object, out);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // Only these two exception kinds become MemoryError here; any other C++ exception goes on to
  // run_frame.
  PyErr_NoMemory();
  return false;
}

// Puts each argument in the slot of its parameter, checking in the order the
// interpreter checks its own functions: keywords, then the positional count,
// then missing parameters. False with TypeError pending.
bool bind(const Signature& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          std::vector<PyObject*>& slots) {
  const Py_ssize_t total = static_cast<Py_ssize_t>(s.params.size());
  const std::string fn(s.name);
  // Positional arguments beyond the declared count are not placed, and the count is not checked
  // yet. A call with too many positionals and an unknown keyword therefore reports the keyword.
  for (Py_ssize_t i = 0; i < nargs && i < total; ++i) slots[i] = args[i];

  const Py_ssize_t n_keywords = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  for (Py_ssize_t k = 0; k < n_keywords; ++k) {
    PyObject* keyword = PyTuple_GetItem(kwnames, k);
    if (keyword == nullptr) return false;
    Py_ssize_t slot = 0;
    while (slot < total && !same_name(keyword, s.params[slot].name)) ++slot;
    if (slot == total) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", fn.c_str(),
                   keyword);
      return false;
    }
    // The slot is already filled, either by a positional argument or by an earlier keyword for the
    // same parameter.
    if (slots[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", fn.c_str(),
                   keyword);
      return false;
    }
    // In the vectorcall layout, keyword values follow the nargs positional values in args, in the
    // same order as kwnames.
    slots[slot] = args[nargs + k];
  }

  Py_ssize_t required = 0;
  for (const Param& p : s.params) required += p.required() ? 1 : 0;
  if (nargs > total) {
    // Worked example: with 3 parameters of which 1 is required, passing 5 positionals gives "takes
    // from 1 to 3 positional arguments but 5 were given".
    const std::string takes = required < total
                                  ? "from " + std::to_string(required) + " to " + std::to_string(total) +
                                        " positional arguments"
                                  : std::to_string(total) + " positional argument" + (total == 1 ? "" : "s");
    PyErr_Format(PyExc_TypeError, "%s() takes %s but %zd %s given", fn.c_str(), takes.c_str(), nargs,
                 nargs == 1 ? "was" : "were");
    return false;
  }

  std::vector<std::string_view> missing;
  for (Py_ssize_t i = 0; i < total; ++i) {
    // Only required parameters can be missing; optional ones get their default below.
    if (slots[i] == nullptr && s.params[i].required()) missing.push_back(s.params[i].name);
  }
  if (!missing.empty()) {
    const std::string names = list_names(missing);
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", fn.c_str(),
                 missing.size(), missing.size() == 1 ? "" : "s", names.c_str());
    return false;
  }
  return true;
}

PyObject* bind_convert_run(const Signature& s, Body body, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  std::vector<PyObject*> slots(s.params.size(), nullptr);
  if (!bind(s, args, nargs, kwnames, slots)) return nullptr;
  Args converted(s.params);
  for (std::size_t i = 0; i < s.params.size(); ++i) {
    const Param& param = s.params[i];
    Ref fallback;
    PyObject* given = slots[i];
    if (given == nullptr) {
      // default_object gives a new reference built from the parameter's default text. The Ref
      // keeps it alive until its conversion finishes, and it is dropped at the end of the
      // iteration.
      fallback = Ref::steal(default_object(param.default_text));
      if (!fallback) return nullptr;
      given = fallback.get();
    }
    // A failed conversion stops the loop at the first bad parameter. The parameters after it are
    // never converted.
    if (!convert_or_no_memory(param, given, converted.at(i))) {
      add_processing_note(param.name);
      return nullptr;
    }
  }
  return body(converted);
}

}  // namespace

PyObject* run_frame(const Signature& signature, Body body, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  try {
    return bind_convert_run(signature, body, args, nargs, kwnames);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& failure) {
    return raise_internal(failure.what());
  } catch (...) {
    return raise_internal({});
  }
}

}  // namespace dolvi::lib
