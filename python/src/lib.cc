// The extension module `ruvonex`.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef ruvonex_module = {
    PyModuleDef_HEAD_INIT,
    "ruvonex",
    "Embedded vector database.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_ruvonex() { return PyModule_Create(&ruvonex_module); }
