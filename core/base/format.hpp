// Values written into error messages: integers in decimal, floats as the shortest decimal that reads
// back as the same float of its width, without exponent ("0.1", "2.5", "-1", "-0", "NaN", "inf").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaloom_core::format {

std::string float_text(float value);
std::string float_text(double value);

inline std::string value_text(float value) { return float_text(value); }
inline std::string value_text(double value) { return float_text(value); }
inline std::string value_text(std::uint64_t value) { return std::to_string(value); }
inline std::string value_text(std::uint32_t value) { return std::to_string(value); }
inline std::string value_text(std::int64_t value) { return std::to_string(value); }
inline std::string value_text(std::int32_t value) { return std::to_string(value); }
inline std::string value_text(std::string_view value) { return std::string(value); }
inline std::string value_text(const char* value) { return std::string(value); }

// A 2-D shape as numpy writes it: "(5, 3)".
inline std::string shape_text(std::size_t rows, std::size_t cols) {
  return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

}  // namespace tessaloom_core::format
