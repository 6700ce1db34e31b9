#pragma once
// Native failures turned into Python exceptions and warnings.
#include <string_view>

#include "lib/python.hpp"

namespace dolvi::lib {

// Raises `type` with `text` as its message; returns null so that a function
// can `return raise(...)`.
PyObject* raise(PyObject* type, std::string_view text);

// The internal-error type: derived directly from BaseException so that a
// handler for Exception does not swallow a broken invariant. Created once,
// the first time it is needed; null with the error set if that fails.
PyObject* internal_error_type();

// Raises the internal-error exception with `text` (a fixed sentence when it
// is empty) and writes a short report to stderr. `thread` names where the
// failure happened; empty means the calling thread. Returns null.
PyObject* raise_internal(std::string_view text, std::string_view thread = {});

// A short line on stderr about an unexpected failure (no Python involved).
void report_failure(std::string_view where, std::string_view text);

// Adds the note "while processing '<param>'" to the pending exception; when
// the note cannot be attached the exception stays as it was.
void add_processing_note(std::string_view param);

// Issues a RuntimeWarning at stack level 1. False when the warnings filter
// turned it into an exception, which is then pending.
bool warn_runtime(std::string_view text);

}  // namespace dolvi::lib
