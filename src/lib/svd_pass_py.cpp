// svd_pass and svd_pass_source: one streaming pass over a stored matrix,
// reading the store itself or taking the chunks from a Python chunk source.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "lib/errors.hpp"
#include "lib/frame.hpp"
#include "lib/released.hpp"
#include "lib/results.hpp"
#include "store/connection.hpp"
#include "svd_pass/engine.hpp"
#include "svd_pass/layout.hpp"
#include "svd_pass/queries.hpp"
#include "svd_pass/quoted.hpp"
#include "threads/count.hpp"

namespace dolvi::lib {

namespace {

using svd_pass::ChunkMeta;
using svd_pass::Layout;
using svd_pass::PassPlan;

// The arguments both functions share, after the first ones.
#define PASS_PARAMS                                                                      \
  param::str("mode"), param::matrix("dense"), param::array("col_remap", Elem::I32),      \
      param::uint("n_selected"), param::array("row_map", Elem::I32).or_none().defaults("None"), \
      param::uint("n_out_rows").or_none().defaults("None"),                               \
      param::array("cell_depth", Elem::F64).or_none().defaults("None"),                   \
      param::array("idf", Elem::F32).or_none().defaults("None"),                          \
      param::real("scale").defaults("1e4"), param::uint("n_threads").defaults("0"), \
      param::uint("block_rows").defaults("0"), param::uint("batch_bytes").defaults("0"),  \
      param::str("layout").defaults("\"auto\"")

// The store-backed pass takes the shared parameters after the path and matrix name. Here snapshot
// defaults to False, unlike svd_layout.
constexpr Param SVD_PASS_PARAMS[] = {
    param::str("talmer_path"), param::str("matrix_name"), PASS_PARAMS,
    param::boolean("snapshot").defaults("False"),
};

// There is no path, name or snapshot here, because the source object supplies meta, the chunk list
// and the blobs.
constexpr Param SVD_PASS_SOURCE_PARAMS[] = {param::object("source"), PASS_PARAMS};

#undef PASS_PARAMS

// The shared text is spliced into both docstrings below.
#define PASS_DESCRIPTION                                                                        \
  "mode \"xb\" returns X[:, sel] @ dense (dense: n_selected x k; result n_out_rows x k);\n"     \
  "mode \"xty\" returns X[:, sel].T @ dense (dense: n_out_rows x k; result n_selected x k).\n"  \
  "col_remap gives each column of X its selected index, or a negative value to drop it;\n"     \
  "row_map (default: every row as itself) does the same for the rows. With cell_depth\n"       \
  "and idf, each entry v of row r and column c becomes idf[c] * log1p(v / max(depth, 1)\n"     \
  "* scale) first. Every chunk is read once, on n_threads threads (0: all usable CPUs),\n"     \
  "in bounded memory; the result is the same to the bit whatever n_threads, block_rows\n"      \
  "and batch_bytes (0: chosen by the pass). layout is \"auto\", \"csr\" or \"csc\"."

constexpr Signature SVD_PASS_SIGNATURE{
    "svd_pass", SVD_PASS_PARAMS,
    "One streaming pass of a TF-IDF-weighted product over a matrix of a talmer store.\n"
    "\n" PASS_DESCRIPTION
    "\n"
    "snapshot opens the store immutably (no locks; the caller has checkpointed its log)."};

constexpr Signature SVD_PASS_SOURCE_SIGNATURE{
    "svd_pass_source", SVD_PASS_SOURCE_PARAMS,
    "svd_pass over chunks a Python object hands over, for a caller that holds the store\n"
    "open itself: source.meta() returns (n_rows, n_cols, dtype, has_row_chunks,\n"
    "has_column_chunks); source.chunks(layout) returns int64 arrays (chunk_idx, start,\n"
    "end, n_nonzero); source.fetch(layout, idx, next_idx) returns one (data, indices,\n"
    "indptr, compression) tuple of stored blobs per chunk index asked, next_idx naming\n"
    "the chunks asked next (None at the end); source.matrix_name, if a str, names the\n"
    "matrix in messages.\n"
    "\n" PASS_DESCRIPTION};

#undef PASS_DESCRIPTION

// A flat array copied into memory the call owns: the caller's array may be
// changed by another thread while the lock is released.
template <class T>
std::vector<T> owned_copy(const ArrayView& view) {
  // The vector is built from the span's elements, so later writes to the caller's buffer cannot
  // reach the pass.
  const auto span = view.span<T>();
  return {span.begin(), span.end()};
}

// For example, name "m" with Csr gives "matrix m has no row chunks".
std::string no_chunks(std::string_view name, Layout layout) {
  return "matrix " + std::string(name) + (layout == Layout::Csr ? " has no row chunks" : " has no column chunks");
}

// Hands the chunk source's blobs to the engine, batch by batch, calling
// `fetch` with the interpreter lock taken back.
class SourceFetcher {
 public:
  // source_ is held without a reference of its own. In svd_pass_source the argument binding keeps
  // the object alive for the whole pass.
  SourceFetcher(PyObject* source, Layout layout) : source_(source), layout_(layout) {}

  // With the lock held.
  bool fetch(std::span<const ChunkMeta> batch, std::span<const ChunkMeta> next,
             std::vector<svd_pass::ChunkBlobs>& blobs) {
    // The previous batch's references are dropped first. Blobs handed out for that batch stop
    // being valid from this point.
    held_.clear();
    held_result_ = Ref();
    Ref asked = index_list(batch);
    if (!asked) return false;
    // next_idx is None once no further chunks follow, as the docstring describes.
    Ref upcoming = next.empty() ? Ref::borrow(Py_None) : index_list(next);
    if (!upcoming) return false;
    Ref name = Ref::steal(new_str(svd_pass::layout_name(layout_)));
    Ref method = Ref::steal(new_str("fetch"));
    if (!name || !method) return false;
    // source_ sits in slot 0 as self, so the count of 4 covers self plus layout name, asked
    // indices and upcoming indices.
    PyObject* call_args[] = {source_, name.get(), asked.get(), upcoming.get()};
    Ref result = Ref::steal(PyObject_VectorcallMethod(method.get(), call_args,
                                                      4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!result) return false;
    // A str is itself a sequence, so it is refused here before PySequence_Size could accept it.
    if (PyUnicode_Check(result.get())) {
      raise(PyExc_TypeError, "chunk source fetch returned a str, not a sequence");
      return false;
    }
    const Py_ssize_t returned = PySequence_Size(result.get());
    if (returned < 0) return false;
    // The source must return exactly one item per chunk asked. For example, 3 items for 4 asked is
    // a ValueError.
    if (static_cast<std::size_t>(returned) != batch.size()) {
      raise(PyExc_ValueError, "chunk source returned " + std::to_string(returned) + " chunks for " +
                                  std::to_string(batch.size()) + " asked");
      return false;
    }
    held_.reserve(batch.size());
    // Each item is checked and kept before any blob is appended. A failure partway leaves `blobs`
    // untouched, with only the entries gathered so far in held_.
    for (Py_ssize_t i = 0; i < returned; ++i) {
      Ref item = Ref::steal(PySequence_GetItem(result.get(), i));
      if (!item) return false;
      Held entry;
      if (!unpack(item.get(), entry)) return false;
      entry.item = std::move(item);
      held_.push_back(std::move(entry));
    }
    held_result_ = std::move(result);
    // This appends to `blobs` and does not clear it. Each view points into bytes that held_ keeps
    // alive until the next fetch or release.
    for (const Held& entry : held_) blobs.push_back(entry.blobs(entry.compression));
    return true;
  }

  // With the lock held: drops the last batch's bytes.
  void release() {
    // This must run with the lock held, because dropping the Refs may free Python objects.
    held_.clear();
    held_result_ = Ref();
  }

 private:
  // Held is one returned chunk: the item tuple, its three bytes objects and its compression name.
  struct Held {
    Ref item;  // keeps the bytes alive
    // These pointers are borrowed from the item tuple, so they stay valid only while `item` holds
    // it.
    PyObject* blob[3] = {nullptr, nullptr, nullptr};
    std::string compression;
    svd_pass::ChunkBlobs blobs(const std::string& text) const {
      // Each Blob is a pointer-and-length view of a bytes object's buffer, not a copy.
      auto view = [](PyObject* bytes) {
        return encoder::Blob(reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(bytes)),
                             static_cast<std::size_t>(PyBytes_Size(bytes)));
      };
      return {view(blob[0]), view(blob[1]), view(blob[2]), text};
    }
  };

  // PyList_SetItem takes the index's reference even when it fails. On any failure the empty Ref is
  // returned and the partly built list is freed.
  static Ref index_list(std::span<const ChunkMeta> chunks) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(chunks.size())));
    if (!list) return list;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      PyObject* index = PyLong_FromLongLong(chunks[i].chunk_idx);
      if (index == nullptr || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), index) < 0) return Ref();
    }
    return list;
  }

  static bool unpack(PyObject* item, Held& entry);

  PyObject* source_;
  Layout layout_;
  std::vector<Held> held_;
  // This is the whole sequence fetch returned, held alongside its items until the next fetch or
  // release.
  Ref held_result_;
};

// A tuple of exactly n items; TypeError or ValueError otherwise.
bool check_tuple(PyObject* object, Py_ssize_t n) {
  // PyType_GetName returns a new reference. If that call itself fails, its own error is left
  // pending instead of the TypeError.
  if (!PyTuple_Check(object)) {
    Ref type = Ref::steal(PyType_GetName(Py_TYPE(object)));
    if (type) PyErr_Format(PyExc_TypeError, "expected tuple, but got %U", type.get());
    return false;
  }
  const Py_ssize_t size = PyTuple_Size(object);
  if (size != n) {
    raise(PyExc_ValueError, "expected tuple of length " + std::to_string(n) + ", but got tuple of length " +
                                std::to_string(size));
    return false;
  }
  return true;
}

// The item must be a 4-tuple: three bytes objects, then a compression value that to_str must
// convert. All of these are borrowed from the tuple.
bool SourceFetcher::unpack(PyObject* item, Held& entry) {
  if (!check_tuple(item, 4)) return false;
  for (int i = 0; i < 3; ++i) {
    PyObject* blob = PyTuple_GetItem(item, i);
    if (blob == nullptr) return false;
    if (!PyBytes_Check(blob)) {
      Ref type = Ref::steal(PyType_GetName(Py_TYPE(blob)));
      if (type) PyErr_Format(PyExc_TypeError, "expected bytes, but got %U", type.get());
      return false;
    }
    entry.blob[i] = blob;
  }
  PyObject* compression = PyTuple_GetItem(item, 3);
  return compression != nullptr && to_str(compression, entry.compression);
}

// The engine's checks, then the pass (steps after the chunk list).
PyObject* pass_impl(Args& args, PassPlan& plan, SourceFetcher* fetcher) {
  // Steps run in order with the lock held: copy `dense` if strided, copy the small arrays, check
  // every size, build the pool, then allocate and zero the output. Only after that is the lock
  // released for run_pass.
  svd_pass::PassContext& context = plan.context;
  ArrayView& dense = args.get<ArrayView>("dense");
  std::vector<double> dense_copy;
  // A strided `dense` is gathered element by element into a row-major copy, using byte strides.
  // For example, a 3 x 2 Fortran-ordered array has strides (8, 24), so element (i, j) is read at
  // i*8 + j*24. memcpy copes with unaligned data.
  if (!dense.flat) {
    dense_copy.resize(static_cast<std::size_t>(dense.shape[0] * dense.shape[1]));
    std::size_t n = 0;
    for (Py_ssize_t i = 0; i < dense.shape[0]; ++i) {
      for (Py_ssize_t j = 0; j < dense.shape[1]; ++j) {
        std::memcpy(&dense_copy[n++], dense.data + i * dense.strides[0] + j * dense.strides[1], sizeof(double));
      }
    }
  }
  const auto k = static_cast<std::size_t>(dense.shape[1]);
  const auto dense_rows = static_cast<std::size_t>(dense.shape[0]);

  const ArrayView& col_remap_view = args.get<ArrayView>("col_remap");
  // col_remap must always be flat. The three optional arrays are checked only when given, since
  // get_if returns null for None.
  if (!require_flat(col_remap_view)) return nullptr;
  std::vector<std::int32_t> col_remap = owned_copy<std::int32_t>(col_remap_view);
  std::optional<std::vector<std::int32_t>> row_map;
  std::optional<std::vector<double>> cell_depth;
  std::optional<std::vector<float>> idf;
  if (const ArrayView* view = args.get_if<ArrayView>("row_map")) {
    if (!require_flat(*view)) return nullptr;
    row_map = owned_copy<std::int32_t>(*view);
  }
  if (const ArrayView* view = args.get_if<ArrayView>("cell_depth")) {
    if (!require_flat(*view)) return nullptr;
    cell_depth = owned_copy<double>(*view);
  }
  if (const ArrayView* view = args.get_if<ArrayView>("idf")) {
    if (!require_flat(*view)) return nullptr;
    idf = owned_copy<float>(*view);
  }

  // A negative row count, from the store or from a source's meta(), is refused before any length
  // is compared with it.
  if (plan.n_rows < 0) return raise(PyExc_ValueError, "matrix has " + std::to_string(plan.n_rows) + " rows");
  // col_remap needs exactly one entry per matrix column. row_map, when given, needs exactly one
  // per row.
  if (static_cast<std::int64_t>(col_remap.size()) != plan.n_cols) {
    return raise(PyExc_ValueError, "col_remap has " + std::to_string(col_remap.size()) + " entries, matrix has " +
                                       std::to_string(plan.n_cols) + " columns");
  }
  if (row_map && static_cast<std::int64_t>(row_map->size()) != plan.n_rows) {
    return raise(PyExc_ValueError, "row_map has " + std::to_string(row_map->size()) + " entries, matrix has " +
                                       std::to_string(plan.n_rows) + " rows");
  }
  const std::uint64_t* n_out_rows_arg = args.get_if<std::uint64_t>("n_out_rows");
  // When n_out_rows is None, the output has as many rows as the matrix.
  const std::uint64_t n_out_rows = n_out_rows_arg ? *n_out_rows_arg : static_cast<std::uint64_t>(plan.n_rows);
  // TF-IDF weighting applies only when both cell_depth and idf are given and cell_depth is not
  // empty. Otherwise entries are used as stored.
  const bool tfidf = cell_depth && idf && !cell_depth->empty();
  if (tfidf && (static_cast<std::int64_t>(cell_depth->size()) != plan.n_rows ||
                static_cast<std::int64_t>(idf->size()) != plan.n_cols)) {
    return raise(PyExc_ValueError, "cell_depth / idf length mismatch");
  }
  plan.mode = args.get<std::string>("mode");
  if (plan.mode != "xb" && plan.mode != "xty") {
    return raise(PyExc_ValueError, "mode must be 'xb' or 'xty', got " + svd_pass::quoted(plan.mode));
  }
  const bool xb = plan.mode == "xb";
  const std::uint64_t n_selected = args.get<std::uint64_t>("n_selected");
  // In "xb" mode, dense must have n_selected rows. In "xty" mode, it must have n_out_rows rows.
  // For example, xty with n_out_rows 100 needs dense of shape 100 x k.
  const std::uint64_t expected_rows = xb ? n_selected : n_out_rows;
  if (dense_rows != expected_rows) {
    return raise(PyExc_ValueError, "dense has " + std::to_string(dense_rows) + " rows, expected " +
                                       std::to_string(expected_rows));
  }

  std::unique_ptr<threads::Pool> pool;
  try {
    // The thread count is resolved with the lock held. A failure to build the pool becomes a
    // ValueError.
    pool = std::make_unique<threads::Pool>(threads::count(args.get<std::uint64_t>("n_threads")));
  } catch (const std::exception& failure) {
    return raise(PyExc_ValueError, failure.what());
  }
  plan.block_rows = args.get<std::uint64_t>("block_rows");
  plan.batch_bytes = args.get<std::uint64_t>("batch_bytes");
  // Read here, with the lock held: another thread may change the
  // environment once it is released.
  svd_pass::Profile profile;
  // Profiling is on whenever the variable is set, even to an empty value.
  profile.enabled = std::getenv("DOLVI_SVD_PROFILE") != nullptr;

  // The output is n_out_rows x k for "xb" and n_selected x k for "xty".
  const std::uint64_t out_rows = xb ? n_out_rows : n_selected;
  auto out = new_array<double>({static_cast<std::size_t>(out_rows), k});
  if (!out) return nullptr;
  std::fill(out->data.begin(), out->data.end(), 0.0);
  // If any extent is zero, the zero-filled array is returned without running the pass, so no chunk
  // is fetched.
  if (out_rows == 0 || n_selected == 0 || n_out_rows == 0 || k == 0) return out->object.release();

  plan.out_rows = static_cast<std::size_t>(out_rows);
  context.output_is_rows = xb;
  context.col_remap = col_remap;
  context.has_row_map = row_map.has_value();
  if (row_map) context.row_map = *row_map;
  context.tfidf = tfidf;
  if (tfidf) {
    context.cell_depth = *cell_depth;
    context.idf = *idf;
  }
  context.scale = args.get<double>("scale");
  // A flat `dense` is read straight from the caller's buffer. A strided one is read from
  // dense_copy, which lives until this function returns.
  context.dense = dense.flat ? reinterpret_cast<const double*>(dense.data) : dense_copy.data();
  context.dense_rows = dense_rows;
  context.k = k;

  // The source's exception is taken out while the lock is held, then restored once the pass is
  // over.
  std::optional<PyObject*> pending;  // an exception the source raised
  svd_pass::PassOutcome outcome;
  {
    // run_pass runs without the lock. The pool is destroyed inside this scope, so its threads are
    // gone before the lock is taken back.
    ReleasedLock released;
    if (fetcher != nullptr) {
      // Only a source pass needs a fetch callback, and each call takes the lock back just for the
      // source's Python calls.
      plan.fetch = [&](std::span<const ChunkMeta> batch, std::span<const ChunkMeta> next,
                       std::vector<svd_pass::ChunkBlobs>& blobs) {
        return released.with_lock([&] {
          if (fetcher->fetch(batch, next, blobs)) return true;
          // A failing fetch moves its exception into `pending` before the lock is released again.
          // Returning false ends the pass as SourceStopped.
          pending = PyErr_GetRaisedException();
          return false;
        });
      };
    }
    outcome = svd_pass::run_pass(*pool, plan, profile, out->data);
    pool.reset();
  }
  // With the lock held again, the last batch's bytes are dropped.
  if (fetcher != nullptr) fetcher->release();
  switch (outcome.end) {
    case svd_pass::PassEnd::Done: return out->object.release();
    // A chunk the engine could not use becomes a ValueError carrying the engine's message.
    case svd_pass::PassEnd::ChunkFailed: return raise(PyExc_ValueError, outcome.failure);
    case svd_pass::PassEnd::SourceStopped:
      // If the engine reports SourceStopped but no exception was captured, that is reported as an
      // internal error.
      if (!pending || *pending == nullptr) return raise_internal("chunk source stopped the pass without an exception");
      PyErr_SetRaisedException(*pending);
      return nullptr;
  }
  return nullptr;
}

// The connection lives only inside the block below. The plan carries the path and snapshot flag
// rather than the connection.
PyObject* svd_pass_fn(Args& args) {
  const std::string& path = args.get<std::string>("talmer_path");
  const std::string& name = args.get<std::string>("matrix_name");
  const bool snapshot = args.get<bool>("snapshot");
  PassPlan plan;
  {
    auto connection = store::open_ro(path, snapshot);
    if (!connection.ok()) return raise(PyExc_ValueError, connection.failure());
    // The layout argument ("auto", "csr" or "csc") is resolved against the store, and then that
    // layout's chunks are listed.
    auto resolved = svd_pass::resolve_layout(connection.value(), name, args.get<std::string>("layout"));
    if (!resolved.ok()) return raise(PyExc_ValueError, resolved.failure());
    auto chunks = svd_pass::chunk_list(connection.value(), name, resolved.value().layout);
    if (!chunks.ok()) return raise(PyExc_ValueError, chunks.failure());
    plan.dtype = resolved.value().dtype;
    plan.n_rows = resolved.value().n_rows;
    plan.n_cols = resolved.value().n_cols;
    plan.context.layout = resolved.value().layout;
    plan.chunks = std::move(chunks.value());
  }
  plan.matrix_name = name;
  plan.store_path = path;
  plan.snapshot = snapshot;
  return pass_impl(args, plan, nullptr);
}

// The metadata, the optional matrix name, the layout choice and the chunk list are all read from
// the source with the lock held, before pass_impl runs.
PyObject* svd_pass_source(Args& args) {
  PyObject* source = args.get<Ref>("source").get();
  PassPlan plan;
  Ref meta = Ref::steal(PyObject_CallMethod(source, "meta", nullptr));
  // meta() must return exactly five items: n_rows, n_cols, dtype, and the two chunk flags.
  if (!meta || !check_tuple(meta.get(), 5)) return nullptr;
  bool has_rows = false;
  bool has_cols = false;
  if (!to_int(PyTuple_GetItem(meta.get(), 0), plan.n_rows) || !to_int(PyTuple_GetItem(meta.get(), 1), plan.n_cols) ||
      !to_str(PyTuple_GetItem(meta.get(), 2), plan.dtype) || !to_bool(PyTuple_GetItem(meta.get(), 3), has_rows) ||
      !to_bool(PyTuple_GetItem(meta.get(), 4), has_cols)) {
    return nullptr;
  }
  Ref name = Ref::steal(PyObject_GetAttrString(source, "matrix_name"));
  // A missing matrix_name attribute is not an error. A value that is not a str is ignored, which
  // leaves the name empty.
  if (!name) PyErr_Clear();
  if (name && PyUnicode_Check(name.get()) && !to_str(name.get(), plan.matrix_name)) return nullptr;

  auto layout = svd_pass::choose_layout(plan.n_rows, plan.n_cols, has_rows, has_cols, args.get<std::string>("layout"),
                                        plan.matrix_name);
  if (!layout.ok()) return raise(PyExc_ValueError, layout.failure());
  plan.context.layout = layout.value();
  const std::string_view layout_text = svd_pass::layout_name(layout.value());
  Ref listed = Ref::steal(PyObject_CallMethod(source, "chunks", "s#", layout_text.data(),
                                              static_cast<Py_ssize_t>(layout_text.size())));
  // chunks(layout) must return a 4-tuple of rank-one, flat int64 arrays.
  if (!listed || !check_tuple(listed.get(), 4)) return nullptr;
  ArrayView columns[4];
  for (int i = 0; i < 4; ++i) {
    if (!to_array(PyTuple_GetItem(listed.get(), i), Elem::I64, 1, columns[i]) || !require_flat(columns[i])) {
      return nullptr;
    }
  }
  // The chunk count comes from chunk_idx. Longer companion arrays are read only up to that count,
  // while shorter ones are refused.
  const auto n_chunks = static_cast<std::size_t>(columns[0].size());
  for (int i = 1; i < 4; ++i) {
    if (static_cast<std::size_t>(columns[i].size()) < n_chunks) {
      return raise_internal("chunk source: chunks() arrays shorter than chunk_idx");
    }
  }
  // An empty chunk list is a ValueError naming the matrix and the missing chunk orientation.
  if (n_chunks == 0) return raise(PyExc_ValueError, no_chunks(plan.matrix_name, layout.value()));
  plan.chunks.resize(n_chunks);
  for (std::size_t i = 0; i < n_chunks; ++i) {
    // There is one ChunkMeta per index, taken from the four arrays in the order chunks() returned
    // them. The arrays are needed only for this copy.
    plan.chunks[i] = {columns[0].span<std::int64_t>()[i], columns[1].span<std::int64_t>()[i],
                      columns[2].span<std::int64_t>()[i], columns[3].span<std::int64_t>()[i]};
  }
  // The fetcher lives on this frame, so it outlives the whole pass that pass_impl runs.
  SourceFetcher fetcher(source, layout.value());
  return pass_impl(args, plan, &fetcher);
}

}  // namespace

// These are the module table entries, each pairing a docstring built from its signature with its
// function.
PyMethodDef SVD_PASS = method<SVD_PASS_SIGNATURE, svd_pass_fn>();
PyMethodDef SVD_PASS_SOURCE = method<SVD_PASS_SOURCE_SIGNATURE, svd_pass_source>();

}  // namespace dolvi::lib
