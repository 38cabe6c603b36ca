/* Python surface of the indexing module: one declaration per record, global and routine. The
 * wrapper is generated from this file at build time. */
%module xidex

%{
#define SWIG_FILE_WITH_INIT
#include <limits.h>
#include <string.h>
#include <numpy/arrayobject.h>
#include "xidex_records.h"
#include "image_store.h"
#include "image_python.h"
#include "record_registry.h"

/* Name of a Python value that is no array, for the array messages. */
static const char *xidex_pytype_name(PyObject *o) {
  if (o == NULL) return "C NULL value";
  if (o == Py_None) return "Python None";
  if (PyCallable_Check(o)) return "callable";
  if (PyUnicode_Check(o)) return "string";
  if (PyLong_Check(o)) return "int";
  if (PyFloat_Check(o)) return "float";
  if (PyDict_Check(o)) return "dict";
  if (PyList_Check(o)) return "list";
  if (PyTuple_Check(o)) return "tuple";
  return "unkown type";
}

/* Appends an output value to the result: the status becomes the first item of a list. */
static PyObject *xidex_append(PyObject *result, PyObject *obj) {
  if (obj == NULL) {
    Py_XDECREF(result);
    return NULL;
  }
  if (result == NULL || result == Py_None) {
    Py_XDECREF(result);
    result = PyList_New(0);
    if (result == NULL) {
      Py_DECREF(obj);
      return NULL;
    }
  } else if (!PyList_Check(result)) {
    PyObject *first = result;
    result = PyList_New(1);
    if (result == NULL) {
      Py_DECREF(first);
      Py_DECREF(obj);
      return NULL;
    }
    PyList_SET_ITEM(result, 0, first);
  }
  if (PyList_Append(result, obj) < 0) {
    Py_DECREF(result);
    result = NULL;
  }
  Py_DECREF(obj);
  return result;
}

/* Whether the record argument of an entry is refused: getters and methods refuse a missing
 * record, setters and destructors do nothing with one; every entry but a destructor refuses a
 * record that was deleted (a destructor ignores what it did not make). */
static int xidex_record_refused(const void *record, const char *entry) {
  size_t n = strlen(entry);
  int destructor = strncmp(entry, "delete_", 7) == 0;
  int setter = n >= 4 && strcmp(entry + n - 4, "_set") == 0;
  if (record) return !destructor && !xidex_record_alive(record);
  return !destructor && !setter;
}
%}

%init %{
  if (_import_array() < 0) {
    PyErr_Print();
    PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
    return NULL;
  }
%}

/* ---- records ------------------------------------------------------------------------------ */

%typemap(check) struct EDCONTROLS *self, struct KDIFDISK *self, struct HEADER *self,
                struct IMAGE *self {
  if (xidex_record_refused($1, "$symname")) {
    SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument " "$argnum" " of type '" "$1_type" "'");
  }
}

/* the header of an image is copied from a record that must exist */
%typemap(check) HEADER *h {
  if (!$1 || !xidex_record_alive($1)) {
    SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument " "$argnum" " of type '" "$1_type" "'");
  }
}

/* the fixed-size arrays of a record: a missing value is refused, a missing record stores nothing */
%typemap(memberin, noblock=1) float img_center[2], short indx[3] {
  if (!$input) {
    %variable_nullref("$type", "$name");
  } else if (arg1) {
    memcpy($1, $input, sizeof($1));
  }
}

/* globals are copied from a record that exists */
%typemap(varin) IMAGE ximg, edc_t edc {
  void *argp = 0;
  int res = SWIG_ConvertPtr($input, &argp, $&descriptor, 0);
  if (!SWIG_IsOK(res)) {
    SWIG_exception_fail(SWIG_ArgError(res), "in variable '" "$name" "' of type '" "$type" "'");
  }
  if (!argp) {
    SWIG_exception_fail(SWIG_ValueError, "invalid null reference " "in variable '" "$name" "' of type '" "$type" "'");
  }
  if (!xidex_record_alive(argp)) {
    SWIG_exception_fail(SWIG_TypeError, "in variable '" "$name" "' of type '" "$type" "'");
  }
  $1 = *(($1_ltype *)argp);
}

%include "xidex_records.h"

/* records made from Python are remembered until deleted */
%extend EDCONTROLS {
  EDCONTROLS() { return (struct EDCONTROLS *)xidex_record_new(sizeof(struct EDCONTROLS)); }
  ~EDCONTROLS() { xidex_record_delete($self); }
}
%extend KDIFDISK {
  KDIFDISK() { return (struct KDIFDISK *)xidex_record_new(sizeof(struct KDIFDISK)); }
  ~KDIFDISK() { xidex_record_delete($self); }
}
%extend HEADER {
  HEADER() { return (struct HEADER *)xidex_record_new(sizeof(struct HEADER)); }
  ~HEADER() { xidex_record_delete($self); }
}
%extend IMAGE {
  IMAGE() { return (struct IMAGE *)xidex_record_new(sizeof(struct IMAGE)); }
  ~IMAGE() { xidex_record_delete($self); }
}

%extend EDCONTROLS {
  PyObject *get_center() {
    return Py_BuildValue("[dd]", (double)$self->img_center[0], (double)$self->img_center[1]);
  }
  void set_center(double x, double y) {
    $self->img_center[0] = (float)x;
    $self->img_center[1] = (float)y;
  }
}

%extend KDIFDISK {
  PyObject *get_mindex() {
    return Py_BuildValue("[iii]", (int)$self->indx[0], (int)$self->indx[1], (int)$self->indx[2]);
  }
}

%exception IMAGE::getImageData {
  $action
  if (!result) SWIG_fail;
}
%exception IMAGE::setImage_from_numpy {
  $action
  if (result == -2) SWIG_fail;
}

%extend IMAGE {
  PyObject *getImageData() { return xidex_image_data($self); }
  int setImage_from_numpy(PyObject *obj) { return xidex_image_from_numpy($self, obj); }
  int img_loaded() { return xidex_image_loaded($self); }
  int get_width() { return $self->h.ncol; }
  int get_height() { return $self->h.nrow; }
}

/* ---- argument conventions of the routines --------------------------------------------------- */

/* a file path must be given */
%typemap(check) const char *path {
  if (!$1) {
    SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument " "$argnum" " of type '" "$1_type" "'");
  }
}

/* memory the routine writes through must be given */
%typemap(check) void *dst, int *count, int *type {
  if (!$1) {
    SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument " "$argnum" " of type '" "$1_type" "'");
  }
}

/* output integers, returned after the status */
%typemap(in, numinputs=0) int *nrow (int temp = 0), int *ncol (int temp = 0) {
  $1 = &temp;
}
%typemap(argout) int *nrow, int *ncol {
  $result = xidex_append($result, PyLong_FromLong(*$1));
  if (!$result) SWIG_fail;
}

/* output array: the caller gives its length, the routine fills a new float32 array */
%typemap(in, numinputs=1) (float *out, int n) (PyObject *array = NULL) {
  npy_intp dims[1];
  long len;
  if (!PyLong_Check($input)) {
    PyErr_Format(PyExc_TypeError, "Int dimension expected.  '%s' given.", xidex_pytype_name($input));
    SWIG_fail;
  }
  len = PyLong_AsLong($input);
  if (len == -1 && PyErr_Occurred()) SWIG_fail;
  dims[0] = (npy_intp)len;
  array = PyArray_ZEROS(1, dims, NPY_FLOAT32, 0);
  if (!array) SWIG_fail;
  $1 = (float *)PyArray_DATA((PyArrayObject *)array);
  $2 = len > INT_MAX ? INT_MAX : (int)len;
}
%typemap(argout) (float *out, int n) {
  $result = xidex_append($result, array$argnum);
  array$argnum = NULL;
  if (!$result) SWIG_fail;
}
%typemap(freearg) (float *out, int n) {
  Py_XDECREF(array$argnum);
}

/* ---- routines ----------------------------------------------------------------------------- */

int loadXImage(const char *path, int rmode = 1, int layer = 1);
int loadXTemplateMask(const char *path, int *nrow, int *ncol);
int getXTemplateMask(float *out, int n);
int loadXMask(const char *path, int *nrow, int *ncol);
int getXMask(float *out, int n);
int getFitMap(float *out, int n);
int getFitImage(float *out, int n);
int loadRawImage(const char *path, short offset, short type, short ncol, short nrow, short nlayer,
                 short rmode = 1, short layer = 1);
int selectExSHImage(int a);
int freeXidex(void);
int getCurrentXImage(void *dst, int n);
int getCurrentXImage_new(void *dst, int *count, int *type);
