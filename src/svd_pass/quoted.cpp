/*
 * Wraps text in double quotes, escaping quote, backslash, newline, carriage return, tab and NUL by
 * name and every other byte below 0x20, or 0x7f, as two lowercase hex digits.
 */
#include "svd_pass/quoted.hpp"

namespace dolvi::svd_pass {

std::string quoted(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // Bytes 0x80 and above pass unchanged; byte 0x1b, for example, becomes \x1b.
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\x";
          out += HEX[byte >> 4];
          out += HEX[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace dolvi::svd_pass
