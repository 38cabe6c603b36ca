/* Stopping long runs of the indexing module: a loop that may run for minutes calls
 * xidex_interrupted() at a coarse interval, on the calling thread (which holds the interpreter
 * lock).  It is true when Ctrl-C is pending; the Python error is then set, and the wrapper raises
 * it when the routine returns. */
#pragma once

#include <Python.h>

inline bool xidex_interrupted() { return PyErr_CheckSignals() < 0; }
