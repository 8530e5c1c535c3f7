// A text argument that names one value of an enum (a `flavor`, a `method`): one constexpr table of
// names and values per choice, the lookup of a text in it, and the listings of its names that
// messages show, so the accepted texts and the texts a message lists cannot disagree. Case matters.
// A value may have several names; the listings show every entry.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessaloom_core::choice {

template <class Value>
struct Named {
  std::string_view name;
  Value value;
};

template <class Value, std::size_t N>
using Table = std::array<Named<Value>, N>;

// The value `text` names, nothing for any other text.
template <class Value, std::size_t N>
constexpr std::optional<Value> parse(const Table<Value, N>& table, std::string_view text) {
  for (const Named<Value>& entry : table) {
    if (entry.name == text) return entry.value;
  }
  return std::nullopt;
}

// The names separated by commas: "seurat, cell_ranger".
template <class Value, std::size_t N>
std::string names_listed(const Table<Value, N>& table) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ", ";
    out += table[i].name;
  }
  return out;
}

// The names quoted, the last one after "or": "'seurat' or 'cell_ranger'", "'auto', 'exact' or 'fft'".
template <class Value, std::size_t N>
std::string names_as_alternatives(const Table<Value, N>& table) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += (i + 1 == N) ? " or " : ", ";
    out += "'";
    out += table[i].name;
    out += "'";
  }
  return out;
}

}  // namespace tessaloom_core::choice
