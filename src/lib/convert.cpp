/*
 * Turns Python arguments into native values, one rule per parameter kind, with convert dispatching
 * on Param::kind and wrapping the result in the Value variant. Arrays become borrowed views that
 * hold a reference; sequences are copied, and a plain one-dimensional NumPy array takes a
 * raw-memory fast path. When that path cannot give the same result, the per-item rule runs instead
 * and raises the error. Each rule that fails returns false and leaves a Python exception set.
 */
#include <algorithm>
#include "lib/convert.hpp"

#include <cstring>
#include <limits>
#include <type_traits>
#include <string_view>

#include "lib/errors.hpp"
#include "lib/numpy.hpp"

namespace dolvi::lib {

namespace {

std::string type_name(PyTypeObject* type) {
  // A name that cannot be fetched or encoded becomes "?", with its error cleared so it cannot hide
  // the TypeError about to be raised.
  Ref name = Ref::steal(PyType_GetName(type));
  const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return text;
}

// TypeError in the module's one wording for a value of the wrong kind.
bool not_instance(PyObject* object, std::string_view expected) {
  const std::string quoted = "'" + std::string(expected) + "'";
  raise(PyExc_TypeError, object == Py_None
                             ? "'None' is not an instance of " + quoted
                             : "'" + type_name(Py_TYPE(object)) + "' object is not an instance of " +
                                   quoted);
  // Always false, so a rule can return this call directly.
  return false;
}

int typenum_of(Elem elem) {
  switch (elem) {
    case Elem::F64: return NPY_FLOAT64;
    case Elem::F32: return NPY_FLOAT32;
    case Elem::I32: return NPY_INT32;
    case Elem::I64: return NPY_INT64;
  }
  return NPY_NOTYPE;
}

bool has_elem(PyArrayObject* array, Elem elem) {
  // Descriptors are compared by equivalence, not identity, so any dtype NumPy treats as the same
  // type as the wanted one is accepted.
  PyArray_Descr* wanted = PyArray_DescrFromType(typenum_of(elem));
  if (wanted == nullptr) {
    PyErr_Clear();
    return false;
  }
  const bool same = PyArray_EquivTypes(PyArray_DESCR(array), wanted);
  Py_DECREF(wanted);
  return same;
}

bool is_numpy_bool(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  // Recognised by module and type name rather than by the NumPy C API. Both "bool" and "bool_" are
  // accepted.
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  Ref name = Ref::steal(PyType_GetName(type));
  if (!module || !name) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(module.get()) &&
         PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
         (PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0);
}

bool to_byte_code(PyObject* object, std::uint8_t& out) {
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return false;
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return false;
  // For example, 256 or -1 raise OverflowError here, while PyNumber_Index has already refused
  // floats with a TypeError.
  if (value < 0 || value > 255) {
    raise(PyExc_OverflowError, "byte code " + std::to_string(value) + " is outside 0..255");
    return false;
  }
  out = static_cast<std::uint8_t>(value);
  return true;
}

// Whether a source element can be stored as T exactly as the per-item rule
// would store it; when not, the per-item rule decides (and words the error).
template <class T, class Src>
bool fits(Src value) {
  if constexpr (std::is_same_v<T, double>) {
    return true;  // float() of a NumPy number is the C conversion
  } else if constexpr (std::is_floating_point_v<Src>) {
    // Returning false sends the whole array to the per-item rule, whose PyNumber_Index raises the
    // TypeError.
    return false;  // floats are not integers
  } else if constexpr (std::is_signed_v<Src>) {
    // Negative or too large values also defer, so the per-item rule raises its OverflowError. For
    // T = uint8_t, 300 fails this test.
    return value >= 0 && static_cast<unsigned long long>(value) <= std::numeric_limits<T>::max();
  } else {
    return static_cast<unsigned long long>(value) <= std::numeric_limits<T>::max();
  }
}

template <class T, class Src>
bool read_elements(PyArrayObject* array, std::vector<T>& out) {
  const Py_ssize_t n = PyArray_DIM(array, 0);
  const Py_ssize_t stride = PyArray_STRIDE(array, 0);
  const char* base = PyArray_BYTES(array);
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Src value;
    // memcpy reads each element through the byte stride, so strided and unaligned arrays are read
    // correctly.
    std::memcpy(&value, base + i * stride, sizeof(Src));
    // On the first value that does not fit, `out` is left partly filled; copy_sequence clears it
    // before the per-item pass.
    if (!fits<T>(value)) return false;
    out[static_cast<std::size_t>(i)] = static_cast<T>(value);
  }
  return true;
}

// A plain one-dimensional ndarray of a native-order number type is copied
// without one scalar object per element. False when the per-item rule must
// run instead (another kind of object, or a value it would refuse).
template <class T>
bool copy_plain_array(PyObject* object, std::vector<T>& out) {
  // Lists and tuples go straight to the item loop without touching NumPy.
  if (PyList_Check(object) || PyTuple_Check(object)) return false;
  if (!numpy_ready()) {
    PyErr_Clear();
    return false;
  }
  // Subclasses are excluded; they may define their own item access, which the per-item rule would
  // honour.
  if (!PyArray_CheckExact(object)) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  // The raw read assumes native byte order, so byte-swapped arrays take the per-item path.
  if (PyArray_NDIM(array) != 1 || !PyArray_ISNOTSWAPPED(array)) return false;
  switch (PyArray_TYPE(array)) {
    case NPY_DOUBLE: return read_elements<T, double>(array, out);
    case NPY_FLOAT: return read_elements<T, float>(array, out);
    case NPY_BYTE: return read_elements<T, signed char>(array, out);
    case NPY_UBYTE: return read_elements<T, unsigned char>(array, out);
    case NPY_SHORT: return read_elements<T, short>(array, out);
    case NPY_USHORT: return read_elements<T, unsigned short>(array, out);
    case NPY_INT: return read_elements<T, int>(array, out);
    case NPY_UINT: return read_elements<T, unsigned int>(array, out);
    case NPY_LONG: return read_elements<T, long>(array, out);
    case NPY_ULONG: return read_elements<T, unsigned long>(array, out);
    case NPY_LONGLONG: return read_elements<T, long long>(array, out);
    case NPY_ULONGLONG: return read_elements<T, unsigned long long>(array, out);
    default: return false;
  }
}

template <class T, class Rule>
bool copy_sequence(PyObject* object, std::vector<T>& out, Rule item) {
  // A str is itself a sequence, so without this check "abc" would be taken item by item.
  if (PyUnicode_Check(object)) {
    raise(PyExc_TypeError, "'str' is not accepted as a sequence");
    return false;
  }
  if (object == Py_None || !PySequence_Check(object)) return not_instance(object, "Sequence");
  // On success the fast path has already filled `out` completely.
  if (copy_plain_array(object, out)) return true;
  const Py_ssize_t n = PySequence_Size(object);
  if (n < 0) return false;
  out.clear();
  // A length is only a claim until the items are fetched: reserve modestly.
  out.reserve(std::min<std::size_t>(static_cast<std::size_t>(n), std::size_t{1} << 16));
  // Items are fetched one by one: converting one may run Python code that
  // changes the sequence, which then fails cleanly with IndexError.
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref element = Ref::steal(PySequence_GetItem(object, i));
    if (!element) return false;
    T value{};
    if (!item(element.get(), value)) return false;
    out.push_back(value);
  }
  return true;
}

// Runs one scalar or sequence rule and moves its result into the variant; on failure `out` keeps
// its previous value.
template <class T>
bool store(bool (*rule)(PyObject*, T&), PyObject* object, Value& out) {
  T value{};
  if (!rule(object, value)) return false;
  out = std::move(value);
  return true;
}

}  // namespace

bool to_array(PyObject* object, Elem elem, int ndim, ArrayView& out) {
  if (!numpy_ready()) return false;
  // Both a non-array and an array of the wrong shape or dtype get the same message, which names
  // the expected type "ndarray".
  if (!PyArray_Check(object)) return not_instance(object, type_name(&PyArray_Type));
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (PyArray_NDIM(array) != ndim || !has_elem(array, elem)) {
    return not_instance(object, type_name(&PyArray_Type));
  }
  // The reference keeps the array's memory alive for as long as the view exists.
  out.owner = Ref::borrow(object);
  out.data = PyArray_BYTES(array);
  out.elem = elem;
  out.ndim = ndim;
  for (int d = 0; d < ndim; ++d) {
    out.shape[d] = PyArray_DIM(array, d);
    out.strides[d] = PyArray_STRIDE(array, d);
  }
  // An empty array counts as flat whatever its flags, so span() can return an empty span for it.
  out.flat = PyArray_SIZE(array) == 0 ||
             (PyArray_IS_C_CONTIGUOUS(array) && PyArray_ISALIGNED(array));
  return true;
}

bool require_flat(const ArrayView& view) {
  if (view.flat) return true;
  raise(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
  return false;
}

bool to_uint(PyObject* object, std::uint64_t& out) {
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return false;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // ULLONG_MAX is a valid result, so only a pending error marks failure; negative numbers raise
  // OverflowError here.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool to_int(PyObject* object, std::int64_t& out) {
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return false;
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool to_float(PyObject* object, double& out) {
  // Any object convertible by float() is accepted, including ints; -1.0 is a valid value, so a
  // pending error decides.
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool to_bool(PyObject* object, bool& out) {
  if (object == Py_True || object == Py_False) {
    out = object == Py_True;
    return true;
  }
  // Only real booleans are accepted; 0, 1 and other truthy objects are refused with TypeError.
  if (object == Py_None || !is_numpy_bool(object)) return not_instance(object, "bool");
  const int truth = PyObject_IsTrue(object);
  if (truth < 0) return false;
  out = truth == 1;
  return true;
}

bool to_str(PyObject* object, std::string& out) {
  if (object == Py_None || !PyUnicode_Check(object)) return not_instance(object, "str");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) return false;
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

bool to_floats(PyObject* object, Floats& out) { return copy_sequence(object, out, to_float); }

bool to_uints(PyObject* object, Uints& out) { return copy_sequence(object, out, to_uint); }

bool to_byte_codes(PyObject* object, Bytes& out) {
  // Bytes and bytearray are copied whole, since their elements are already 0..255.
  if (PyBytes_Check(object)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return false;
    out.assign(data, data + size);
    return true;
  }
  if (PyByteArray_Check(object)) {
    const char* data = PyByteArray_AsString(object);
    const Py_ssize_t size = PyByteArray_Size(object);
    if (data == nullptr || size < 0) return false;
    out.assign(data, data + size);
    return true;
  }
  return copy_sequence(object, out, to_byte_code);
}

bool convert(const Param& param, PyObject* object, Value& out) {
  // None is checked before the kind, so it is accepted for any parameter that allows it and then
  // becomes monostate.
  if (param.accepts_none && object == Py_None) {
    out = std::monostate{};
    return true;
  }
  switch (param.kind) {
    case Kind::Array: {
      ArrayView view;
      if (!to_array(object, param.elem, param.ndim, view)) return false;
      // Only parameters marked flat refuse strided or misaligned arrays; others keep the strides
      // in the view.
      if (param.flat && !require_flat(view)) return false;
      out = std::move(view);
      return true;
    }
    case Kind::Uint: return store(to_uint, object, out);
    case Kind::Int: return store(to_int, object, out);
    case Kind::Float: return store(to_float, object, out);
    case Kind::Bool: return store(to_bool, object, out);
    case Kind::Str: return store(to_str, object, out);
    case Kind::FloatSeq: return store(to_floats, object, out);
    case Kind::UintSeq: return store(to_uints, object, out);
    case Kind::ByteCodes: return store(to_byte_codes, object, out);
    case Kind::Object:
      out = Ref::borrow(object);
      return true;
  }
  // Reached only if Kind holds a value outside its listed cases.
  throw std::logic_error("parameter of an unknown kind");
}

PyObject* default_object(std::string_view literal) {
  if (literal == "None") return Py_NewRef(Py_None);
  if (literal == "True") return Py_NewRef(Py_True);
  if (literal == "False") return Py_NewRef(Py_False);
  if (literal.size() >= 2 && literal.front() == '"' && literal.back() == '"') {
    return new_str(literal.substr(1, literal.size() - 2));
  }
  // A '.', an exponent, or an 'n' (as in "inf" or "nan") selects a float, so "0.01", "1e-3" and
  // "inf" become floats and "1000" or "-1" becomes an int.
  if (literal.find_first_of(".eEn") != std::string_view::npos) {
    Ref text = Ref::steal(new_str(literal));
    return text ? PyFloat_FromString(text.get()) : nullptr;
  }
  return PyLong_FromString(std::string(literal).c_str(), nullptr, 10);
}

}  // namespace dolvi::lib
