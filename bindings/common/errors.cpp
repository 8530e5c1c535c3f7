/*
 * Builds the Python side of errors. restore turns a stored PyErr into the interpreter's error
 * indicator, and quoted_text escapes option values for messages. to_py_error maps a core error's
 * kind to ValueError or RuntimeError. panic_exception_type makes the BaseException-derived class
 * once. restore and panic_exception_type need the interpreter lock, while the other two build only
 * C++ values.
 */
#include "bindings/common/errors.hpp"

#include <cstdio>

namespace _tessaloom {

void PyErr::restore() const {
  // Invalid UTF-8 in the message is replaced instead of failing, so a message carrying raw input
  // bytes still becomes a str.
  PyObject* text = PyUnicode_DecodeUTF8(message_.data(), static_cast<Py_ssize_t>(message_.size()), "replace");
  if (text == nullptr) return;  // the decoding error is set instead
  // PyErr_SetObject takes its own reference to text, so the local reference is released after it.
  PyErr_SetObject(type_, text);
  Py_DECREF(text);
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  auto escape_code = [&](unsigned code) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
    out += buffer;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast to unsigned makes bytes of 0x80 and above compare as 128 to 255 instead of as
    // negative values.
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      escape_code(byte);
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      // U+0080 to U+009F, the second control block, in UTF-8.
      escape_code(static_cast<unsigned char>(text[++i]));
    } else {
      // Printable ASCII passes through unchanged, as does every other byte, including 0xc2
      // followed by 0xa0 or above. Multibyte UTF-8 characters therefore stay intact.
      out += static_cast<char>(byte);
    }
  }
  return out + "\"";
}

PyErr to_py_error(tessaloom_core::Error error) {
  using Kind = tessaloom_core::Error::Kind;
  const bool value_error = error.kind() == Kind::Shape || error.kind() == Kind::InvalidParameter;
  return PyErr(value_error ? PyExc_ValueError : PyExc_RuntimeError, error.display());
}

PyObject* panic_exception_type() {
  // Made once, with the interpreter lock held, and kept for the process.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "tessaloom.PanicException",
      "A broken internal invariant of tessaloom's native code. Derived from BaseException, so that\n"
      "`except Exception` does not swallow it.",
      PyExc_BaseException, nullptr);
  // A failed creation is not retried: the static stays null, and every later call yields
  // SystemError.
  return type != nullptr ? type : PyExc_SystemError;
}

}  // namespace _tessaloom
