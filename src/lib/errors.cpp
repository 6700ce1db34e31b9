/*
 * Reports errors to Python. raise sets an exception whose message is decoded leniently.
 * raise_internal first prints the failure, with the thread's id and name, to stderr, then raises
 * the module's own BaseException subclass, which is created on first use. add_processing_note
 * names the parameter on a pending exception, and warn_runtime issues a RuntimeWarning.
 */
#include "lib/errors.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace dolvi::lib {

namespace {

constexpr std::string_view NO_TEXT = "an internal failure occurred without a description";

// Created under the interpreter lock and kept for the life of the process.
PyObject* INTERNAL_ERROR_TYPE = nullptr;

// Messages are ours or the system's; a stray invalid byte must not turn the
// report of one failure into another.
PyObject* message_str(std::string_view text) {
  // "replace" turns each invalid byte into U+FFFD instead of failing the decode.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

std::string calling_thread() {
  char name[64] = "";
  // If the name cannot be read it stays empty, giving text such as "thread 1234 ()".
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return "thread " + std::to_string(static_cast<long long>(gettid())) + " (" + name + ")";
}

}  // namespace

PyObject* raise(PyObject* type, std::string_view text) {
  Ref message = Ref::steal(message_str(text));
  // If the message cannot be built, the decoding error stays pending instead; either way null is
  // returned for callers to pass on.
  if (message) PyErr_SetObject(type, message.get());
  return nullptr;
}

PyObject* internal_error_type() {
  if (INTERNAL_ERROR_TYPE == nullptr) {
    PyObject* made = PyErr_NewExceptionWithDoc(
        "_dolvi.InternalError",
        "A violated internal invariant of _dolvi, or an unexpected failure inside its "
        "parallel work. Derived from BaseException so that handlers for Exception do not "
        "hide it; its single argument is the failure text.",
        PyExc_BaseException, nullptr);
    // Null with the creation error pending; the caller returns it without raising.
    if (made == nullptr) return nullptr;
    // Creating the type may run Python code; another thread may have won.
    if (INTERNAL_ERROR_TYPE == nullptr) {
      INTERNAL_ERROR_TYPE = made;
    } else {
      Py_DECREF(made);
    }
  }
  return INTERNAL_ERROR_TYPE;
}

void report_failure(std::string_view where, std::string_view text) {
  std::fprintf(stderr, "_dolvi: unexpected failure in %.*s: %.*s\n",
               static_cast<int>(where.size()), where.data(), static_cast<int>(text.size()),
               text.data());
  std::fflush(stderr);
}

PyObject* raise_internal(std::string_view text, std::string_view thread) {
  if (text.empty()) text = NO_TEXT;
  const std::string where = thread.empty() ? calling_thread() : std::string(thread);
  // Printed before the type is fetched, so the failure is reported even if making the type fails.
  report_failure(where, text);
  PyObject* type = internal_error_type();
  if (type == nullptr) return nullptr;
  return raise(type, text);
}

void add_processing_note(std::string_view param) {
  PyObject* raised = PyErr_GetRaisedException();
  // With no pending exception there is nothing to annotate.
  if (raised == nullptr) return;
  const std::string note = "while processing '" + std::string(param) + "'";
  Ref text = Ref::steal(message_str(note));
  Ref done = text ? Ref::steal(PyObject_CallMethod(raised, "add_note", "O", text.get())) : Ref();
  // A failing add_note is dropped so that the original exception is the one restored.
  if (!done) PyErr_Clear();
  PyErr_SetRaisedException(raised);
}

bool warn_runtime(std::string_view text) {
  const std::string message(text);
  // False when warnings are turned into errors; the exception is then pending.
  return PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) == 0;
}

}  // namespace dolvi::lib
