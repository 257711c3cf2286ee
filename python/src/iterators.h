// Iterators over a database's ids and records.
//
// An iterator holds the ids of the live records when it was made (ascending
// slot order) and the database's shared lock and store, and looks each id up
// again when it reaches it: ids deleted meanwhile are skipped, updated
// records are yielded with their values at that moment, and ids inserted
// after it was made are never yielded.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace ruvonex::python {

// The module attribute VectorDatabaseIdIterator, and the class of the
// iterators that iterating over a database gives (not a module attribute).
PyTypeObject* id_iterator_type();
PyTypeObject* item_iterator_type();

}  // namespace ruvonex::python
