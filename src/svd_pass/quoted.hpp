#pragma once
// A caller's text shown inside a message: in double quotes, with quotes,
// backslashes and control characters escaped, so that it cannot end the
// quotes or break the line.
#include <string>
#include <string_view>

namespace dolvi::svd_pass {

std::string quoted(std::string_view text);

}  // namespace dolvi::svd_pass
