#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef kyros_module = {PyModuleDef_HEAD_INIT, "kyros", nullptr, -1, nullptr};

PyMODINIT_FUNC PyInit_kyros(void) { return PyModule_Create(&kyros_module); }
