// Making a database's changes durable.
#pragma once

#include "python/src/database.h"

namespace ruvonex::python {

// The store's flush under the database lock held exclusive (the
// interpreter lock stays held).
void flush_database(DatabaseState& state);

}  // namespace ruvonex::python
