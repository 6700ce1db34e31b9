/*
 * Picks the matrix layout a pass reads and resolves it from stored metadata. An explicit "csr" or
 * "csc" is taken as it is, while "auto" follows which chunks exist. `resolve_layout` returns query
 * and choice failures unchanged.
 */
#include "svd_pass/layout.hpp"

#include "svd_pass/queries.hpp"
#include "svd_pass/quoted.hpp"

namespace dolvi::svd_pass {

std::string_view layout_name(Layout layout) { return layout == Layout::Csr ? "csr" : "csc"; }

Outcome<Layout> choose_layout(std::int64_t n_rows, std::int64_t n_cols, bool has_row_chunks,
                              bool has_column_chunks, std::string_view want, std::string_view matrix_name) {
  if (want == "csr") return Layout::Csr;
  if (want == "csc") return Layout::Csc;
  // The match is exact, so any other spelling or case fails.
  if (want != "auto") return Failure{"layout must be auto, csr or csc, got " + quoted(want)};
  // For example, 100 rows by 200 columns gives CSC, and 300 by 200 gives CSR.
  if (has_row_chunks && has_column_chunks) return n_rows <= n_cols ? Layout::Csc : Layout::Csr;  // ties: csc
  if (has_row_chunks) return Layout::Csr;
  if (has_column_chunks) return Layout::Csc;
  return Failure{"matrix " + std::string(matrix_name) + " has no chunks in either layout"};
}

Outcome<ResolvedLayout> resolve_layout(store::Connection& connection, std::string_view matrix_name,
                                       std::string_view want) {
  Outcome<MatrixMeta> meta = matrix_meta(connection, matrix_name);
  if (!meta.ok()) return Failure{meta.failure()};
  const MatrixMeta& m = meta.value();
  Outcome<Layout> layout =
      choose_layout(m.n_rows, m.n_cols, m.has_row_chunks, m.has_column_chunks, want, matrix_name);
  if (!layout.ok()) return Failure{layout.failure()};
  return ResolvedLayout{m.dtype, m.n_rows, m.n_cols, layout.value(), m.has_row_chunks, m.has_column_chunks};
}

}  // namespace dolvi::svd_pass
