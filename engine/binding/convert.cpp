// Conversion of Python values to the engine's scalars, texts and arrays, with the binding's
// messages and dimension rules.
#include "convert.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kyros::binding::detail {

// ==== errors =====================================================================================

void set_error(PyObject* type, const char* fmt, ...) {
    // The message is formatted into a fixed 1024-byte buffer; vsnprintf cuts a longer text at 1023
    // characters and still ends it with a zero byte, so PyErr_SetString always receives a
    // terminated string.
    va_list ap;
    va_start(ap, fmt);
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    PyErr_SetString(type, buf);
}

// Replaces the message of the pending error, keeping its type (kyros.error when none is pending).
// With `chain`, the first error becomes the cause of the new one.
void restate_error(const std::string& message, bool chain) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // Fetching takes the pending error away, so the new error can be built without it interfering;
    // a null type means no error was pending.
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) {
        PyErr_SetString(error_class, message.c_str());
        return;
    }
    // Normalizing turns a possibly raw value into an exception instance, which the traceback, the
    // `reason` attribute and the cause below all need.
    PyErr_NormalizeException(&type, &value, &tb);
    // The traceback is attached to the instance itself so that, once it becomes a cause, it still
    // shows where the first error happened.
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    PyObject* msg = PyUnicode_FromString(message.c_str());
    // A new exception of the same type is built from the message alone; if the message object
    // could not be made, this counts as a failed construction.
    PyObject* restated = msg ? PyObject_CallOneArg(type, msg) : nullptr;
    if (restated == nullptr && value != nullptr && !chain) {
        // A type that cannot be made from a message alone (UnicodeEncodeError): the error keeps
        // its object, with the message as its reason.
        PyErr_Clear();
        // `reason` is tried first; if it cannot be set, `args` is replaced by a one-element tuple
        // holding the message, and any error from either attempt is cleared so only the restored
        // original stays pending.
        if (PyObject_SetAttrString(value, "reason", msg) < 0) {
            PyErr_Clear();
            PyObject* args = PyTuple_Pack(1, msg);
            if (args != nullptr) PyObject_SetAttrString(value, "args", args);
            PyErr_Clear();
            Py_XDECREF(args);
        }
        Py_XDECREF(msg);
        // PyErr_Restore takes over the three fetched references, so they must not be released
        // again on this path.
        PyErr_Restore(type, value, tb);
        return;
    }
    Py_XDECREF(msg);
    // When the same type cannot be built (with `chain`, or with no value), the message is raised
    // as kyros.error instead.
    if (restated == nullptr) {
        PyErr_Clear();
        PyErr_SetString(error_class, message.c_str());
    } else {
        PyErr_SetObject(type, restated);
        Py_DECREF(restated);
    }
    // To chain, the error just set is fetched and normalized so that it is an instance that can
    // hold a cause.
    if (chain && value != nullptr) {
        PyObject *t2, *v2, *tb2;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        PyException_SetCause(v2, value);  // steals the reference
        // Cleared because the cause now owns this reference; the Py_XDECREF below would otherwise
        // release it a second time.
        value = nullptr;
        PyErr_Restore(t2, v2, tb2);
    }
    // On every path that reaches here, the references from the first fetch are released.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
}


// ==== scalar and text conversion ================================================================

bool int_out_of_range = false;

bool int_from_pyobj(int32_t* out, PyObject* obj) {
    // The flag is reset on each call, so it describes only this call's failure.
    int_out_of_range = false;
    for (int depth = 0; depth < 64; ++depth) {
        PyObject* num = nullptr;
        if (PyLong_Check(obj)) {
            num = obj;
            Py_INCREF(num);
        } else {
            // int() semantics: a float is truncated toward zero (3.9 gives 3), and a text such as
            // "12" is parsed as 12.
            num = PyNumber_Long(obj);
        }
        if (num != nullptr) {
            int overflow = 0;
            // Values beyond long long set `overflow` instead of raising; -1 together with a
            // pending error marks any other failure.
            const long long v = PyLong_AsLongLongAndOverflow(num, &overflow);
            Py_DECREF(num);
            if (v == -1 && PyErr_Occurred()) return false;
            // For example, 2**31 = 2147483648 exceeds INT32_MAX, so an OverflowError is raised and
            // the flag is set.
            if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
                PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
                int_out_of_range = true;
                return false;
            }
            *out = static_cast<int32_t>(v);
            return true;
        }
        // int() refuses a complex number, so its TypeError is cleared and the real part is
        // converted instead: 3+4j gives 3.0, then 3.
        if (PyComplex_Check(obj)) {
            PyErr_Clear();
            PyObject* re = PyObject_GetAttrString(obj, "real");
            if (re == nullptr) return false;
            const bool ok = int_from_pyobj(out, re);
            Py_DECREF(re);
            return ok;
        }
        // A text that int() could not parse is not indexed character by character; int()'s error
        // stays pending.
        if (PyUnicode_Check(obj) || PyBytes_Check(obj)) return false;
        if (!PySequence_Check(obj)) return false;
        PyErr_Clear();
        // A sequence stands for its first element, and nested sequences recurse: [[5], 6] gives 5;
        // an empty sequence fails with the IndexError from GetItem.
        PyObject* item = PySequence_GetItem(obj, 0);
        if (item == nullptr) return false;
        const bool ok = int_from_pyobj(out, item);
        Py_DECREF(item);
        return ok;
    }
    return false;
}

bool double_from_pyobj(double* out, PyObject* obj) {
    if (PyFloat_Check(obj)) {
        *out = PyFloat_AsDouble(obj);
        return true;
    }
    PyObject* num = PyNumber_Float(obj);
    if (num != nullptr) {
        *out = PyFloat_AsDouble(num);
        Py_DECREF(num);
        // -1.0 is a valid result, so it counts as a failure only when an error is also pending.
        return !(*out == -1.0 && PyErr_Occurred());
    }
    if (PyComplex_Check(obj)) {
        PyErr_Clear();
        *out = PyComplex_RealAsDouble(obj);
        return !(*out == -1.0 && PyErr_Occurred());
    }
    if (PyUnicode_Check(obj) || PyBytes_Check(obj)) return false;
    if (!PySequence_Check(obj)) return false;
    PyErr_Clear();
    PyObject* item = PySequence_GetItem(obj, 0);
    if (item == nullptr) return false;
    const bool ok = double_from_pyobj(out, item);
    Py_DECREF(item);
    return ok;
}

// Text of `obj` into buf (len characters, blank-padded, zero byte after); len < 0: own length.
bool string_from_pyobj(std::string& buf, int len, PyObject* obj, bool path) {
    std::string raw;
    // None gives an empty text, so the result is all blanks when len is given, or empty when len <
    // 0.
    if (obj == Py_None) {
        raw.clear();
    } else if (PyArray_Check(obj)) {
        PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(obj);
        if (!PyArray_IS_C_CONTIGUOUS(arr)) {
            PyErr_SetString(PyExc_ValueError, "array is not contiguous");
            return false;
        }
        raw.assign(static_cast<const char*>(PyArray_DATA(arr)), static_cast<size_t>(PyArray_NBYTES(arr)));
    } else if (PyBytes_Check(obj)) {
        raw.assign(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
    } else {
        // Any other object goes through str() and then ASCII encoding: 12 becomes "12", and a
        // non-ASCII character fails with the encoding error.
        PyObject* s = PyUnicode_Check(obj) ? (Py_INCREF(obj), obj) : PyObject_Str(obj);
        if (s == nullptr) return false;
        PyObject* b = PyUnicode_AsASCIIString(s);
        Py_DECREF(s);
        if (b == nullptr) return false;
        raw.assign(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
        Py_DECREF(b);
    }
    // For a file name, a zero byte may be followed only by blanks or further zero bytes: "a.txt\0
    // \0" is accepted, while "a\0b" is refused.
    if (path) {
        const size_t zero = raw.find('\0');
        if (zero != std::string::npos && raw.find_first_not_of(std::string(" \0", 2), zero) != std::string::npos) {
            PyErr_SetString(PyExc_ValueError, "embedded null character");
            return false;
        }
    }
    const size_t n = len < 0 ? raw.size() : static_cast<size_t>(len);
    // The whole buffer is pre-filled with blanks, plus one extra slot for the terminating zero.
    buf.assign(n + 1, ' ');
    size_t copied = 0;
    // Copying stops at the first zero byte, at n or at the end of the source: len 5 with "ab"
    // gives "ab   \0", and len 2 with "abcd" gives "ab\0".
    while (copied < n && copied < raw.size() && raw[copied] != '\0') {
        buf[copied] = raw[copied];
        ++copied;
    }
    buf[n] = '\0';
    return true;
}

// ==== arrays =====================================================================================

int typenum_of(char t) {
    // Any code other than the four numeric ones, including 'S', maps to the byte-string type.
    switch (t) {
        case 'i': return NPY_INT32;
        case 'f': return NPY_FLOAT32;
        case 'd': return NPY_FLOAT64;
        case 'F': return NPY_COMPLEX64;
        default: return NPY_STRING;
    }
}

PyArray_Descr* descr_of(char t) {
    // For 'S', a new descriptor is made so that its item size can be set to one character without
    // altering a shared one.
    if (t != 'S') return PyArray_DescrFromType(typenum_of(t));
    PyArray_Descr* d = PyArray_DescrNewFromType(NPY_STRING);
    if (d != nullptr) PyDataType_SET_ELSIZE(d, 1);
    return d;
}

// 'i' and 'f' take 4 bytes, 'S' takes 1, and 'd' and 'F' take 8; a complex64 element is two 4-byte
// floats.
int64_t elsize_of(char t) { return t == 'i' || t == 'f' ? 4 : t == 'S' ? 1 : 8; }

// Only the kind is checked here, not the width; 'S' never matches, so a character array never
// passes the in-place test.
bool kind_compatible(PyArrayObject* arr, char t) {
    switch (t) {
        case 'i': return PyArray_ISINTEGER(arr);
        case 'f':
        case 'd': return PyArray_ISFLOAT(arr);
        case 'F': return PyArray_ISCOMPLEX(arr);
        default: return false;
    }
}

bool layout_ok(PyArrayObject* arr) {
    // Column-major order, alignment and native byte order are required for the engine to read the
    // buffer as it stands.
    return PyArray_ISALIGNED(arr) && PyArray_IS_F_CONTIGUOUS(arr) && PyArray_ISNOTSWAPPED(arr);
}

bool passes_in_place(PyArrayObject* arr, char t) {
    // Width, kind and layout must all agree: for example, an int64 array offered for 'i' fails the
    // width test (8 against 4) and is copied instead.
    return PyArray_ITEMSIZE(arr) == elsize_of(t) && kind_compatible(arr, t) && layout_ok(arr);
}

// Brings the extents of an array to the target rank: dims[i] < 0 is free and receives the
// actual extent; fixed extents must match.  Returns false with ValueError set.
bool check_and_fix_dimensions(PyArrayObject* arr, int rank, npy_intp* dims) {
    const int nd = PyArray_NDIM(arr);
    const npy_intp* ad = PyArray_DIMS(arr);
    const npy_intp arr_size = PyArray_SIZE(arr);
    // The dimensions the array has, matched in order; returns the product, or -1 on a mismatch.
    auto match_leading = [&](int n) -> npy_intp {
        npy_intp size = 1;
        for (int i = 0; i < n; ++i) {
            const npy_intp d = ad[i];
            if (dims[i] >= 0) {
                // An array extent of 0 or 1 is accepted against any fixed extent; the final size
                // check then rejects a real mismatch, e.g. a fixed 3 against an extent of 1.
                if (d > 1 && d != dims[i]) {
                    set_error(PyExc_ValueError, "%d-th dimension must be fixed to %lld but got %lld\n", i,
                              (long long)dims[i], (long long)d);
                    return -1;
                }
                // A fixed extent of 0 is raised to 1, so the product used in the size check is not
                // zero.
                if (dims[i] == 0) dims[i] = 1;
            } else {
                dims[i] = d;
            }
            size *= dims[i];
        }
        return size;
    };
    // Equal rank: dims {3,-1} with an array of shape 3x4 becomes {3,4}, and 12 matches the array's
    // size.
    if (rank == nd) {
        const npy_intp new_size = match_leading(rank);
        if (new_size < 0) return false;
        if (new_size != arr_size) {
            set_error(PyExc_ValueError, "unexpected array size: new_size=%lld, got array with arr_size=%lld\n",
                      (long long)new_size, (long long)arr_size);
            return false;
        }
        return true;
    }
    // Fewer axes than the target: each missing trailing extent must be free, 0 or 1; the first of
    // them absorbs whatever size is left, and the others become 1.
    if (nd < rank) {
        npy_intp new_size = match_leading(nd);
        if (new_size < 0) return false;
        int free_axis = -1;
        for (int i = nd; i < rank; ++i) {
            if (dims[i] > 1) {
                set_error(PyExc_ValueError, "%d-th dimension must be %lld but got 0 (not defined).\n", i,
                          (long long)dims[i]);
                return false;
            }
            if (free_axis < 0) free_axis = i;
            else dims[i] = 1;
        }
        if (free_axis >= 0) {
            // For example, rank 2 with dims {-1,-1} and an array of shape (6,): dims[0] becomes 6,
            // and dims[1] becomes 6/6 = 1; an empty leading product gives 0.
            dims[free_axis] = new_size != 0 ? arr_size / new_size : 0;
            new_size *= dims[free_axis];
        }
        if (new_size != arr_size) {
            set_error(PyExc_ValueError,
                      "unexpected array size: new_size=%lld, got array with arr_size=%lld (maybe too many free "
                      "indices)\n",
                      (long long)new_size, (long long)arr_size);
            return false;
        }
        return true;
    }
    // More dimensions than the target: extents of 1 are skipped.
    int effrank = 0;
    for (int i = 0; i < nd; ++i) effrank += ad[i] > 1;
    // A rank-0 target accepts only a one-element array; any other size falls through to the size
    // check below and fails there.
    if (rank == 0) {
        if (arr_size == 1) return true;
    } else {
        // With a fixed last extent there is nowhere to fold extra axes, so more non-unit axes than
        // the rank are refused.
        if (dims[rank - 1] >= 0 && effrank > rank) {
            set_error(PyExc_ValueError, "too many axes: %d (effrank=%d), expected rank=%d\n", nd, effrank, rank);
            return false;
        }
        int j = 0;
        for (int i = 0; i < rank; ++i) {
            while (j < nd && ad[j] < 2) ++j;
            const npy_intp d = j >= nd ? 1 : ad[j++];
            if (dims[i] >= 0) {
                if (d > 1 && d != dims[i]) {
                    set_error(PyExc_ValueError, "%d-th dimension must be fixed to %lld but got %lld (real index=%d)\n",
                              i, (long long)dims[i], (long long)d, j - 1);
                    return false;
                }
                if (dims[i] == 0) dims[i] = 1;
            } else {
                dims[i] = d;
            }
        }
        // Remaining non-unit axes fold into the last extent: rank 2, dims {2,-1}, shape (2,3,4)
        // gives {2,3}, then {2,12}, which matches the 24 elements.
        for (int i = rank; i < nd; ++i) {
            while (j < nd && ad[j] < 2) ++j;
            const npy_intp d = j >= nd ? 1 : ad[j++];
            dims[rank - 1] *= d;
        }
    }
    // This size check covers the more-axes case, including a rank-0 target given an array with
    // more than one element.
    npy_intp size = 1;
    for (int i = 0; i < rank; ++i) size *= dims[i];
    if (size != arr_size) {
        std::string msg = "unexpected array size: size=" + std::to_string(size) +
                          ", arr_size=" + std::to_string(arr_size) + ", rank=" + std::to_string(rank) +
                          ", effrank=" + std::to_string(effrank) + ", arr.nd=" + std::to_string(nd) + ", dims=[";
        for (int i = 0; i < rank; ++i) msg.append(" ").append(std::to_string(dims[i]));
        msg += " ], arr.dims=[";
        for (int i = 0; i < nd; ++i) msg.append(" ").append(std::to_string(ad[i]));
        msg += " ]\n";
        PyErr_SetString(PyExc_ValueError, msg.c_str());
        return false;
    }
    return true;
}

// A non-array value for a character array: a text (or a sequence of texts) becomes its characters.
PyArrayObject* chars_from_pyobj(PyObject* obj) {
    // Any object becomes an array here; a Python text becomes a 0-d unicode array.
    PyObject* arr = PyArray_FROM_O(obj);
    if (arr == nullptr) return nullptr;
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(arr);
    if (PyArray_TYPE(a) == NPY_UNICODE) {
        PyArray_Descr* s = PyArray_DescrNewFromType(NPY_STRING);
        // A unicode item stores 4 bytes per character, so the item size divided by 4 is the number
        // of characters in each text.
        PyDataType_SET_ELSIZE(s, PyArray_ITEMSIZE(a) / 4);
        PyObject* b = PyArray_CastToType(a, s, 0);  // steals s
        Py_DECREF(arr);
        if (b == nullptr) return nullptr;
        arr = b;
        a = reinterpret_cast<PyArrayObject*>(arr);
    }
    // For example, ["ab","cd"], of shape (2,) with 2-byte items, becomes shape (2,2) with one
    // character per element.
    if (PyArray_TYPE(a) == NPY_STRING && PyArray_ITEMSIZE(a) > 1) {
        // Split every text into its characters along a new last axis.
        PyObject* c = PyArray_NewCopy(a, NPY_CORDER);
        Py_DECREF(arr);
        if (c == nullptr) return nullptr;
        PyArrayObject* ca = reinterpret_cast<PyArrayObject*>(c);
        std::vector<npy_intp> shape(PyArray_DIMS(ca), PyArray_DIMS(ca) + PyArray_NDIM(ca));
        shape.push_back(PyArray_ITEMSIZE(ca));
        PyArray_Descr* s1 = descr_of('S');
        // The view reuses the copy's buffer with the item size as its last extent, so no
        // characters are moved.
        PyObject* v = PyArray_NewFromDescr(&PyArray_Type, s1, static_cast<int>(shape.size()), shape.data(),
                                           nullptr, PyArray_DATA(ca), NPY_ARRAY_CARRAY, nullptr);
        if (v == nullptr) {
            Py_DECREF(c);
            return nullptr;
        }
        // The copy becomes the view's base, which keeps the copy alive for as long as the view
        // exists.
        if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(v), c) < 0) {
            Py_DECREF(v);
            return nullptr;
        }
        arr = v;
    }
    // Whatever arrives here (single characters, numbers) is cast to one-character elements in
    // row-major order.
    PyObject* r = PyArray_FromAny(arr, descr_of('S'), 0, 0, NPY_ARRAY_FORCECAST | NPY_ARRAY_C_CONTIGUOUS, nullptr);
    Py_DECREF(arr);
    return reinterpret_cast<PyArrayObject*>(r);
}

// A new zero-filled array of element type t with the given extents, column-major
// (row-major for characters, so that the characters of one text are adjacent).
PyArrayObject* new_array(char t, int rank, const npy_intp* dims) {
    PyArray_Descr* d = descr_of(t);
    if (d == nullptr) return nullptr;
    // PyArray_Zeros takes the descriptor; the last argument selects column-major order for every
    // type except characters.
    return reinterpret_cast<PyArrayObject*>(PyArray_Zeros(rank, const_cast<npy_intp*>(dims), d, t == 'S' ? 0 : 1));
}

// Converts obj to the engine's array: returns a new reference, or null with the error set.
PyArrayObject* array_from_pyobj(char t, int rank, npy_intp* dims, Intent intent, PyObject* obj,
                                bool written) {
    // The result array is built from dims alone and obj is not read, so every extent must already
    // be known: dims {3,-1} is refused.
    if (intent == Intent::Out) {
        for (int i = 0; i < rank; ++i) {
            if (dims[i] < 0) {
                std::string msg = "failed to create intent(cache|hide)|optional array-- must have defined dimensions but got (";
                for (int k = 0; k < rank; ++k) msg += std::to_string(dims[k]) + ",";
                PyErr_SetString(PyExc_ValueError, (msg + ")").c_str());
                return nullptr;
            }
        }
        return new_array(t, rank, dims);
    }
    // An in/out argument must already be an array the engine can write into directly; there is no
    // fallback to a copy, since the caller's own array has to receive the results.
    if (intent == Intent::InOut) {
        if (!PyArray_Check(obj)) {
            set_error(PyExc_TypeError,
                      "failed to initialize intent(inout|inplace|cache) array, input '%s' object is not an array",
                      Py_TYPE(obj)->tp_name);
            return nullptr;
        }
        PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(obj);
        // The extents are checked and filled first, so dims is updated even when one of the tests
        // below then fails.
        if (!check_and_fix_dimensions(arr, rank, dims)) return nullptr;
        const bool layout = layout_ok(arr) && PyArray_ISWRITEABLE(arr);
        const bool size = PyArray_ITEMSIZE(arr) == elsize_of(t);
        const bool kind = kind_compatible(arr, t);
        if (layout && size && kind) {
            Py_INCREF(obj);
            return arr;
        }
        std::string msg = "failed to initialize intent(inout) array";
        if (!layout) msg += " -- input not fortran contiguous";
        if (!size)
            msg += " -- expected elsize=" + std::to_string(elsize_of(t)) + " but got " +
                   std::to_string(static_cast<long long>(PyArray_ITEMSIZE(arr)));
        if (!kind) msg += std::string(" -- input '") + PyArray_DESCR(arr)->type + "' not compatible to '" + t + "'";
        PyErr_SetString(PyExc_ValueError, msg.c_str());
        return nullptr;
    }
    // input, and input-and-returned
    if (PyArray_Check(obj)) {
        PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(obj);
        if (!check_and_fix_dimensions(arr, rank, dims)) return nullptr;
        // Character arrays are always copied; a numeric array is passed in place only when it
        // fits, and, if the engine writes it, only when it is writeable.
        if (t != 'S' && passes_in_place(arr, t) && (!written || PyArray_ISWRITEABLE(arr))) {
            Py_INCREF(obj);
            return arr;
        }
        PyArray_Descr* d = descr_of(t);
        if (d == nullptr) return nullptr;
        // The copy keeps the array's own shape, which holds the same number of elements that was
        // just checked against dims.
        PyArrayObject* copy = reinterpret_cast<PyArrayObject*>(
            PyArray_Zeros(PyArray_NDIM(arr), PyArray_DIMS(arr), d, t == 'S' ? 0 : 1));
        if (copy == nullptr) return nullptr;
        if (PyArray_CopyInto(copy, arr) < 0) {
            Py_DECREF(copy);
            return nullptr;
        }
        return copy;
    }
    PyArrayObject* arr;
    if (t == 'S') {
        arr = chars_from_pyobj(obj);
    } else {
        // A value that is not an array is always converted into a new column-major array of the
        // target type, forcing the cast.
        arr = reinterpret_cast<PyArrayObject*>(PyArray_FromAny(
            obj, descr_of(t), 0, 0, NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSURECOPY | NPY_ARRAY_F_CONTIGUOUS, nullptr));
    }
    if (arr == nullptr) return nullptr;
    // The shape is known only after conversion, so the extents are checked last, and the new array
    // is released if they fail.
    if (!check_and_fix_dimensions(arr, rank, dims)) {
        Py_DECREF(arr);
        return nullptr;
    }
    return arr;
}

}  // namespace kyros::binding::detail
