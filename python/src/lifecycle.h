// Making a database's changes durable.
#pragma once

#include "python/src/database.h"

namespace ruvonex::python {

// The store's flush under the database lock held exclusive (the
// interpreter lock stays held).
void flush_database(DatabaseState& state);

// Flushes a persistent database that is still open, for an object that goes
// away or an interpreter that exits without close(), like a Python file
// object does. Never raises: a failure becomes a RuntimeWarning (or, when
// warnings are errors, an unraisable-exception report). Any Python error
// pending on entry is kept.
void flush_left_open(PyObject* database, DatabaseState& state) noexcept;

// Has every database that is still open flushed at interpreter exit, its
// text index then dropped (its threads joined); the first call registers
// that with atexit, later calls do nothing.
void flush_open_databases_at_exit();

}  // namespace ruvonex::python
