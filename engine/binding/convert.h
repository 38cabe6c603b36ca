// Conversion of Python values to the engine's scalars, texts and arrays.
#pragma once

#include <cstdint>
#include <string>

#include "descriptors.h"
#include "numpy_api.h"

namespace kyros::binding::detail {

// Sets `type` with a printf-style message.
void set_error(PyObject* type, const char* fmt, ...);
// Replaces the message of the pending error, keeping its type (kyros.error when none is
// pending); with `chain` the first error becomes the cause of the new one.
void restate_error(const std::string& message, bool chain);

// Set when the last failed integer conversion was a value outside the 32-bit range: that
// error keeps its own message.
extern bool int_out_of_range;
bool int_from_pyobj(int32_t* out, PyObject* obj);
bool double_from_pyobj(double* out, PyObject* obj);
// Text of obj into buf: len characters blank-padded and a zero byte; len < 0: its own length.
// For a file name (`path`), a zero byte followed by more of the name is refused (ValueError), so
// the file written is the one named.
bool string_from_pyobj(std::string& buf, int len, PyObject* obj, bool path);

int typenum_of(char t);
int64_t elsize_of(char t);
// Converts obj to an engine array of element type t and the given rank; dims holds the fixed
// extents (< 0 free) and receives the actual ones.  An input that the engine may write into
// (`written`) is passed in place only when it is writeable.  A new reference, or null with the
// error set.
PyArrayObject* array_from_pyobj(char t, int rank, npy_intp* dims, Intent intent, PyObject* obj,
                                bool written = false);

}  // namespace kyros::binding::detail
