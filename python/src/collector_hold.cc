#include "python/src/collector_hold.h"

namespace ruvonex::python {

namespace {

// gc.collect, looked up on first use and kept for the life of the process.
// A plain pointer rather than a function-local static: the lookup may let
// the interpreter lock go, and a static's initialisation guard would then
// deadlock a second thread waiting on it while holding the lock.
PyObject* gc_collect_function() {
  static PyObject* collect = nullptr;
  if (collect == nullptr) {
    PyObject* module = PyImport_ImportModule("gc");
    if (module == nullptr) return nullptr;
    collect = PyObject_GetAttrString(module, "collect");
    Py_DECREF(module);
  }
  return collect;
}

}  // namespace

void CollectorHold::collect_young() noexcept {
#if PY_VERSION_HEX >= 0x030A0000
  if (!held_ || !reenable_) return;
  PyObject* collect = gc_collect_function();
  PyObject* result = nullptr;
  if (collect != nullptr) {
    PyObject* youngest = PyLong_FromLong(0);
    if (youngest != nullptr) {
      result = PyObject_CallOneArg(collect, youngest);
      Py_DECREF(youngest);
    }
  }
  if (result == nullptr) {
    PyErr_WriteUnraisable(collect);
    return;
  }
  Py_DECREF(result);
#endif
}

}  // namespace ruvonex::python
