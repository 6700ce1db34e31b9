// svd_layout and svd_layout_rule: the layout rule, small work on the calling
// thread.
#include "lib/errors.hpp"
#include "lib/frame.hpp"
#include "store/connection.hpp"
#include "svd_pass/layout.hpp"

namespace dolvi::lib {

namespace {

// Only snapshot has a default, True. The two strings are required.
constexpr Param SVD_LAYOUT_PARAMS[] = {
    param::str("talmer_path"),
    param::str("matrix_name"),
    param::boolean("snapshot").defaults("True"),
};

constexpr Signature SVD_LAYOUT_SIGNATURE{
    "svd_layout", SVD_LAYOUT_PARAMS,
    "Tell which layout a pass over the matrix would take, and what is on disk.\n"
    "\n"
    "Returns (layout, has_row_chunks, has_column_chunks, n_rows, n_cols): \"csr\" or\n"
    "\"csc\", whether the store holds row-major and column-major chunks of the matrix,\n"
    "and its shape. snapshot (default True) opens the store immutably, without locks,\n"
    "because this runs inside the process that holds the store open: call it after\n"
    "the write-ahead log has been checkpointed."};

// This opens a read-only connection and resolves the layout with "auto" fixed, so the reported
// layout is always the rule's own choice.
PyObject* svd_layout(Args& args) {
  auto connection = store::open_ro(args.get<std::string>("talmer_path"), args.get<bool>("snapshot"));
  if (!connection.ok()) return raise(PyExc_ValueError, connection.failure());
  auto resolved = svd_pass::resolve_layout(connection.value(), args.get<std::string>("matrix_name"), "auto");
  if (!resolved.ok()) return raise(PyExc_ValueError, resolved.failure());
  const svd_pass::ResolvedLayout& r = resolved.value();
  const std::string_view layout = svd_pass::layout_name(r.layout);
  // "s#" passes the length explicitly because a string_view need not end in a null. "N" hands over
  // the two new bool references without adding another, and "L" takes the shape as long long.
  return Py_BuildValue("(s#NNLL)", layout.data(), static_cast<Py_ssize_t>(layout.size()),
                       PyBool_FromLong(r.has_row_chunks), PyBool_FromLong(r.has_column_chunks),
                       static_cast<long long>(r.n_rows), static_cast<long long>(r.n_cols));
}

// want defaults to "auto". The shape and the chunk flags must all be given.
constexpr Param SVD_LAYOUT_RULE_PARAMS[] = {
    param::int64("n_rows"),
    param::int64("n_cols"),
    param::boolean("has_row_chunks"),
    param::boolean("has_column_chunks"),
    param::str("want").defaults("\"auto\""),
};

constexpr Signature SVD_LAYOUT_RULE_SIGNATURE{
    "svd_layout_rule", SVD_LAYOUT_RULE_PARAMS,
    "Return the layout a pass takes for a matrix of this shape with these chunks on\n"
    "disk: the rule of svd_layout, without opening a store. Returns \"csr\" or \"csc\"."};

// choose_layout is the same rule svd_pass_source applies to a source's meta(). The trailing matrix
// name is empty here because no matrix is named.
PyObject* svd_layout_rule(Args& args) {
  auto layout = svd_pass::choose_layout(args.get<std::int64_t>("n_rows"), args.get<std::int64_t>("n_cols"),
                                        args.get<bool>("has_row_chunks"), args.get<bool>("has_column_chunks"),
                                        args.get<std::string>("want"), "");
  if (!layout.ok()) return raise(PyExc_ValueError, layout.failure());
  // The layout's name is returned as a new str, either "csr" or "csc".
  return new_str(svd_pass::layout_name(layout.value()));
}

}  // namespace

PyMethodDef SVD_LAYOUT = method<SVD_LAYOUT_SIGNATURE, svd_layout>();
PyMethodDef SVD_LAYOUT_RULE = method<SVD_LAYOUT_RULE_SIGNATURE, svd_layout_rule>();

}  // namespace dolvi::lib
