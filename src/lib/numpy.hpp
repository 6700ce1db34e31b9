#pragma once
// NumPy's C API. The API table is looked up in whichever layout the running
// NumPy has (numpy._core for 2.x, numpy.core for 1.x) the first time a call
// needs it; the build targets the 1.23 feature level so both runtimes work.
#include "lib/python.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL DOLVI_ARRAY_API
#ifndef DOLVI_NUMPY_API_HOME
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace dolvi::lib {

// Loads the API table on first use. False with the import error set.
bool numpy_ready();

}  // namespace dolvi::lib
