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
#include "xidex_routines.h"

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

/* Name of a numpy type number, for the array messages. */
static const char *xidex_typecode_name(int typecode) {
  static const char *names[] = {"bool", "byte", "unsigned byte", "short", "unsigned short", "int",
                                "unsigned int", "long", "unsigned long", "long long",
                                "unsigned long long", "float", "double", "long double",
                                "complex float", "complex double", "complex long double", "object",
                                "string", "unicode", "void", "ntypes", "notype", "char"};
  return typecode >= 0 && typecode < (int)(sizeof names / sizeof names[0]) ? names[typecode] : "unknown";
}

/* The numpy array a routine writes into: of the required type (in numpy's sense) and number of
 * dimensions, row-major contiguous, aligned, writeable and in native byte order; null with a
 * TypeError set otherwise. */
static PyArrayObject *xidex_inplace_array(PyObject *obj, int typecode, int ndim) {
  PyArrayObject *ary;
  if (!PyArray_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "Array of type '%s' required.  A '%s' was given",
                 xidex_typecode_name(typecode), xidex_pytype_name(obj));
    return NULL;
  }
  ary = (PyArrayObject *)obj;
  if (!PyArray_EquivTypenums(PyArray_TYPE(ary), typecode)) {
    PyErr_Format(PyExc_TypeError, "Array of type '%s' required.  Array of type '%s' given",
                 xidex_typecode_name(typecode), xidex_typecode_name(PyArray_TYPE(ary)));
    return NULL;
  }
  if (PyArray_NDIM(ary) != ndim) {
    PyErr_Format(PyExc_TypeError, "Array must have %d dimensions.  Given array has %d dimensions",
                 ndim, PyArray_NDIM(ary));
    return NULL;
  }
  if (!PyArray_IS_C_CONTIGUOUS(ary)) {
    PyErr_SetString(PyExc_TypeError, "Array must be contiguous.  A non-contiguous array was given");
    return NULL;
  }
  if (PyArray_ISBYTESWAPPED(ary)) {
    PyErr_SetString(PyExc_TypeError, "Array must have native byteorder.  A byte-swapped array was given");
    return NULL;
  }
  if (!PyArray_ISALIGNED(ary)) {
    PyErr_SetString(PyExc_TypeError, "Array must be aligned.  A misaligned array was given");
    return NULL;
  }
  if (!PyArray_ISWRITEABLE(ary)) {
    PyErr_SetString(PyExc_TypeError, "Array must be writeable.  A read-only array was given");
    return NULL;
  }
  return ary;
}

static int xidex_int_dim(npy_intp d) { return d > INT_MAX ? INT_MAX : (int)d; }

/* Largest display list handed out: far beyond any pattern or peak list. */
#define XIDEX_MAX_DISPLAY (1L << 24)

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
 * record that was deleted or whose address now holds another kind of record (bytes: the size of
 * the entry's record); a destructor ignores what it did not make. */
static int xidex_record_refused(const void *record, size_t bytes, const char *entry) {
  size_t n = strlen(entry);
  int destructor = strncmp(entry, "delete_", 7) == 0;
  int setter = n >= 4 && strcmp(entry + n - 4, "_set") == 0;
  if (record) return !destructor && xidex_record_refused_at(record, (long long)bytes);
  return !destructor && !setter;
}

/* The instance initialisation of the record classes: the generated runtime releases the result
 * of a refused append, which is null; here the refusal is raised.  A pointer already in the
 * chain is not chained again (a cycle would make every later conversion loop for ever). */
static PyObject *xidex_init_shadow_instance(PyObject *args) {
  PyObject *obj[2];
  SwigPyObject *sthis, *link;
  PyObject *appended;
  if (!SWIG_Python_UnpackTuple(args, "swiginit", 2, 2, obj)) return NULL;
  sthis = SWIG_Python_GetSwigThis(obj[0]);
  if (!sthis) {
    if (SWIG_Python_SetSwigThis(obj[0], obj[1]) != 0) return NULL;
    return SWIG_Py_Void();
  }
  for (link = sthis; link; link = (SwigPyObject *)link->next)
    if ((PyObject *)link == obj[1]) return SWIG_Py_Void();
  appended = SwigPyObject_append((PyObject *)sthis, obj[1]);
  if (!appended) return NULL;
  Py_DECREF(appended);
  return SWIG_Py_Void();
}
#define SWIG_Python_InitShadowInstance xidex_init_shadow_instance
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
  if (xidex_record_refused($1, sizeof(*$1), "$symname")) {
    SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument " "$argnum" " of type '" "$1_type" "'");
  }
}

/* the header of an image is copied from a record that must exist */
%typemap(check) HEADER *h {
  if (xidex_record_refused_at($1, sizeof(*$1))) {
    SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument " "$argnum" " of type '" "$1_type" "'");
  }
}

/* the fixed-size arrays of a record: a missing value is refused, a missing record stores nothing */
%typemap(memberin, noblock=1) float img_center[2], short indx[3] {
  if (!$input) {
    %variable_nullref("$type", "$name");
  } else if (xidex_memory_refused($input, sizeof($1))) {
    /* a view of a record that is gone, or of module memory too short for the array */
    SWIG_exception_fail(SWIG_TypeError, "in variable '" "$name" "' of type '" "$type" "'");
  } else if (arg1) {
    memmove($1, $input, sizeof($1));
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
  if (xidex_record_refused_at(argp, sizeof($1_ltype))) {
    SWIG_exception_fail(SWIG_TypeError, "in variable '" "$name" "' of type '" "$type" "'");
  }
  $1 = *(($1_ltype *)argp);
}

/* the address of an element buffer handed to Python: the buffer then outlives its record */
%typemap(out) void *data {
  xidex_buffer_handed_out($1);
  $result = SWIG_NewPointerObj($1, $1_descriptor, 0);
}

%include "xidex_records.h"

/* records made from Python are remembered until deleted */
%extend EDCONTROLS {
  EDCONTROLS() { return (struct EDCONTROLS *)xidex_record_new(sizeof(struct EDCONTROLS)); }
  ~EDCONTROLS() { xidex_record_delete($self, sizeof(struct EDCONTROLS)); }
}
%extend KDIFDISK {
  KDIFDISK() { return (struct KDIFDISK *)xidex_record_new(sizeof(struct KDIFDISK)); }
  ~KDIFDISK() { xidex_record_delete($self, sizeof(struct KDIFDISK)); }
}
%extend HEADER {
  HEADER() { return (struct HEADER *)xidex_record_new(sizeof(struct HEADER)); }
  ~HEADER() { xidex_record_delete($self, sizeof(struct HEADER)); }
}
%extend IMAGE {
  IMAGE() { return (struct IMAGE *)xidex_record_new(sizeof(struct IMAGE)); }
  ~IMAGE() { xidex_image_delete($self); }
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

/* a file name: a string without an embedded null character, which would name another file */
%typemap(in) const char *path (int res, char *buf = 0, size_t size = 0, int alloc = 0),
             const char *kernel (int res, char *buf = 0, size_t size = 0, int alloc = 0) {
  res = SWIG_AsCharPtrAndSize($input, &buf, &size, &alloc);
  if (SWIG_IsOK(res) && buf && strlen(buf) + 1 != size) res = SWIG_TypeError;
  if (!SWIG_IsOK(res)) {
    SWIG_exception_fail(SWIG_ArgError(res), "in method '" "$symname" "', argument " "$argnum" " of type '" "$1_type" "'");
  }
  $1 = buf;
}
%typemap(freearg) const char *path, const char *kernel {
  if (alloc$argnum == SWIG_NEWOBJ) free(buf$argnum);
}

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
%typemap(in, numinputs=0) int *nrow (int temp = 0), int *ncol (int temp = 0), int *rows (int temp = 0),
                          int *cols (int temp = 0) {
  $1 = &temp;
}
%typemap(argout) int *nrow, int *ncol, int *rows, int *cols {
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

/* memory designated by a wrapped pointer that a routine stores one real into: memory of the
 * module must be live and hold it; memory the module never made is the caller's */
%typemap(check) float *center_x, float *center_y {
  if (xidex_memory_refused($1, sizeof(float))) {
    SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument " "$argnum" " of type '" "$1_type" "'");
  }
}
%typemap(check) float *image {
  if (!$1) {
    SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument " "$argnum" " of type '" "$1_type" "'");
  }
}

/* in-place arrays: the routine writes into the caller's numpy array */
%typemap(in) (short *mask, int n) {
  PyArrayObject *ary = xidex_inplace_array($input, NPY_SHORT, 1);
  if (!ary) SWIG_fail;
  $1 = (short *)PyArray_DATA(ary);
  $2 = xidex_int_dim(PyArray_DIM(ary, 0));
}
%typemap(in) (float *img, int rows, int cols) {
  PyArrayObject *ary = xidex_inplace_array($input, NPY_FLOAT, 2);
  if (!ary) SWIG_fail;
  $1 = (float *)PyArray_DATA(ary);
  $2 = xidex_int_dim(PyArray_DIM(ary, 0));
  $3 = xidex_int_dim(PyArray_DIM(ary, 1));
}

/* display list: n records filled by the routine, handed back as n tuples; a list the routine
 * refuses is neither made nor handed back (the routine, given none, prints its refusal) */
%typemap(in, numinputs=1) (struct KDIFDISK *out, int n) (struct KDIFDISK *buffer = NULL, long count = 0) {
  if (!PyLong_Check($input)) {
    PyErr_SetString(PyExc_TypeError, "Integer dimension expected. ");
    SWIG_fail;
  }
  count = PyLong_AsLong($input);
  if (count == -1 && PyErr_Occurred()) SWIG_fail;
  if (count > XIDEX_MAX_DISPLAY) {
    PyErr_SetString(PyExc_TypeError, "Failed to allocate memory. ");
    SWIG_fail;
  }
  if (count > 0 && $symname_accepts((int)count)) {
    buffer = (struct KDIFDISK *)calloc((size_t)count, sizeof(struct KDIFDISK));
    if (!buffer) {
      PyErr_SetString(PyExc_TypeError, "Failed to allocate memory. ");
      SWIG_fail;
    }
  }
  $1 = buffer;
  $2 = count < INT_MIN ? INT_MIN : (int)count;
}
%typemap(argout) (struct KDIFDISK *out, int n) {
  long i, made = buffer$argnum ? count$argnum : 0;
  PyObject *list = PyList_New((Py_ssize_t)made);
  for (i = 0; list && i < made; ++i) {
    const struct KDIFDISK *d = &buffer$argnum[i];
    PyObject *item = Py_BuildValue("(ddd(hhh)h)", d->cx, d->cy, d->rad, d->indx[0], d->indx[1],
                                   d->indx[2], d->ktype);
    if (!item) {
      Py_CLEAR(list);
      break;
    }
    PyList_SET_ITEM(list, (Py_ssize_t)i, item);
  }
  $result = xidex_append($result, list);
  if (!$result) SWIG_fail;
}
%typemap(freearg) (struct KDIFDISK *out, int n) {
  free(buffer$argnum);
}

/* the long routines poll for Ctrl-C (interrupt.h); the pending KeyboardInterrupt is raised when
 * they return */
%exception searchXPeaks {
  $action
  if (PyErr_Occurred()) SWIG_fail;
}
%exception indexXPeaks {
  $action
  if (PyErr_Occurred()) SWIG_fail;
}

int readDPDB(const char *path, int *rows, int *cols);
int prepareSearch(float cx, float cy, float rad, int *rows, int *cols, const char *kernel = NULL);
void getImageCenter(float *center_x, float *center_y);
int DPGetMask(short *mask, int n);
short DPListMaskSelect(int x, int y);
int DPGetCurrentImage(float *img, int rows, int cols);
int searchXPeaks(float a, float tau = 0.6);
int indexXPeaks(float rmin, float foption, float sel, float layer = 1.0, float gx = 0.0,
                float gy = 0.0, float grows = 0.0, float grad = -1.0, float smooth = 1.0);
int getExpImagePeaks(void);
int printIndexDetails(void);
int getDPListKDif(struct KDIFDISK *out, int n);
int getXKDif(struct KDIFDISK *out, int n);
int DPListPatternImage(float *image, int nrow, int ncol, float cx, float cy, float angle,
                       float scale, float width, short mode);
