// Home of the NumPy API table: the one process-wide pointer besides the
// internal-error type.
#define DOLVI_NUMPY_API_HOME
#include "lib/numpy.hpp"

namespace dolvi::lib {

bool numpy_ready() {
  if (PyArray_API != nullptr) return true;
  // _import_array, unlike the import_array macro, prints nothing and leaves
  // the caller the real ImportError.
  return _import_array() == 0;
}

}  // namespace dolvi::lib
