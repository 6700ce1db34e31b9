// The module `_dolvi`: one definition, one execution slot, the functions.
#include "lib/python.hpp"

namespace dolvi::lib {

// Each defined beside its function's body (see frame.hpp, `method`).
extern PyMethodDef FUSED_MATMUL_REDUCE;
extern PyMethodDef FUSED_MATMUL_REDUCE_F32;
extern PyMethodDef SCORE_COMPLETE;
extern PyMethodDef SCAN_MOTIFS_FWD;
extern PyMethodDef SVD_PASS;
extern PyMethodDef SVD_LAYOUT;
extern PyMethodDef SVD_PASS_SOURCE;
extern PyMethodDef SVD_LAYOUT_RULE;
extern PyMethodDef LEIDEN_CSR;
extern PyMethodDef CHROM_SIZES;
extern PyMethodDef KNOWN_GENOMES;

namespace {

// The module's functions, in the order they become attributes. The full
// order is fused_matmul_reduce, fused_matmul_reduce_f32, score_complete,
// scan_motifs_fwd, svd_pass, svd_layout, svd_pass_source, svd_layout_rule,
// leiden_csr, chrom_sizes, known_genomes; each takes its place here.
PyMethodDef* const FUNCTIONS[] = {
    &FUSED_MATMUL_REDUCE,
    &FUSED_MATMUL_REDUCE_F32,
    &SCORE_COMPLETE,
    &SCAN_MOTIFS_FWD,
    &SVD_PASS,
    &SVD_LAYOUT,
    &SVD_PASS_SOURCE,
    &SVD_LAYOUT_RULE,
    &LEIDEN_CSR,
    &CHROM_SIZES,
    &KNOWN_GENOMES,
};

int add_functions(PyObject* module) {
  if (!PyModule_Check(module)) {
    Ref type = Ref::steal(PyType_GetName(Py_TYPE(module)));
    if (type) PyErr_Format(PyExc_TypeError, "_dolvi must be executed in a module, not in '%S'", type.get());
    return -1;
  }
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  for (PyMethodDef* def : FUNCTIONS) {
    Ref function = Ref::steal(PyCFunction_NewEx(def, module, name.get()));
    if (!function || PyModule_AddObjectRef(module, def->ml_name, function.get()) < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(add_functions)},
    {0, nullptr},
};

PyModuleDef MODULE = {
    PyModuleDef_HEAD_INIT,
    "_dolvi",
    "",       // no docstring
    0,        // no per-module state
    nullptr,  // functions are added by the execution slot, bound to the module
    SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace dolvi::lib

PyMODINIT_FUNC PyInit__dolvi() { return PyModuleDef_Init(&dolvi::lib::MODULE); }
