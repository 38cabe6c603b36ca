// Initialisation of the module kyros: numpy's interface, metadata, the exception and one object
// per component.
#define KYROS_DEFINE_ARRAY_API
#include "numpy_api.h"
#include "runtime.h"

#include <cstdio>
#include <string>

#include "crystal/interrupt.h"
#include "crystal/report.h"
#include "dynamical/lapack.h"

namespace {

using namespace kyros::binding;

// Binds numpy's array interface and checks it against the numpy the module was built with.
int bind_numpy() {
    PyObject* numpy = PyImport_ImportModule("numpy._core._multiarray_umath");
    if (numpy == nullptr) return -1;
    PyObject* c_api = PyObject_GetAttrString(numpy, "_ARRAY_API");
    Py_DECREF(numpy);
    if (c_api == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "_ARRAY_API not found");
        return -1;
    }
    if (!PyCapsule_CheckExact(c_api)) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
        Py_DECREF(c_api);
        return -1;
    }
    // PyArray_API is the table pointer named through PY_ARRAY_UNIQUE_SYMBOL in numpy_api.h. This
    // unit defines it because KYROS_DEFINE_ARRAY_API comes before the include, and the array
    // macros in every other unit go through this pointer once it is set here.
    PyArray_API = static_cast<void**>(PyCapsule_GetPointer(c_api, nullptr));
    Py_DECREF(c_api);
    if (PyArray_API == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is NULL pointer");
        return -1;
    }
    // The ABI version must match exactly. The feature version checked below only has to be at
    // least the one compiled against, so a newer numpy passes that check.
    if (PyArray_GetNDArrayCVersion() != NPY_ABI_VERSION) {
        PyErr_Format(PyExc_RuntimeError, "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     static_cast<int>(NPY_ABI_VERSION), static_cast<int>(PyArray_GetNDArrayCVersion()));
        return -1;
    }
    PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
    if (PyArray_RUNTIME_VERSION < NPY_FEATURE_VERSION) {
        PyErr_Format(PyExc_RuntimeError, "module compiled against API version 0x%x but this version of numpy is 0x%x",
                     static_cast<int>(NPY_FEATURE_VERSION), PyArray_RUNTIME_VERSION);
        return -1;
    }
    // The byte order numpy reports at run time must agree with the one the module was compiled
    // for, in both the big-endian and little-endian builds.
    const int endian = PyArray_GetEndianness();
    if (endian == NPY_CPU_UNKNOWN_ENDIAN) {
        PyErr_SetString(PyExc_RuntimeError, "FATAL: module compiled as unknown endian");
        return -1;
    }
#if NPY_BYTE_ORDER == NPY_BIG_ENDIAN
    if (endian != NPY_CPU_BIG) {
        PyErr_SetString(PyExc_RuntimeError, "FATAL: module compiled as big endian, but detected different endianness at runtime");
        return -1;
    }
#else
    if (endian != NPY_CPU_LITTLE) {
        PyErr_SetString(PyExc_RuntimeError,
                        "FATAL: module compiled as little endian, but detected different endianness at runtime");
        return -1;
    }
#endif
    return 0;
}

// Makes the LAPACK routines callable: with a linked LAPACK nothing is to do, otherwise the
// library of the scipy-openblas32 package is loaded.
int bind_lapack() {
    std::string why;
    // A linked LAPACK still goes through load, with an empty path.
    if (kyros::lapack::linked()) return kyros::lapack::load("", why) ? 0 : -1;
    PyObject* pkg = PyImport_ImportModule("scipy_openblas32");
    if (pkg == nullptr) return -1;
    PyObject* dir = PyObject_CallMethod(pkg, "get_lib_dir", nullptr);
    // get_library is asked only when get_lib_dir succeeded. The full path is the directory, a
    // slash and the library name.
    PyObject* name = dir ? PyObject_CallMethod(pkg, "get_library", "O", Py_True) : nullptr;
    Py_DECREF(pkg);
    const char* d = dir ? PyUnicode_AsUTF8(dir) : nullptr;
    const char* n = name ? PyUnicode_AsUTF8(name) : nullptr;
    // rc stays -1 when either call or either UTF-8 conversion failed, which leaves Python's own
    // error set. d and n point into dir and name, so they are used before those are released
    // below.
    int rc = -1;
    if (d != nullptr && n != nullptr) {
        const std::string path = std::string(d) + "/" + n;
        if (kyros::lapack::load(path, why)) rc = 0;
        else PyErr_Format(PyExc_ImportError, "kyros cannot load LAPACK from %s: %s", path.c_str(), why.c_str());
    }
    Py_XDECREF(dir);
    Py_XDECREF(name);
    return rc;
}

// The module has no method table and no per-module state (size -1). All attributes are added to
// its dict in PyInit_kyros.
PyModuleDef kyros_module = {PyModuleDef_HEAD_INIT, "kyros", nullptr, -1, nullptr,
                            nullptr, nullptr, nullptr, nullptr};

// Takes ownership of value and releases it whether or not insertion succeeded. A null value from a
// failed constructor is passed through as -1 with its Python error kept, so constructors can be
// written inline in the calls.
int add(PyObject* dict, const char* name, PyObject* value) {
    if (value == nullptr) return -1;
    const int rc = PyDict_SetItemString(dict, name, value);
    Py_DECREF(value);
    return rc;
}

}  // namespace

PyMODINIT_FUNC PyInit_kyros(void) {
    PyObject* m = PyModule_Create(&kyros_module);
    if (m == nullptr) return nullptr;
    // The numpy error is printed first, then replaced by a generic ImportError.
    if (bind_numpy() < 0) {
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
        Py_DECREF(m);
        return nullptr;
    }
    if (PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, "can't initialize module kyros (failed to import numpy)");
        Py_DECREF(m);
        return nullptr;
    }
    // bind_lapack leaves its own exception set on failure.
    if (bind_lapack() < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    // Long engine loops poll for Ctrl-C; the pending KeyboardInterrupt is raised when the call returns.
    kyros::set_interrupt_poll([] { return PyErr_CheckSignals() < 0; });
    // Borrowed reference; the module keeps the dict alive.
    PyObject* d = PyModule_GetDict(m);
    const char* version = KYROS_NUMPY_BUILD_VERSION;
    std::string doc;
    try {
        // module_doc registers the top-level component and the listed components, so a faulty
        // table row (build_component throws) surfaces here as ImportError. The later make_routine
        // and make_component calls reuse the cached descriptors.
        doc = module_doc(version);
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        Py_DECREF(m);
        return nullptr;
    }
    // The || chain stops at the first failing add.
    if (add(d, "__version__", PyUnicode_FromString(version)) < 0 ||
        add(d, "__doc__", PyUnicode_FromString(doc.c_str())) < 0 ||
        add(d, "__f2py_numpy_version__", PyUnicode_FromString(version)) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    // error_class is the global the runtime raises for engine exceptions and failed extent checks.
    // The module dict holds a second reference under _kyros_error.
    error_class = PyErr_NewException("kyros.error", nullptr, nullptr);
    if (error_class == nullptr || PyDict_SetItemString(d, "_kyros_error", error_class) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    // Top-level routines become direct module attributes, each a one-entry fortran object.
    const ComponentTable& top = toplevel_table();
    for (size_t i = 0; i < top.routines.size(); ++i) {
        if (add(d, top.routines[i].name, make_routine(top, i, "kyros")) < 0) {
            Py_DECREF(m);
            return nullptr;
        }
    }
    const ComponentTable* units[] = {&mxtal_table(),  &stereo_table(), &dpgen_table(), &bloch_table(),
                                     &powder_table(), &csf_table(),    &dif_table()};
    for (const ComponentTable* t : units) {
        if (add(d, t->name, make_component(*t, "kyros")) < 0) {
            Py_DECREF(m);
            return nullptr;
        }
    }
    // Unlike the other units, a failing metric component does not stop the import: the error is
    // printed and cleared, and the module is returned without that attribute.
    PyObject* metric = make_component(metric_table(), "kyros");
    if (metric == nullptr || PyDict_SetItemString(d, "metric", metric) < 0) {
        kyros::put_error("Error loading metric\n");
        PyErr_Print();
        PyErr_Clear();
    }
    Py_XDECREF(metric);
    return m;
}
