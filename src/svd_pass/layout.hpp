#pragma once
// Which layout a pass reads: the one the caller names, else the one on
// disk; with both on disk, column-major unless there are more rows than
// columns.
#include <cstdint>
#include <string>
#include <string_view>

#include "store/connection.hpp"
#include "svd_pass/chunk.hpp"
#include "threads/outcome.hpp"

namespace dolvi::svd_pass {

// "csr" or "csc".
std::string_view layout_name(Layout layout);

// `want` is "auto", "csr" or "csc", exactly. An explicit layout is taken
// whatever is on disk.
Outcome<Layout> choose_layout(std::int64_t n_rows, std::int64_t n_cols, bool has_row_chunks,
                              bool has_column_chunks, std::string_view want, std::string_view matrix_name);

struct ResolvedLayout {
  std::string dtype;
  std::int64_t n_rows = 0;
  std::int64_t n_cols = 0;
  Layout layout = Layout::Csr;
  bool has_row_chunks = false;
  bool has_column_chunks = false;
};

// The metadata query, then choose_layout on its facts.
Outcome<ResolvedLayout> resolve_layout(store::Connection& connection, std::string_view matrix_name,
                                       std::string_view want);

}  // namespace dolvi::svd_pass
