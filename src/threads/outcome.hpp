#pragma once
// A kernel's answer: a value, or the text of why there is none.
// Kernels never throw across the module frame for expected failures; the
// frame turns the text into the exception the caller documents.
#include <string>
#include <utility>
#include <variant>

namespace dolvi {

struct Failure {
  std::string text;
};

template <class T>
class Outcome {
 public:
  Outcome(T value) : state_(std::move(value)) {}
  Outcome(Failure failure) : state_(std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  const std::string& failure() const { return std::get<1>(state_).text; }

 private:
  std::variant<T, Failure> state_;
};

}  // namespace dolvi
