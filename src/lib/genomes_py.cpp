// chrom_sizes and known_genomes: small table work on the calling thread.
#include "genomes/chrom_sizes.hpp"
#include "lib/errors.hpp"
#include "lib/frame.hpp"

namespace dolvi::lib {

namespace {

constexpr Param CHROM_SIZES_PARAMS[] = {param::str("genome")};

constexpr Signature CHROM_SIZES_SIGNATURE{
    "chrom_sizes", CHROM_SIZES_PARAMS,
    "Primary chromosomes of a genome and their sizes in base pairs, as a list of\n"
    "(name, size) tuples in canonical order (chr1, chr2, ..., chrX, chrY, then the\n"
    "rest). `genome` is a built-in assembly name (see known_genomes()) or the path of\n"
    "a chrom.sizes file, whose names with an underscore, chrUn* and the mitochondrion\n"
    "are left out."};

// As Python's own file reads do: a signal that interrupts a wait for a pipe's
// producer runs its handler at once, and the handler's exception (Ctrl-C:
// KeyboardInterrupt) ends the call.
bool signal_handler_raised() { return PyErr_CheckSignals() < 0; }

PyObject* chrom_sizes(Args& args) {
  auto read = genomes::chrom_sizes(args.get<std::string>("genome"), signal_handler_raised);
  if (!read) return nullptr;  // a signal handler's exception is pending
  const auto& outcome = *read;
  if (!outcome.ok()) return raise(PyExc_ValueError, outcome.failure());
  const auto& chroms = outcome.value();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(chroms.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < chroms.size(); ++i) {
    PyObject* pair = Py_BuildValue("(s#L)", chroms[i].name.data(),
                                   static_cast<Py_ssize_t>(chroms[i].name.size()),
                                   static_cast<long long>(chroms[i].size));
    if (pair == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair);  // steals pair
  }
  return list.release();
}

constexpr Signature KNOWN_GENOMES_SIGNATURE{
    "known_genomes", {}, "Names of the built-in genome assemblies, as a new list."};

PyObject* known_genomes(Args&) {
  const auto names = genomes::known_genomes();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyObject* name = new_str(names[i]);
    if (name == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), name);
  }
  return list.release();
}

}  // namespace

PyMethodDef CHROM_SIZES = method<CHROM_SIZES_SIGNATURE, chrom_sizes>();
PyMethodDef KNOWN_GENOMES = method<KNOWN_GENOMES_SIGNATURE, known_genomes>();

}  // namespace dolvi::lib
