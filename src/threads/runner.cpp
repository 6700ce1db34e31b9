/*
 * Turns a captured failure into text: the what() of a std::exception, or a thrown std::string or C
 * string when non-empty; anything else gets a fixed fallback.
 */
#include "threads/runner.hpp"

#include <stdexcept>

namespace dolvi::threads {

std::string panic_message(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    if (error.what() && *error.what()) return error.what();
  } catch (const std::string& text) {
    if (!text.empty()) return text;
  } catch (const char* text) {
    if (text && *text) return text;
  } catch (...) {
  }
  return "a panic without a message";
}

}  // namespace dolvi::threads
