// The one runtime behind every routine and variable of the module kyros.
#include "runtime.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace kyros::binding {

PyObject* error_class = nullptr;

namespace {

// ==== descriptors parsed from the table rows =====================================================

enum class Kind { Int, F32, F64, Text, Array };
enum class Role { Required, Optional, Result, Hidden, OptDim };
enum class Intent { In, InOut, InRet, Out };

struct Bound {
    enum { Fixed, Name, Star } kind;
    int64_t value = 0;
    std::string name;
};

struct Arg {
    std::string name;
    Kind kind = Kind::Int;
    char type = 'i';        // element type of an array ('i', 'f', 'd', 'F', 'S')
    int text_len = 0;       // str(L); -1 for str(*)
    Role role = Role::Required;
    Intent intent = Intent::In;
    std::vector<Bound> bounds;
    std::string default_text;  // as shown in the docstring
    bool has_default = false;
    double default_value = 0.0;
    std::string dim_of;     // hidden / optional dimension: shape(dim_of, dim_axis) or size (axis -1)
    int dim_axis = 0;
    int py_index = -1;      // position among the Python-visible arguments
    int ordinal = 0;        // 1-based among required arguments or among optional ones
};

struct Routine {
    std::string name;
    std::string path;       // kyros.<component>.<name>
    std::string format;     // parse format
    std::vector<std::string> kwnames;
    std::vector<Arg> args;  // in the engine's order
    std::vector<int> order; // order of conversion
    std::vector<int> results;
    std::string call_form;
    std::string doc;
    std::string listing;    // call form for the module text: name(req,...,opt=default)
    EngineCall engine{};
};

struct Variable {
    std::string name;
    char type = 'f';
    int rank = 0;
    int64_t dims[2] = {0, 0};
    void* storage = nullptr;
    bool constant = false;
};

struct Entry {
    bool is_routine = false;
    Routine routine;
    Variable variable;
};

struct Component {
    std::string name;
    std::vector<Entry> entries;
};

[[noreturn]] void table_error(const std::string& where, const std::string& what) {
    throw std::runtime_error("binding table " + where + ": " + what);
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    for (char c : s) {
        if (c == '(' || c == '[') ++depth;
        if (c == ')' || c == ']') --depth;
        if (c == sep && depth == 0) {
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!trim(cur).empty()) out.push_back(trim(cur));
    return out;
}

std::string ordinal_suffix(int n) {
    switch (n % 10) {
        case 1: return "st";
        case 2: return "nd";
        case 3: return "rd";
        default: return "th";
    }
}

// "shape(x,1)" or "size(x)"
void parse_dim_expr(Arg& a, const std::string& expr, const std::string& where) {
    a.default_text = expr;
    a.has_default = true;
    if (expr.rfind("shape(", 0) == 0 && expr.back() == ')') {
        auto parts = split(expr.substr(6, expr.size() - 7), ',');
        if (parts.size() != 2) table_error(where, "bad dimension " + expr);
        a.dim_of = parts[0];
        a.dim_axis = std::atoi(parts[1].c_str());
    } else if (expr.rfind("size(", 0) == 0 && expr.back() == ')') {
        a.dim_of = expr.substr(5, expr.size() - 6);
        a.dim_axis = -1;
    } else {
        table_error(where, "bad dimension " + expr);
    }
}

Arg parse_arg(const std::string& text, const std::string& where) {
    Arg a;
    size_t colon = text.find(':');
    if (colon == std::string::npos) table_error(where, "no kind in '" + text + "'");
    a.name = trim(text.substr(0, colon));
    std::string k = trim(text.substr(colon + 1));
    const std::string w = where + " argument " + a.name;

    if (k.rfind("str(", 0) == 0) {
        size_t close = k.find(')');
        std::string len = k.substr(4, close - 4);
        a.kind = Kind::Text;
        a.text_len = len == "*" ? -1 : std::atoi(len.c_str());
        std::string rest = trim(k.substr(close + 1));
        if (!rest.empty()) table_error(w, "texts are required arguments");
        return a;
    }
    if (k.size() > 1 && k[1] == '[') {
        a.kind = Kind::Array;
        a.type = k[0];
        if (std::strchr("ifdFS", a.type) == nullptr) table_error(w, "bad element type");
        size_t close = k.find(']');
        for (const std::string& b : split(k.substr(2, close - 2), ',')) {
            Bound bd;
            if (b == "*") bd.kind = Bound::Star;
            else if (b[0] >= '0' && b[0] <= '9') { bd.kind = Bound::Fixed; bd.value = std::atoll(b.c_str()); }
            else { bd.kind = Bound::Name; bd.name = b; }
            a.bounds.push_back(bd);
        }
        std::string intent = trim(k.substr(close + 1));
        if (intent == "in") a.intent = Intent::In;
        else if (intent == "inout") a.intent = Intent::InOut;
        else if (intent == "inret") a.intent = Intent::InRet;
        else if (intent == "out") { a.intent = Intent::Out; a.role = Role::Result; }
        else table_error(w, "bad intent '" + intent + "'");
        return a;
    }
    // scalars
    std::string type = k.substr(0, 3);
    if (type == "int") a.kind = Kind::Int;
    else if (type == "f32") a.kind = Kind::F32;
    else if (type == "f64") a.kind = Kind::F64;
    else table_error(w, "bad kind '" + k + "'");
    std::string rest = trim(k.substr(3));
    if (rest.empty()) {
        a.role = Role::Required;
    } else if (rest == "?") {
        a.role = Role::Optional;
    } else if (rest == "out") {
        a.role = Role::Result;
    } else if (rest[0] == '=') {
        a.role = Role::Optional;
        a.default_text = trim(rest.substr(1));
        a.has_default = true;
        a.default_value = std::strtod(a.default_text.c_str(), nullptr);
    } else if (rest.rfind("hide", 0) == 0 || rest.rfind("opt", 0) == 0) {
        a.role = rest[0] == 'h' ? Role::Hidden : Role::OptDim;
        size_t eq = rest.find('=');
        if (eq == std::string::npos) table_error(w, "dimension without expression");
        parse_dim_expr(a, trim(rest.substr(eq + 1)), w);
        if (a.kind != Kind::Int) table_error(w, "dimensions are int");
    } else {
        table_error(w, "bad kind '" + k + "'");
    }
    return a;
}

const char* scalar_type_name(Kind k) { return k == Kind::Int ? "int" : "float"; }

std::string array_descriptor(const Arg& a) {
    std::string s = "rank-" + std::to_string(a.bounds.size()) + " array('" + a.type + "') with bounds (";
    for (size_t i = 0; i < a.bounds.size(); ++i) {
        if (i) s += ",";
        const Bound& b = a.bounds[i];
        s += b.kind == Bound::Fixed ? std::to_string(b.value) : b.kind == Bound::Star ? "*" : b.name;
    }
    return s + ")";
}

std::string input_descriptor(const Arg& a) {
    switch (a.kind) {
        case Kind::Int: return "input int";
        case Kind::F32:
        case Kind::F64: return "input float";
        case Kind::Text: return "input string(len=" + std::to_string(a.text_len) + ")";
        case Kind::Array:
            return (a.intent == Intent::InOut ? "in/output " : "input ") + array_descriptor(a);
    }
    return "";
}

std::string result_descriptor(const Arg& a) {
    if (a.kind == Kind::Array) return array_descriptor(a);
    return scalar_type_name(a.kind);
}

bool is_result(const Arg& a) {
    return a.role == Role::Result || (a.kind == Kind::Array && a.intent == Intent::InRet);
}

int find_arg(const Routine& r, const std::string& name) {
    for (size_t i = 0; i < r.args.size(); ++i)
        if (r.args[i].name == name) return static_cast<int>(i);
    return -1;
}

// The engine's parameter codes must match what the row describes.
void check_signature(const Routine& r) {
    const std::string w = r.path;
    const char* codes = r.engine.codes;
    size_t first = 0;
    if (r.engine.result_code != 'v') {
        if (r.args.empty() || r.args[0].role != Role::Result || r.args[0].kind == Kind::Array)
            table_error(w, "a function's first argument is its result");
        const char want = r.args[0].kind == Kind::Int ? 'i' : r.args[0].kind == Kind::F32 ? 'f' : 'd';
        if (r.engine.result_code != want) table_error(w, "result type differs from the engine's");
        first = 1;
    }
    size_t n_text = 0;
    for (const Arg& a : r.args) n_text += a.kind == Kind::Text;
    const size_t nparams = std::strlen(codes);
    if (nparams != r.args.size() - first + n_text)
        table_error(w, "engine takes " + std::to_string(nparams) + " parameters, the row describes " +
                           std::to_string(r.args.size() - first + n_text));
    for (size_t i = first; i < r.args.size(); ++i) {
        const Arg& a = r.args[i];
        const char c = codes[i - first];
        char value = a.kind == Kind::Int ? 'i' : a.kind == Kind::F32 ? 'f' : a.kind == Kind::F64 ? 'd' : 'p';
        bool ok = c == 'p' || (c == value && a.role != Role::Result);
        if (a.kind == Kind::Text || a.kind == Kind::Array) ok = c == 'p';
        if (!ok) table_error(w, "engine parameter " + std::to_string(i - first + 1) + " (" + a.name +
                                    ") has the wrong type");
    }
    for (size_t t = 0; t < n_text; ++t)
        if (codes[r.args.size() - first + t] != 'i') table_error(w, "text lengths are int32_t");
}

Routine build_routine(const RoutineRow& row, const std::string& prefix) {
    Routine r;
    r.name = row.name;
    r.path = prefix + row.name;
    r.engine = row.engine;
    for (const std::string& s : split(row.args, ';')) r.args.push_back(parse_arg(s, r.path));

    // Python-visible arguments: the required ones, then the optional ones, each in engine order.
    std::vector<int> req, opt;
    for (size_t i = 0; i < r.args.size(); ++i) {
        Arg& a = r.args[i];
        if (a.role == Role::Required) req.push_back(static_cast<int>(i));
        if (a.role == Role::Optional || a.role == Role::OptDim) opt.push_back(static_cast<int>(i));
        if (is_result(a)) r.results.push_back(static_cast<int>(i));
    }
    int py = 0;
    for (size_t n = 0; n < req.size(); ++n) {
        r.args[req[n]].py_index = py++;
        r.args[req[n]].ordinal = static_cast<int>(n) + 1;
    }
    for (size_t n = 0; n < opt.size(); ++n) {
        r.args[opt[n]].py_index = py++;
        r.args[opt[n]].ordinal = static_cast<int>(n) + 1;
    }
    r.format = std::string(req.size(), 'O') + "|" + std::string(opt.size(), 'O') + ":" + r.path;
    for (int i : req) r.kwnames.push_back(r.args[i].name);
    for (int i : opt) r.kwnames.push_back(r.args[i].name);

    // Validate names used by bounds and dimensions.
    for (const Arg& a : r.args) {
        if (!a.dim_of.empty() && find_arg(r, a.dim_of) < 0)
            table_error(r.path, a.name + " refers to unknown " + a.dim_of);
        for (const Bound& b : a.bounds)
            if (b.kind == Bound::Name && find_arg(r, b.name) < 0)
                table_error(r.path, a.name + " has unknown bound " + b.name);
    }

    // Order of conversion: first every value that does not depend on an array's shape, in engine
    // order; then the others, each after what it depends on.
    auto deps = [&](const Arg& a) {
        std::vector<int> d;
        if (!a.dim_of.empty()) d.push_back(find_arg(r, a.dim_of));
        for (const Bound& b : a.bounds) {
            if (b.kind != Bound::Name) continue;
            const int j = find_arg(r, b.name);
            if (r.args[j].dim_of != a.name) d.push_back(j);  // a bound that this array defines is free
        }
        return d;
    };
    std::vector<bool> done(r.args.size(), false);
    for (size_t i = 0; i < r.args.size(); ++i) {
        const Arg& a = r.args[i];
        const bool shape_dependent = a.role == Role::Hidden || a.role == Role::OptDim || !deps(a).empty();
        if (!shape_dependent) {
            r.order.push_back(static_cast<int>(i));
            done[i] = true;
        }
    }
    while (r.order.size() < r.args.size()) {
        bool progress = false;
        for (size_t i = 0; i < r.args.size() && !progress; ++i) {
            if (done[i]) continue;
            bool ready = true;
            for (int j : deps(r.args[i])) ready = ready && done[j];
            if (ready) {
                r.order.push_back(static_cast<int>(i));
                done[i] = progress = true;
            }
        }
        if (!progress) table_error(r.path, "circular dimensions");
    }

    // Call form and docstring.
    std::string results, params;
    for (size_t n = 0; n < r.results.size(); ++n) results += (n ? "," : "") + r.args[r.results[n]].name;
    for (size_t n = 0; n < req.size(); ++n) params += (n ? "," : "") + r.args[req[n]].name;
    std::string listing = params;
    if (!opt.empty()) {
        params += params.empty() ? "[" : ",[";
        for (size_t n = 0; n < opt.size(); ++n) {
            const Arg& a = r.args[opt[n]];
            params += (n ? "," : "") + a.name;
            listing += (listing.empty() ? "" : ",") + a.name + "=" + (a.has_default ? a.default_text : "0");
        }
        params += "]";
    }
    r.call_form = (results.empty() ? "" : results + " = ") + r.name + "(" + params + ")";
    r.listing = r.name + "(" + listing + ")";
    std::string doc = r.call_form + "\n\nWrapper for ``" + r.name + "``.";
    if (!req.empty()) {
        doc += "\n\nParameters\n----------";
        for (int i : req) doc += "\n" + r.args[i].name + " : " + input_descriptor(r.args[i]);
    }
    if (!opt.empty()) {
        doc += "\n\nOther Parameters\n----------------";
        for (int i : opt) {
            const Arg& a = r.args[i];
            doc += "\n" + a.name + " : " + input_descriptor(a);
            if (a.has_default) doc += ", optional\n    Default: " + a.default_text;
        }
    }
    if (!r.results.empty()) {
        doc += "\n\nReturns\n-------";
        for (int i : r.results) doc += "\n" + r.args[i].name + " : " + result_descriptor(r.args[i]);
    }
    if (req.empty() && opt.empty() && r.results.empty()) doc += "\n";
    r.doc = doc;
    check_signature(r);
    return r;
}

Component build_component(const ComponentTable& t, const std::string& prefix) {
    Component c;
    c.name = t.name;
    for (const VariableRow& v : t.variables) {
        Entry e;
        e.is_routine = false;
        e.variable = {v.name, v.type, v.rank, {v.dims[0], v.dims[1]}, v.storage, v.constant};
        c.entries.push_back(std::move(e));
    }
    for (const RoutineRow& row : t.routines) {
        Entry e;
        e.is_routine = true;
        e.routine = build_routine(row, prefix);
        c.entries.push_back(std::move(e));
    }
    return c;
}

// ==== errors =====================================================================================

void set_error(PyObject* type, const char* fmt, ...) {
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
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) {
        PyErr_SetString(error_class, message.c_str());
        return;
    }
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    PyObject* msg = PyUnicode_FromString(message.c_str());
    PyObject* restated = msg ? PyObject_CallOneArg(type, msg) : nullptr;
    if (restated == nullptr && value != nullptr && !chain) {
        // A type that cannot be made from a message alone (UnicodeEncodeError): the error keeps
        // its object, with the message as its reason.
        PyErr_Clear();
        if (PyObject_SetAttrString(value, "reason", msg) < 0) {
            PyErr_Clear();
            PyObject* args = PyTuple_Pack(1, msg);
            if (args != nullptr) PyObject_SetAttrString(value, "args", args);
            PyErr_Clear();
            Py_XDECREF(args);
        }
        Py_XDECREF(msg);
        PyErr_Restore(type, value, tb);
        return;
    }
    Py_XDECREF(msg);
    if (restated == nullptr) {
        PyErr_Clear();
        PyErr_SetString(error_class, message.c_str());
    } else {
        PyErr_SetObject(type, restated);
        Py_DECREF(restated);
    }
    if (chain && value != nullptr) {
        PyObject *t2, *v2, *tb2;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        PyException_SetCause(v2, value);  // steals the reference
        value = nullptr;
        PyErr_Restore(t2, v2, tb2);
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
}

std::string arg_label(const Arg& a) {
    return std::to_string(a.ordinal) + ordinal_suffix(a.ordinal) +
           (a.role == Role::Required ? " argument" : " keyword");
}

// ==== scalar and text conversion ================================================================

// Set when the last failed integer conversion was a value outside the 32-bit range: that
// error keeps its own message.
bool int_out_of_range = false;

bool int_from_pyobj(int32_t* out, PyObject* obj) {
    int_out_of_range = false;
    for (int depth = 0; depth < 64; ++depth) {
        PyObject* num = nullptr;
        if (PyLong_Check(obj)) {
            num = obj;
            Py_INCREF(num);
        } else {
            num = PyNumber_Long(obj);
        }
        if (num != nullptr) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(num, &overflow);
            Py_DECREF(num);
            if (v == -1 && PyErr_Occurred()) return false;
            if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
                PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
                int_out_of_range = true;
                return false;
            }
            *out = static_cast<int32_t>(v);
            return true;
        }
        if (PyComplex_Check(obj)) {
            PyErr_Clear();
            PyObject* re = PyObject_GetAttrString(obj, "real");
            if (re == nullptr) return false;
            const bool ok = int_from_pyobj(out, re);
            Py_DECREF(re);
            return ok;
        }
        if (PyUnicode_Check(obj) || PyBytes_Check(obj)) return false;
        if (!PySequence_Check(obj)) return false;
        PyErr_Clear();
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
bool string_from_pyobj(std::string& buf, int len, PyObject* obj) {
    std::string raw;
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
        PyObject* s = PyUnicode_Check(obj) ? (Py_INCREF(obj), obj) : PyObject_Str(obj);
        if (s == nullptr) return false;
        PyObject* b = PyUnicode_AsASCIIString(s);
        Py_DECREF(s);
        if (b == nullptr) return false;
        raw.assign(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
        Py_DECREF(b);
    }
    const size_t n = len < 0 ? raw.size() : static_cast<size_t>(len);
    buf.assign(n + 1, ' ');
    size_t copied = 0;
    while (copied < n && copied < raw.size() && raw[copied] != '\0') {
        buf[copied] = raw[copied];
        ++copied;
    }
    buf[n] = '\0';
    return true;
}

// ==== arrays =====================================================================================

int typenum_of(char t) {
    switch (t) {
        case 'i': return NPY_INT32;
        case 'f': return NPY_FLOAT32;
        case 'd': return NPY_FLOAT64;
        case 'F': return NPY_COMPLEX64;
        default: return NPY_STRING;
    }
}

PyArray_Descr* descr_of(char t) {
    if (t != 'S') return PyArray_DescrFromType(typenum_of(t));
    PyArray_Descr* d = PyArray_DescrNewFromType(NPY_STRING);
    if (d != nullptr) PyDataType_SET_ELSIZE(d, 1);
    return d;
}

int64_t elsize_of(char t) { return t == 'i' || t == 'f' ? 4 : t == 'S' ? 1 : 8; }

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
    return PyArray_ISALIGNED(arr) && PyArray_IS_F_CONTIGUOUS(arr) && PyArray_ISNOTSWAPPED(arr);
}

bool passes_in_place(PyArrayObject* arr, char t) {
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
                if (d > 1 && d != dims[i]) {
                    set_error(PyExc_ValueError, "%d-th dimension must be fixed to %lld but got %lld\n", i,
                              (long long)dims[i], (long long)d);
                    return -1;
                }
                if (dims[i] == 0) dims[i] = 1;
            } else {
                dims[i] = d;
            }
            size *= dims[i];
        }
        return size;
    };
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
    if (rank == 0) {
        if (arr_size == 1) return true;
    } else {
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
        for (int i = rank; i < nd; ++i) {
            while (j < nd && ad[j] < 2) ++j;
            const npy_intp d = j >= nd ? 1 : ad[j++];
            dims[rank - 1] *= d;
        }
    }
    npy_intp size = 1;
    for (int i = 0; i < rank; ++i) size *= dims[i];
    if (size != arr_size) {
        std::string msg = "unexpected array size: size=" + std::to_string(size) +
                          ", arr_size=" + std::to_string(arr_size) + ", rank=" + std::to_string(rank) +
                          ", effrank=" + std::to_string(effrank) + ", arr.nd=" + std::to_string(nd) + ", dims=[";
        for (int i = 0; i < rank; ++i) msg += " " + std::to_string(dims[i]);
        msg += " ], arr.dims=[";
        for (int i = 0; i < nd; ++i) msg += " " + std::to_string(ad[i]);
        msg += " ]\n";
        PyErr_SetString(PyExc_ValueError, msg.c_str());
        return false;
    }
    return true;
}

// A non-array value for a character array: a text (or a sequence of texts) becomes its characters.
PyArrayObject* chars_from_pyobj(PyObject* obj) {
    PyObject* arr = PyArray_FROM_O(obj);
    if (arr == nullptr) return nullptr;
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(arr);
    if (PyArray_TYPE(a) == NPY_UNICODE) {
        PyArray_Descr* s = PyArray_DescrNewFromType(NPY_STRING);
        PyDataType_SET_ELSIZE(s, PyArray_ITEMSIZE(a) / 4);
        PyObject* b = PyArray_CastToType(a, s, 0);  // steals s
        Py_DECREF(arr);
        if (b == nullptr) return nullptr;
        arr = b;
        a = reinterpret_cast<PyArrayObject*>(arr);
    }
    if (PyArray_TYPE(a) == NPY_STRING && PyArray_ITEMSIZE(a) > 1) {
        // Split every text into its characters along a new last axis.
        PyObject* c = PyArray_NewCopy(a, NPY_CORDER);
        Py_DECREF(arr);
        if (c == nullptr) return nullptr;
        PyArrayObject* ca = reinterpret_cast<PyArrayObject*>(c);
        std::vector<npy_intp> shape(PyArray_DIMS(ca), PyArray_DIMS(ca) + PyArray_NDIM(ca));
        shape.push_back(PyArray_ITEMSIZE(ca));
        PyArray_Descr* s1 = descr_of('S');
        PyObject* v = PyArray_NewFromDescr(&PyArray_Type, s1, static_cast<int>(shape.size()), shape.data(),
                                           nullptr, PyArray_DATA(ca), NPY_ARRAY_CARRAY, nullptr);
        if (v == nullptr) {
            Py_DECREF(c);
            return nullptr;
        }
        if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(v), c) < 0) {
            Py_DECREF(v);
            return nullptr;
        }
        arr = v;
    }
    PyObject* r = PyArray_FromAny(arr, descr_of('S'), 0, 0, NPY_ARRAY_FORCECAST | NPY_ARRAY_C_CONTIGUOUS, nullptr);
    Py_DECREF(arr);
    return reinterpret_cast<PyArrayObject*>(r);
}

// A new zero-filled array of element type t with the given extents, column-major
// (row-major for characters, so that the characters of one text are adjacent).
PyArrayObject* new_array(char t, int rank, const npy_intp* dims) {
    PyArray_Descr* d = descr_of(t);
    if (d == nullptr) return nullptr;
    return reinterpret_cast<PyArrayObject*>(PyArray_Zeros(rank, const_cast<npy_intp*>(dims), d, t == 'S' ? 0 : 1));
}

// Converts obj to the engine's array: returns a new reference, or null with the error set.
PyArrayObject* array_from_pyobj(char t, int rank, npy_intp* dims, Intent intent, PyObject* obj) {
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
    if (intent == Intent::InOut) {
        if (!PyArray_Check(obj)) {
            set_error(PyExc_TypeError,
                      "failed to initialize intent(inout|inplace|cache) array, input '%s' object is not an array",
                      Py_TYPE(obj)->tp_name);
            return nullptr;
        }
        PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(obj);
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
        if (t != 'S' && passes_in_place(arr, t)) {
            Py_INCREF(obj);
            return arr;
        }
        PyArray_Descr* d = descr_of(t);
        if (d == nullptr) return nullptr;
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
        arr = reinterpret_cast<PyArrayObject*>(PyArray_FromAny(
            obj, descr_of(t), 0, 0, NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSURECOPY | NPY_ARRAY_F_CONTIGUOUS, nullptr));
    }
    if (arr == nullptr) return nullptr;
    if (!check_and_fix_dimensions(arr, rank, dims)) {
        Py_DECREF(arr);
        return nullptr;
    }
    return arr;
}

// ==== a call =====================================================================================

union Scalar {
    int32_t i;
    float f;
    double d;
};

struct Slot {
    Scalar s{};
    PyArrayObject* arr = nullptr;
    npy_intp dims[8] = {0};
    std::string text;
    int32_t text_len = 0;
    ~Slot() { Py_XDECREF(arr); }
};

int64_t slot_int(const Slot& s) { return s.s.i; }

bool convert_arg(const Routine& r, int idx, PyObject* obj, std::vector<Slot>& slots) {
    const Arg& a = r.args[idx];
    Slot& s = slots[idx];
    const bool given = obj != nullptr && obj != Py_None;
    switch (a.kind) {
        case Kind::Int:
        case Kind::F32:
        case Kind::F64: {
            if (a.role == Role::Result) return true;
            if (a.role == Role::Hidden || a.role == Role::OptDim) {
                const Arg& src = r.args[find_arg(r, a.dim_of)];
                const Slot& ss = slots[find_arg(r, a.dim_of)];
                int64_t extent;
                if (a.dim_axis < 0) {
                    extent = ss.arr ? PyArray_SIZE(ss.arr) : 0;
                } else {
                    extent = a.dim_axis < static_cast<int>(src.bounds.size()) ? ss.dims[a.dim_axis] : 1;
                }
                if (a.role == Role::OptDim && given) {
                    int32_t v;
                    if (!int_from_pyobj(&v, obj)) {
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
                if (extent > INT32_MAX) {
                    set_error(PyExc_OverflowError, "%s: %s exceeds the 32-bit range", r.path.c_str(), a.name.c_str());
                    return false;
                }
                s.s.i = static_cast<int32_t>(extent);
                return true;
            }
            if (!given) {
                if (a.role == Role::Required && obj == nullptr) return true;  // cannot happen: parser
                if (a.role == Role::Optional) {
                    if (a.kind == Kind::Int) s.s.i = static_cast<int32_t>(a.default_value);
                    else if (a.kind == Kind::F32) s.s.f = static_cast<float>(a.default_value);
                    else s.s.d = a.default_value;
                    return true;
                }
            }
            bool ok;
            if (a.kind == Kind::Int) {
                ok = int_from_pyobj(&s.s.i, obj);
            } else {
                double v = 0;
                ok = double_from_pyobj(&v, obj);
                if (a.kind == Kind::F32) s.s.f = static_cast<float>(v);
                else s.s.d = v;
            }
            if (!ok && !(a.kind == Kind::Int && int_out_of_range)) {
                const char* tn = a.kind == Kind::Int ? "int" : a.kind == Kind::F32 ? "float" : "double";
                restate_error(r.path + "() " + arg_label(a) + " (" + a.name + ") can't be converted to " + tn, false);
            }
            return ok;
        }
        case Kind::Text: {
            if (!string_from_pyobj(s.text, a.text_len, obj == nullptr ? Py_None : obj)) {
                restate_error("string_from_pyobj failed in converting " + arg_label(a) + " `" + a.name + "' of " +
                                  r.path + " to C string",
                              false);
                return false;
            }
            s.text_len = static_cast<int32_t>(s.text.size() - 1);
            return true;
        }
        case Kind::Array: {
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
            s.arr = array_from_pyobj(a.type, rank, s.dims, a.intent, value);
            if (s.arr == nullptr) {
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

PyObject* call_routine(const Routine& r, PyObject* args, PyObject* kwds) {
    const size_t nvis = r.kwnames.size();
    std::vector<PyObject*> objs(nvis, nullptr);
    std::vector<char*> kw;
    for (const std::string& n : r.kwnames) kw.push_back(const_cast<char*>(n.c_str()));
    kw.push_back(nullptr);
    // The parser takes a fixed list of object pointers; routines have at most 32 visible arguments.
    PyObject* o[32] = {nullptr};
    if (nvis > 32) {
        PyErr_SetString(PyExc_RuntimeError, "too many arguments");
        return nullptr;
    }
    if (!PyArg_ParseTupleAndKeywords(args, kwds, r.format.c_str(), kw.data(), &o[0], &o[1], &o[2], &o[3], &o[4],
                                     &o[5], &o[6], &o[7], &o[8], &o[9], &o[10], &o[11], &o[12], &o[13], &o[14],
                                     &o[15], &o[16], &o[17], &o[18], &o[19], &o[20], &o[21], &o[22], &o[23], &o[24],
                                     &o[25], &o[26], &o[27], &o[28], &o[29], &o[30], &o[31]))
        return nullptr;

    std::vector<Slot> slots(r.args.size());
    for (int idx : r.order) {
        const Arg& a = r.args[idx];
        PyObject* obj = a.py_index >= 0 ? o[a.py_index] : nullptr;
        if (!convert_arg(r, idx, obj, slots)) return nullptr;
    }

    // Slot addresses in the engine's order, then the lengths of the texts.
    std::vector<void*> ptrs;
    std::vector<int32_t> lens;
    for (const Arg& a : r.args)
        if (a.kind == Kind::Text) lens.push_back(0);
    size_t t = 0;
    for (size_t i = 0; i < r.args.size(); ++i) {
        Slot& s = slots[i];
        switch (r.args[i].kind) {
            case Kind::Array: ptrs.push_back(PyArray_DATA(s.arr)); break;
            case Kind::Text:
                ptrs.push_back(s.text.data());
                lens[t++] = s.text_len;
                break;
            default: ptrs.push_back(&s.s); break;
        }
    }
    for (int32_t& l : lens) ptrs.push_back(&l);

    try {
        r.engine.call(ptrs.data());
    } catch (const std::bad_alloc&) {
        std::fflush(stdout);
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        std::fflush(stdout);
        PyErr_SetString(error_class, e.what());
        return nullptr;
    }
    std::fflush(stdout);
    if (PyErr_Occurred()) return nullptr;

    std::vector<PyObject*> out;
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
    for (size_t i = 0; i < out.size(); ++i) PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), out[i]);
    return tuple;
}

// ==== variables ==================================================================================

PyObject* variable_view(const Variable& v) {
    int flags = NPY_ARRAY_FARRAY;
    if (v.constant) flags &= ~NPY_ARRAY_WRITEABLE;
    if (v.type == 'S') {
        PyArray_Descr* d = PyArray_DescrNewFromType(NPY_STRING);
        if (d == nullptr) return nullptr;
        PyDataType_SET_ELSIZE(d, v.dims[0]);
        return PyArray_NewFromDescr(&PyArray_Type, d, 0, nullptr, nullptr, v.storage, flags, nullptr);
    }
    npy_intp dims[2] = {static_cast<npy_intp>(v.dims[0]), static_cast<npy_intp>(v.dims[1])};
    return PyArray_New(&PyArray_Type, v.rank, dims, typenum_of(v.type), nullptr, v.storage, 0, flags, nullptr);
}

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

std::string variable_doc(const Variable& v) {
    std::string s = v.name + " : '" + v.type + "'-";
    if (v.rank == 0) return s + "scalar";
    s += "array(" + std::to_string(v.dims[0]);
    for (int i = 1; i < v.rank; ++i) s += "," + std::to_string(v.dims[i]);
    return s + ")";
}

// ==== the type "fortran" =========================================================================

struct FortranObject {
    PyObject_HEAD
    PyObject* dict;
    const Entry* entries;
    size_t len;
};

std::vector<std::unique_ptr<Component>>& components() {
    static std::vector<std::unique_ptr<Component>> all;
    return all;
}

const Entry* find_entry(const FortranObject* f, const char* name) {
    for (size_t i = 0; i < f->len; ++i) {
        const Entry& e = f->entries[i];
        if ((e.is_routine ? e.routine.name : e.variable.name) == name) return &e;
    }
    return nullptr;
}

void fortran_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FortranObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(f->dict);
    PyObject_Free(self);
    Py_DECREF(type);
}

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
            doc += (e.is_routine ? e.routine.doc : variable_doc(e.variable)) + "\n";
        }
        PyObject* s = PyUnicode_FromString(doc.c_str());
        if (s == nullptr || PyDict_SetItem(f->dict, name, s) < 0) {
            Py_XDECREF(s);
            return nullptr;
        }
        return s;
    }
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
    PyObject* name = PyDict_GetItemString(f->dict, "__name__");
    if (name != nullptr && PyUnicode_Check(name)) return PyUnicode_FromFormat("<fortran %U>", name);
    return PyUnicode_FromString("<fortran object>");
}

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
