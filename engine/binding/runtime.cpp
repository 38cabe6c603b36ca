// The one runtime behind every routine and variable of the module kyros: the call protocol,
// variable views and the object type "fortran".
#include "runtime.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "convert.h"
#include "crystal/interrupt.h"
#include "crystal/report.h"
#include "descriptors.h"

namespace kyros::binding {

// Set once by PyInit_kyros; null until then.
PyObject* error_class = nullptr;

namespace {

using namespace detail;

// ==== a call =====================================================================================

union Scalar {
    int32_t i;
    float f;
    double d;
};

// One slot per engine argument, in engine order. The engine reads and writes the scalar through
// &s. arr owns a reference that the destructor drops, so every early return from call_routine
// releases the converted arrays. dims has room for 8 axes.
struct Slot {
    Scalar s{};
    PyArrayObject* arr = nullptr;
    npy_intp dims[8] = {0};
    std::string text;
    int32_t text_len = 0;
    ~Slot() { Py_XDECREF(arr); }
};

// Reads a converted int argument that names an array bound. r.order converts it before the array
// that uses it.
int64_t slot_int(const Slot& s) { return s.s.i; }

// Fills slots[idx] from obj, or from defaults and other slots, and returns false with a Python
// error set. Hidden extents read the slot of the array named by dim_of, so that array must already
// be converted.
bool convert_arg(const Routine& r, int idx, PyObject* obj, std::vector<Slot>& slots) {
    const Arg& a = r.args[idx];
    Slot& s = slots[idx];
    const bool given = obj != nullptr && obj != Py_None;
    switch (a.kind) {
        case Kind::Int:
        case Kind::F32:
        case Kind::F64: {
            // A scalar result takes no input; its slot stays zero for the engine to write.
            if (a.role == Role::Result) return true;
            if (a.role == Role::Hidden || a.role == Role::OptDim) {
                const Arg& src = r.args[find_arg(r, a.dim_of)];
                const Slot& ss = slots[find_arg(r, a.dim_of)];
                int64_t extent;
                // Axis -1 means the total size, e.g. a 3x4 array gives 12. An array slot that is
                // still empty gives 0.
                if (a.dim_axis < 0) {
                    extent = ss.arr ? PyArray_SIZE(ss.arr) : 0;
                } else {
                    // An axis past the array's rank counts as 1, e.g. axis 2 of a 2-D array gives
                    // 1.
                    extent = a.dim_axis < static_cast<int>(src.bounds.size()) ? ss.dims[a.dim_axis] : 1;
                }
                // A given optional extent is only checked. The slot always receives the derived
                // extent.
                if (a.role == Role::OptDim && given) {
                    int32_t v;
                    if (!int_from_pyobj(&v, obj)) {
                        // When int_out_of_range is set, the converter's own message is kept rather
                        // than restated.
                        if (int_out_of_range) return false;
                        restate_error(r.path + "() " + arg_label(a) + " (" + a.name + ") can't be converted to int", false);
                        return false;
                    }
                    if (v != extent) {
                        const std::string cond = "(shape(" + src.name + "," + std::to_string(a.dim_axis) + ")==" +
                                                 a.name + ") failed for " + arg_label(a) + " " + a.name;
                        set_error(error_class, "%s: %s:%s=%d", cond.c_str(), r.name.c_str(), a.name.c_str(), v);
                        return false;
                    }
                }
                // The engine takes int32_t extents, so a larger size is refused here rather than
                // truncated.
                if (extent > INT32_MAX) {
                    set_error(PyExc_OverflowError, "%s: %s exceeds the 32-bit range", r.path.c_str(), a.name.c_str());
                    return false;
                }
                s.s.i = static_cast<int32_t>(extent);
                return true;
            }
            // None counts as not given. An optional scalar takes default_value cast to its kind;
            // "f32 ?" rows pass 0.
            if (!given) {
                // A required argument given as None falls through to the conversion below, which
                // reports the error.
                if (a.role == Role::Required && obj == nullptr) return true;  // cannot happen: parser
                if (a.role == Role::Optional) {
                    if (a.kind == Kind::Int) s.s.i = static_cast<int32_t>(a.default_value);
                    else if (a.kind == Kind::F32) s.s.f = static_cast<float>(a.default_value);
                    else s.s.d = a.default_value;
                    return true;
                }
            }
            // f32 values are converted as double and then narrowed.
            bool ok;
            if (a.kind == Kind::Int) {
                ok = int_from_pyobj(&s.s.i, obj);
            } else {
                double v = 0;
                ok = double_from_pyobj(&v, obj);
                if (a.kind == Kind::F32) s.s.f = static_cast<float>(v);
                else s.s.d = v;
            }
            // The error is restated with the routine path, argument label and name, except for an
            // int out of range, whose message is kept.
            if (!ok && !(a.kind == Kind::Int && int_out_of_range)) {
                const char* tn = a.kind == Kind::Int ? "int" : a.kind == Kind::F32 ? "float" : "double";
                restate_error(r.path + "() " + arg_label(a) + " (" + a.name + ") can't be converted to " + tn, false);
            }
            return ok;
        }
        case Kind::Text: {
            // A missing text is converted as None. s.text holds one byte more than the length
            // passed to the engine.
            if (!string_from_pyobj(s.text, a.text_len, obj == nullptr ? Py_None : obj, a.path)) {
                restate_error("string_from_pyobj failed in converting " + arg_label(a) + " `" + a.name + "' of " +
                                  r.path + " to C string",
                              false);
                return false;
            }
            s.text_len = static_cast<int32_t>(s.text.size() - 1);
            return true;
        }
        case Kind::Array: {
            // A fixed bound gives its value and * gives -1. A named bound gives -1 when that
            // argument is this array's own hidden extent; otherwise it gives the already-converted
            // int. For x[n]: n hide = shape(x,0) gives -1, while a required n of 5 gives 5.
            const int rank = static_cast<int>(a.bounds.size());
            for (int i = 0; i < rank; ++i) {
                const Bound& b = a.bounds[i];
                if (b.kind == Bound::Fixed) s.dims[i] = b.value;
                else if (b.kind == Bound::Star) s.dims[i] = -1;
                else {
                    const int j = find_arg(r, b.name);
                    s.dims[i] = r.args[j].dim_of == a.name ? -1 : slot_int(slots[j]);
                }
            }
            PyObject* value = obj != nullptr ? obj : Py_None;
            // Hidden extents later read s.dims, so they rely on this call leaving the array's
            // actual extents there.
            s.arr = array_from_pyobj(a.type, rank, s.dims, a.intent, value, a.written);
            if (s.arr == nullptr) {
                // out arrays are not passed by the caller, so their errors call them hidden.
                const std::string who = a.intent == Intent::Out ? "hidden" : arg_label(a);
                restate_error("failed in converting " + who + " `" + a.name + "' of " + r.path + " to C/Fortran array",
                              true);
                return false;
            }
            return true;
        }
    }
    return false;
}

// Parses the visible arguments, converts every argument in r.order, and passes slot addresses to
// the engine in its order. It then returns the results: None for none, the bare value for one, a
// tuple for several.
PyObject* call_routine(const Routine& r, PyObject* args, PyObject* kwds) {
    const size_t nvis = r.kwnames.size();
    std::vector<PyObject*> objs(nvis, nullptr);
    std::vector<char*> kw;
    // The pointers stay valid while r lives. The parser takes char*, hence the const_cast.
    for (const std::string& n : r.kwnames) kw.push_back(const_cast<char*>(n.c_str()));
    kw.push_back(nullptr);
    // The parser takes a fixed list of object pointers; routines have at most 32 visible arguments.
    PyObject* o[32] = {nullptr};
    if (nvis > 32) {
        PyErr_SetString(PyExc_RuntimeError, "too many arguments");
        return nullptr;
    }
    // Entries of o past the visible arguments stay null. The parsed objects are borrowed
    // references.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, r.format.c_str(), kw.data(), &o[0], &o[1], &o[2], &o[3], &o[4],
                                     &o[5], &o[6], &o[7], &o[8], &o[9], &o[10], &o[11], &o[12], &o[13], &o[14],
                                     &o[15], &o[16], &o[17], &o[18], &o[19], &o[20], &o[21], &o[22], &o[23], &o[24],
                                     &o[25], &o[26], &o[27], &o[28], &o[29], &o[30], &o[31]))
        return nullptr;

    // Covers every engine argument, including hidden ones and results. The slots are destroyed on
    // return, releasing their arrays.
    std::vector<Slot> slots(r.args.size());
    for (int idx : r.order) {
        const Arg& a = r.args[idx];
        // Hidden and out arguments have no Python position and get null.
        PyObject* obj = a.py_index >= 0 ? o[a.py_index] : nullptr;
        if (!convert_arg(r, idx, obj, slots)) return nullptr;
    }

    // Slot addresses in the engine's order, then the lengths of the texts.
    std::vector<void*> ptrs;
    std::vector<int32_t> lens;
    // Text lengths follow all other pointers, in text order, which matches the row convention of
    // int32_t lengths after the other arguments.
    for (const Arg& a : r.args)
        if (a.kind == Kind::Text) lens.push_back(0);
    size_t t = 0;
    for (size_t i = 0; i < r.args.size(); ++i) {
        Slot& s = slots[i];
        switch (r.args[i].kind) {
            // Arrays pass their data pointer. Scalars pass the union's address, which the thunk
            // dereferences for value parameters.
            case Kind::Array: ptrs.push_back(PyArray_DATA(s.arr)); break;
            case Kind::Text:
                ptrs.push_back(s.text.data());
                lens[t++] = s.text_len;
                break;
            default: ptrs.push_back(&s.s); break;
        }
    }
    // lens is not resized after this point, so these pointers stay valid through the call.
    for (int32_t& l : lens) ptrs.push_back(&l);

    clear_interrupt();
    try {
        r.engine.call(ptrs.data());
    } catch (const std::bad_alloc&) {
        flush_output();
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        flush_output();
        PyErr_SetString(error_class, e.what());
        return nullptr;
    }
    flush_output();
    // A pending Python error makes the call fail even if the engine returned normally, e.g. a
    // KeyboardInterrupt raised by the signal poll set up at import.
    if (PyErr_Occurred()) return nullptr;

    std::vector<PyObject*> out;
    // Arrays get a new reference because the slot destructor drops its own. Scalars are boxed from
    // the slot value.
    for (int i : r.results) {
        const Arg& a = r.args[i];
        PyObject* v;
        if (a.kind == Kind::Array) {
            v = reinterpret_cast<PyObject*>(slots[i].arr);
            Py_INCREF(v);
        } else if (a.kind == Kind::Int) {
            v = PyLong_FromLong(slots[i].s.i);
        } else if (a.kind == Kind::F32) {
            v = PyFloat_FromDouble(slots[i].s.f);
        } else {
            v = PyFloat_FromDouble(slots[i].s.d);
        }
        if (v == nullptr) {
            for (PyObject* p : out) Py_DECREF(p);
            return nullptr;
        }
        out.push_back(v);
    }
    if (out.empty()) Py_RETURN_NONE;
    if (out.size() == 1) return out[0];
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(out.size()));
    if (tuple == nullptr) {
        for (PyObject* p : out) Py_DECREF(p);
        return nullptr;
    }
    // PyTuple_SET_ITEM steals each reference, so nothing is released here.
    for (size_t i = 0; i < out.size(); ++i) PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), out[i]);
    return tuple;
}

// ==== variables ==================================================================================

PyObject* variable_view(const Variable& v) {
    // Wraps the variable's storage without copying, in Fortran order. A constant loses WRITEABLE.
    int flags = NPY_ARRAY_FARRAY;
    if (v.constant) flags &= ~NPY_ARRAY_WRITEABLE;
    // Text becomes a 0-d array holding one string element of dims[0] bytes.
    if (v.type == 'S') {
        PyArray_Descr* d = PyArray_DescrNewFromType(NPY_STRING);
        if (d == nullptr) return nullptr;
        PyDataType_SET_ELSIZE(d, v.dims[0]);
        return PyArray_NewFromDescr(&PyArray_Type, d, 0, nullptr, nullptr, v.storage, flags, nullptr);
    }
    npy_intp dims[2] = {static_cast<npy_intp>(v.dims[0]), static_cast<npy_intp>(v.dims[1])};
    // Rank 0, 1 or 2 over the engine's storage, so writes through the view change the engine's
    // variable.
    return PyArray_New(&PyArray_Type, v.rank, dims, typenum_of(v.type), nullptr, v.storage, 0, flags, nullptr);
}

// Converts value to the variable's type and extents, then copies at most min(bytes, have) into
// storage. A 3x3 'd' variable copies up to 72 bytes.
int assign_variable(const Variable& v, PyObject* value) {
    if (v.constant) {
        set_error(PyExc_AttributeError, "%s is a constant and cannot be changed", v.name.c_str());
        return -1;
    }
    npy_intp dims[2] = {static_cast<npy_intp>(v.dims[0]), static_cast<npy_intp>(v.dims[1])};
    PyArrayObject* arr = array_from_pyobj(v.type, v.rank, dims, Intent::In, value);
    if (arr == nullptr) return -1;
    int64_t count = 1;
    for (int i = 0; i < v.rank; ++i) count *= v.dims[i];
    const int64_t bytes = count * elsize_of(v.type);
    const int64_t have = PyArray_NBYTES(arr);
    std::memcpy(v.storage, PyArray_DATA(arr), static_cast<size_t>(std::min(bytes, have)));
    Py_DECREF(arr);
    return 0;
}

// A 2-D 'd' variable gmx of 3x3 gives "gmx : 'd'-array(3,3)"; a scalar gives "name : 'f'-scalar".
std::string variable_doc(const Variable& v) {
    std::string s = v.name + " : '" + v.type + "'-";
    if (v.rank == 0) return s + "scalar";
    s += "array(" + std::to_string(v.dims[0]);
    for (int i = 1; i < v.rank; ++i) s.append(",").append(std::to_string(v.dims[i]));
    return s + ")";
}

// ==== the type "fortran" =========================================================================

struct FortranObject {
    // dict holds the entries' objects, user attributes and the cached __doc__ and _cpointer.
    // entries points into a Component kept in components(), and len is 1 for a routine object.
    PyObject_HEAD
    PyObject* dict;
    const Entry* entries;
    size_t len;
};

// The unique_ptr keeps each Component at a fixed address while the vector grows, which the entry
// pointers held by objects rely on.
std::vector<std::unique_ptr<Component>>& components() {
    static std::vector<std::unique_ptr<Component>> all;
    return all;
}

// Linear search by routine or variable name; null when absent.
const Entry* find_entry(const FortranObject* f, const char* name) {
    for (size_t i = 0; i < f->len; ++i) {
        const Entry& e = f->entries[i];
        if ((e.is_routine ? e.routine.name : e.variable.name) == name) return &e;
    }
    return nullptr;
}

// Instances of a heap type hold a reference to it, released after the object's memory.
void fortran_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FortranObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(f->dict);
    PyObject_Free(self);
    Py_DECREF(type);
}

// Lookup order is the instance dict first, then __dict__, a built-and-cached __doc__, a cached
// _cpointer for a one-routine object, and finally the generic lookup.
PyObject* fortran_getattro(PyObject* self, PyObject* name) {
    auto* f = reinterpret_cast<FortranObject*>(self);
    PyObject* v = PyDict_GetItemWithError(f->dict, name);
    if (v != nullptr) {
        Py_INCREF(v);
        return v;
    }
    if (PyErr_Occurred()) return nullptr;
    const char* n = PyUnicode_AsUTF8(name);
    if (n == nullptr) return nullptr;
    if (std::strcmp(n, "__dict__") == 0) {
        Py_INCREF(f->dict);
        return f->dict;
    }
    if (std::strcmp(n, "__doc__") == 0) {
        std::string doc;
        for (size_t i = 0; i < f->len; ++i) {
            const Entry& e = f->entries[i];
            // One newline-terminated line per entry: the routine's doc or the variable's shape
            // text.
            doc += (e.is_routine ? e.routine.doc : variable_doc(e.variable)) + "\n";
        }
        PyObject* s = PyUnicode_FromString(doc.c_str());
        if (s == nullptr || PyDict_SetItem(f->dict, name, s) < 0) {
            Py_XDECREF(s);
            return nullptr;
        }
        return s;
    }
    // An unnamed capsule around the engine routine's entry address.
    if (std::strcmp(n, "_cpointer") == 0 && f->len == 1 && f->entries[0].is_routine) {
        PyObject* c = PyCapsule_New(f->entries[0].routine.engine.address, nullptr, nullptr);
        if (c == nullptr || PyDict_SetItem(f->dict, name, c) < 0) {
            Py_XDECREF(c);
            return nullptr;
        }
        return c;
    }
    return PyObject_GenericGetAttr(self, name);
}

// An entry name cannot take a routine and cannot be deleted as a variable. Assigning to a variable
// copies into its storage, so the view already in the dict shows the new value. Other names go to
// the dict; deleting a missing one becomes AttributeError.
int fortran_setattro(PyObject* self, PyObject* name, PyObject* value) {
    auto* f = reinterpret_cast<FortranObject*>(self);
    const char* n = PyUnicode_AsUTF8(name);
    if (n == nullptr) return -1;
    if (const Entry* e = find_entry(f, n)) {
        if (e->is_routine) {
            PyErr_SetString(PyExc_AttributeError, "over-writing fortran routine");
            return -1;
        }
        if (value == nullptr) {
            PyErr_SetString(PyExc_AttributeError, "cannot delete a fortran variable");
            return -1;
        }
        return assign_variable(e->variable, value);
    }
    if (value != nullptr) return PyDict_SetItem(f->dict, name, value);
    if (PyDict_DelItem(f->dict, name) < 0) {
        if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_SetString(PyExc_AttributeError, "delete non-existing fortran attribute");
        }
        return -1;
    }
    return 0;
}

PyObject* fortran_call(PyObject* self, PyObject* args, PyObject* kwds) {
    auto* f = reinterpret_cast<FortranObject*>(self);
    // Calls the first entry when it is a routine.
    if (f->len >= 1 && f->entries[0].is_routine) {
        if (f->entries[0].routine.engine.call == nullptr) {
            PyErr_SetString(PyExc_RuntimeError, "no function to call");
            return nullptr;
        }
        try {
            return call_routine(f->entries[0].routine, args, kwds);
        } catch (const std::bad_alloc&) {
            PyErr_SetString(PyExc_MemoryError, "out of memory");
            return nullptr;
        }
    }
    PyErr_SetString(PyExc_TypeError, "this fortran object is not callable");
    return nullptr;
}

PyObject* fortran_repr(PyObject* self) {
    auto* f = reinterpret_cast<FortranObject*>(self);
    // Borrowed reference; a missing or non-string __name__ gives the generic text.
    PyObject* name = PyDict_GetItemString(f->dict, "__name__");
    if (name != nullptr && PyUnicode_Check(name)) return PyUnicode_FromFormat("<fortran %U>", name);
    return PyUnicode_FromString("<fortran object>");
}

// The type is built from the spec on first use and cached. A failed creation leaves null, so the
// next call tries again.
PyTypeObject* fortran_type() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) {
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(fortran_dealloc)},
            {Py_tp_getattro, reinterpret_cast<void*>(fortran_getattro)},
            {Py_tp_setattro, reinterpret_cast<void*>(fortran_setattro)},
            {Py_tp_call, reinterpret_cast<void*>(fortran_call)},
            {Py_tp_repr, reinterpret_cast<void*>(fortran_repr)},
            {Py_tp_str, reinterpret_cast<void*>(fortran_repr)},
            {0, nullptr},
        };
        static PyType_Spec spec = {"kyros.fortran", sizeof(FortranObject), 0, Py_TPFLAGS_DEFAULT, slots};
        type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    }
    return type;
}

// On dict failure, the dealloc run by Py_DECREF sees a null dict.
PyObject* new_fortran(const Entry* entries, size_t len) {
    PyTypeObject* t = fortran_type();
    if (t == nullptr) return nullptr;
    auto* f = PyObject_New(FortranObject, t);
    if (f == nullptr) return nullptr;
    f->entries = entries;
    f->len = len;
    f->dict = PyDict_New();
    if (f->dict == nullptr) {
        Py_DECREF(f);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(f);
}

// Caches one Component per table name. The first call parses the rows with the prefix
// "kyros.<name>." ("kyros." for an unnamed table), and build_component's exceptions reach the
// caller.
const Component& registered(const ComponentTable& table, const char* module_name) {
    for (const auto& c : components())
        if (c->name == table.name) return *c;
    const std::string prefix = std::string(module_name) + "." + (table.name[0] ? std::string(table.name) + "." : "");
    components().push_back(std::make_unique<Component>(build_component(table, prefix)));
    return *components().back();
}

}  // namespace

PyObject* make_routine(const ComponentTable& table, size_t index, const char* module_name) {
    try {
        const Component& c = registered(table, module_name);
        // Entries list the variables first, then the routines, so a routine's index is offset by
        // the number of variables.
        const Entry* e = &c.entries[table.variables.size() + index];
        return new_fortran(e, 1);
    } catch (const std::exception& ex) {
        PyErr_SetString(PyExc_ImportError, ex.what());
        return nullptr;
    }
}

PyObject* make_component(const ComponentTable& table, const char* module_name) {
    const Component* c;
    try {
        c = &registered(table, module_name);
    } catch (const std::exception& ex) {
        PyErr_SetString(PyExc_ImportError, ex.what());
        return nullptr;
    }
    // Each routine gets its own one-entry object and each variable a view. The dict keeps them, so
    // the local reference is dropped.
    PyObject* obj = new_fortran(c->entries.data(), c->entries.size());
    if (obj == nullptr) return nullptr;
    auto* f = reinterpret_cast<FortranObject*>(obj);
    for (const Entry& e : c->entries) {
        PyObject* v = e.is_routine ? new_fortran(&e, 1) : variable_view(e.variable);
        if (v == nullptr || PyDict_SetItemString(f->dict, e.is_routine ? e.routine.name.c_str()
                                                                       : e.variable.name.c_str(), v) < 0) {
            Py_XDECREF(v);
            Py_DECREF(obj);
            return nullptr;
        }
        Py_DECREF(v);
    }
    return obj;
}

// Registers the top-level component and every listed one as a side effect, so a faulty row throws
// out of here. The listing holds routine call forms, a fixed line for the metric block, then each
// component's entries joined by commas.
std::string module_doc(const char* version) {
    std::string doc = std::string("This module 'kyros' is the electron-diffraction engine (binding version:") +
                      version + ").\nFunctions:\n";
    const Component& top = registered(toplevel_table(), "kyros");
    for (const Entry& e : top.entries)
        if (e.is_routine) doc += "  " + e.routine.listing + "\n";
    doc += "Shared storage blocks:\n  /metric/ gmx(3,3),gmxr(3,3)\nComponents:\n";
    const ComponentTable* listed[] = {&dif_table(),   &csf_table(),    &powder_table(), &bloch_table(),
                                      &dpgen_table(), &stereo_table(), &mxtal_table()};
    for (const ComponentTable* t : listed) {
        const Component& c = registered(*t, "kyros");
        doc += std::string("  ") + c.name + " --- ";
        for (size_t i = 0; i < c.entries.size(); ++i) {
            const Entry& e = c.entries[i];
            doc += (i ? "," : "") + (e.is_routine ? e.routine.name + "()" : e.variable.name);
        }
    }
    return doc + ".";
}

}  // namespace kyros::binding
