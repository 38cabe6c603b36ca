/* The IMAGE methods that exchange Python objects: the element list and the copy from a numpy
 * array.  Both return null / -2 with a Python error set when they raise. */
#ifndef XIDEX_IMAGE_PYTHON_H
#define XIDEX_IMAGE_PYTHON_H

#include <Python.h>

#include "xidex_records.h"

#ifdef __cplusplus
extern "C" {
#endif

PyObject *xidex_image_data(const IMAGE *img);
int xidex_image_from_numpy(IMAGE *img, PyObject *obj);

#ifdef __cplusplus
}
#endif
#endif
