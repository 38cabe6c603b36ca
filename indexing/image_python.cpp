// IMAGE methods that take or give Python objects.
#define PY_SSIZE_T_CLEAN
#include "image_python.h"

#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>

#include <cstring>

#include "image_store.h"
#include "report.h"

using namespace xidex;

// Builds a Python list of the first ncol*nrow elements, as ints for the two integral codes and
// floats otherwise; gives null with a TypeError set when there is no data, the type is unsupported
// or the buffer holds fewer elements than the header describes.
extern "C" PyObject *xidex_image_data(const IMAGE *img) {
    const int64_t n = int64_t{img->h.ncol} * img->h.nrow;
    if (img->data == nullptr || n == 0) {
        PyErr_SetString(PyExc_TypeError, image_empty_text);
        return nullptr;
    }
    const int32_t t = img->h.type;
    const bool integral = t == Q_INT || t == QY_INT;
    if (!(integral || t == Q_FLOAT || t == QY_FLOAT || t == Q_DOUBLE || t == QY_DOUBLE)) {
        PyErr_SetString(PyExc_TypeError, "Unsupported data type");
        return nullptr;
    }
    const ImageElements e = image_elements(*img);
    if (e.count < n) {  // the header claims more than the buffer holds
        PyErr_SetString(PyExc_TypeError, image_empty_text);
        return nullptr;
    }
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(n));
    if (list == nullptr) return nullptr;
    for (int64_t i = 0; i < n; ++i) {
        const float v = e.value(i);
        // Integral elements reach PyLong through the float that value() returns, so a 16-bit value
        // converts exactly.
        PyObject *item = integral ? PyLong_FromLong(static_cast<long>(v)) : PyFloat_FromDouble(v);
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// Gives -1 with only a printed line for a non-array, -2 with a TypeError for every other refusal,
// and 0 once img holds a fresh float32 copy.
extern "C" int xidex_image_from_numpy(IMAGE *img, PyObject *obj) {
    if (!PyArray_Check(obj)) {
        print_text("input must be a numpy array");
        return -1;
    }
    PyArrayObject *arr = reinterpret_cast<PyArrayObject *>(obj);
    PyArray_Descr *f32 = PyArray_DescrFromType(NPY_FLOAT32);
    // Only types that cast safely to float32 pass: an int16 array is accepted, a float64 one is
    // refused.
    const bool lossless = PyArray_CanCastTypeTo(PyArray_DESCR(arr), f32, NPY_SAFE_CASTING);
    if (!lossless) {
        // Each early return drops f32 itself, since only PyArray_FromAny below would take over
        // that reference.
        Py_DECREF(f32);
        PyErr_SetString(PyExc_TypeError, "Array type is not supported");
        return -2;
    }
    if (PyArray_NDIM(arr) != 2) {
        Py_DECREF(f32);
        PyErr_SetString(PyExc_TypeError, "Python array must have two dimensions");
        return -2;
    }
    const npy_intp nrow = PyArray_DIM(arr, 0), ncol = PyArray_DIM(arr, 1);
    if (nrow < MIN_IMAGESIZE || nrow > MAX_IMAGESIZE || ncol < MIN_IMAGESIZE ||
        ncol > MAX_IMAGESIZE) {
        Py_DECREF(f32);
        PyErr_SetString(PyExc_TypeError, "Image dimensions out of predefined bounds");
        return -2;
    }
    // A row-major native float32 copy of any lossless layout (steals the reference to f32).
    PyObject *rows = PyArray_FromAny(obj, f32, 2, 2,
                                     NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST,
                                     nullptr);
    // The old data is released before allocating, so every failure below leaves img without data.
    image_release(img);
    void *buf = rows != nullptr ? image_alloc(img, int64_t{nrow} * ncol, 4) : nullptr;
    if (buf == nullptr) {
        Py_XDECREF(rows);
        // Clears any error PyArray_FromAny set, so the caller sees the memory message alone.
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "Insufficient memory for storing the image");
        return -2;
    }
    // rows is C-contiguous float32, so one memcpy of nrow*ncol floats fills the buffer row by row.
    std::memcpy(buf, PyArray_DATA(reinterpret_cast<PyArrayObject *>(rows)),
                static_cast<size_t>(nrow * ncol) * sizeof(float));
    Py_DECREF(rows);
    img->data = buf;
    // These narrowing casts keep the value because both sizes were checked against MAX_IMAGESIZE
    // above.
    img->h.ncol = static_cast<unsigned short>(ncol);
    img->h.nrow = static_cast<unsigned short>(nrow);
    img->h.nlayer = 1;
    img->h.type = Q_FLOAT;
    img->ilayer = 1;
    img->rmode = 1;
    return 0;
}
