// Parsing of the table rows: argument kinds, conversion order, call forms and docstrings.
#include "descriptors.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kyros::binding::detail {

[[noreturn]] void table_error(const std::string& where, const std::string& what) {
    // Every fault found in a table row is thrown as a runtime_error, prefixed with "binding table
    // " and the location.
    throw std::runtime_error("binding table " + where + ": " + what);
}

std::string trim(const std::string& s) {
    // Only blanks and tabs are trimmed; a text made only of these becomes empty.
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    for (char c : s) {
        // Separators inside parentheses or brackets do not split, so "a: d[n,2] in; n: int
        // hide=shape(a,0)" splits only at the ';'.
        if (c == '(' || c == '[') ++depth;
        if (c == ')' || c == ']') --depth;
        if (c == sep && depth == 0) {
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    // Empty pieces in the middle are kept ("a,,b" gives a, an empty piece, then b), while an empty
    // last piece is dropped.
    if (!trim(cur).empty()) out.push_back(trim(cur));
    return out;
}

std::string ordinal_suffix(int n) {
    // The suffix is chosen from the last digit alone: 1 gives "st", 22 gives "nd" and 23 gives
    // "rd".
    switch (n % 10) {
        case 1: return "st";
        case 2: return "nd";
        case 3: return "rd";
        default: return "th";
    }
}

// "shape(x,1)" or "size(x)"
void parse_dim_expr(Arg& a, const std::string& expr, const std::string& where) {
    // The expression text is kept as the default shown in the documentation.
    a.default_text = expr;
    a.has_default = true;
    if (expr.rfind("shape(", 0) == 0 && expr.back() == ')') {
        // "shape(x,1)" yields dim_of x and axis 1; "size(x)" yields axis -1, meaning the whole
        // element count. atoi reads a non-numeric axis as 0.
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

    // "str(8)" gives a length of 8 and "str(*)" gives its own length (-1); only "path" may follow
    // the closing parenthesis.
    if (k.rfind("str(", 0) == 0) {
        size_t close = k.find(')');
        std::string len = k.substr(4, close - 4);
        a.kind = Kind::Text;
        a.text_len = len == "*" ? -1 : std::atoi(len.c_str());
        std::string rest = trim(k.substr(close + 1));
        a.path = rest == "path";
        if (!rest.empty() && !a.path) table_error(w, "texts are required arguments");
        return a;
    }
    // An array kind is a type letter directly followed by '[', e.g. "d[n,*] inout".
    if (k.size() > 1 && k[1] == '[') {
        a.kind = Kind::Array;
        a.type = k[0];
        if (std::strchr("ifdFS", a.type) == nullptr) table_error(w, "bad element type");
        size_t close = k.find(']');
        for (const std::string& b : split(k.substr(2, close - 2), ',')) {
            Bound bd;
            // Each bound is "*", a number starting with a digit, or otherwise the name of another
            // argument.
            if (b == "*") bd.kind = Bound::Star;
            else if (b[0] >= '0' && b[0] <= '9') { bd.kind = Bound::Fixed; bd.value = std::atoll(b.c_str()); }
            else { bd.kind = Bound::Name; bd.name = b; }
            a.bounds.push_back(bd);
        }
        std::string intent = trim(k.substr(close + 1));
        // "inret" arrays are converted like inputs and also returned, while "out" arrays are
        // results only.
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
        // strtod reads a default that is not a number as 0, while the text itself is kept for the
        // documentation.
        a.default_value = std::strtod(a.default_text.c_str(), nullptr);
    } else if (rest.rfind("hide", 0) == 0 || rest.rfind("opt", 0) == 0) {
        // The first letter tells a hidden dimension from an optional one that the caller may
        // override.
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
    // For example, type 'd' with bounds n and * gives "rank-2 array('d') with bounds (n,*)".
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
    // Scalar and "out" array results have the Result role; "inret" arrays are inputs that are
    // returned as well.
    return a.role == Role::Result || (a.kind == Kind::Array && a.intent == Intent::InRet);
}

// A linear search by name; -1 when no argument has that name.
int find_arg(const Routine& r, const std::string& name) {
    for (size_t i = 0; i < r.args.size(); ++i)
        if (r.args[i].name == name) return static_cast<int>(i);
    return -1;
}

// The engine's parameter codes must match what the row describes.  An input array that the
// engine takes as a pointer to non-const is marked as written.
void match_signature(Routine& r) {
    const std::string w = r.path;
    const char* codes = r.engine.codes;
    size_t first = 0;
    // For a function, the first row argument is its scalar result, and its type must match the
    // engine's result code.
    if (r.engine.result_code != 'v') {
        if (r.args.empty() || r.args[0].role != Role::Result || r.args[0].kind == Kind::Array)
            table_error(w, "a function's first argument is its result");
        const char want = r.args[0].kind == Kind::Int ? 'i' : r.args[0].kind == Kind::F32 ? 'f' : 'd';
        if (r.engine.result_code != want) table_error(w, "result type differs from the engine's");
        first = 1;
    }
    size_t n_text = 0;
    // Each text adds one extra engine parameter, its length, placed after all the others.
    for (const Arg& a : r.args) n_text += a.kind == Kind::Text;
    const size_t nparams = std::strlen(codes);
    // For example, args (x: int, s: str(8)) need three codes: one for x, one for s, then 'i' for
    // the length of s.
    if (nparams != r.args.size() - first + n_text)
        table_error(w, "engine takes " + std::to_string(nparams) + " parameters, the row describes " +
                           std::to_string(r.args.size() - first + n_text));
    for (size_t i = first; i < r.args.size(); ++i) {
        Arg& a = r.args[i];
        const char c = codes[i - first];
        const bool pointer = c == 'p' || c == 'c';
        const char value = a.kind == Kind::Int ? 'i' : a.kind == Kind::F32 ? 'f' : 'd';
        bool ok;
        // Texts and arrays must be passed by pointer, scalar results only by the writable pointer
        // 'p', and other scalars either by pointer or by value with a matching code.
        if (a.kind == Kind::Text || a.kind == Kind::Array) ok = pointer;
        else if (a.role == Role::Result) ok = c == 'p';
        else ok = pointer || c == value;
        if (!ok) table_error(w, "engine parameter " + std::to_string(i - first + 1) + " (" + a.name +
                                    ") has the wrong type");
        a.written = a.kind == Kind::Array && c == 'p';
    }
    for (size_t t = 0; t < n_text; ++t)
        if (codes[r.args.size() - first + t] != 'i') table_error(w, "text lengths are int32_t");
}

// Python-visible arguments: the required ones, then the optional ones, each in engine order;
// their positions, ordinals, keyword names and the parser's format; the results.
void place_python_arguments(Routine& r, std::vector<int>& req, std::vector<int>& opt) {
    // Hidden arguments and results get no Python position.
    for (size_t i = 0; i < r.args.size(); ++i) {
        const Arg& a = r.args[i];
        if (a.role == Role::Required) req.push_back(static_cast<int>(i));
        if (a.role == Role::Optional || a.role == Role::OptDim) opt.push_back(static_cast<int>(i));
        if (is_result(a)) r.results.push_back(static_cast<int>(i));
    }
    int py = 0;
    // Positions run on from the required arguments into the optional ones, while ordinals restart:
    // two required and one optional give positions 0, 1, 2 and ordinals 1, 2, 1.
    for (const std::vector<int>* group : {&req, &opt}) {
        for (size_t n = 0; n < group->size(); ++n) {
            Arg& a = r.args[(*group)[n]];
            a.py_index = py++;
            a.ordinal = static_cast<int>(n) + 1;
            r.kwnames.push_back(a.name);
        }
    }
    // For example, two required and one optional argument under prefix "m." give "OO|O:m.f".
    r.format = std::string(req.size(), 'O') + "|" + std::string(opt.size(), 'O') + ":" + r.path;
}

// Every name that a bound or a dimension refers to is an argument of the row.
void check_names(const Routine& r) {
    for (const Arg& a : r.args) {
        if (!a.dim_of.empty() && find_arg(r, a.dim_of) < 0)
            table_error(r.path, a.name + " refers to unknown " + a.dim_of);
        for (const Bound& b : a.bounds)
            if (b.kind == Bound::Name && find_arg(r, b.name) < 0)
                table_error(r.path, a.name + " has unknown bound " + b.name);
    }
}

// Order of conversion: first every value that does not depend on an array's shape, in engine
// order; then the others, each after what it depends on.
void order_conversions(Routine& r) {
    // An argument depends on the array its dimension is taken from, and on each named bound that
    // is not itself derived from this array.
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
        // Hidden and optional dimensions are always deferred: with a: d[n] in and n: int
        // hide=size(a), a comes first, then n once a is done.
        const bool shape_dependent = a.role == Role::Hidden || a.role == Role::OptDim || !deps(a).empty();
        if (!shape_dependent) {
            r.order.push_back(static_cast<int>(i));
            done[i] = true;
        }
    }
    while (r.order.size() < r.args.size()) {
        bool progress = false;
        // Each pass stops at the first ready argument and restarts from the beginning, so ready
        // arguments keep engine order.
        for (size_t i = 0; i < r.args.size() && !progress; ++i) {
            if (done[i]) continue;
            bool ready = true;
            for (int j : deps(r.args[i])) ready = ready && done[j];
            if (ready) {
                r.order.push_back(static_cast<int>(i));
                done[i] = progress = true;
            }
        }
        // A full pass with nothing ready means a cycle, e.g. two arrays each bounded by a
        // dimension of the other.
        if (!progress) table_error(r.path, "circular dimensions");
    }
}

// The call form, the module listing and the docstring.
void write_docs(Routine& r, const std::vector<int>& req, const std::vector<int>& opt) {
    std::string results, params;
    for (size_t n = 0; n < r.results.size(); ++n) results += (n ? "," : "") + r.args[r.results[n]].name;
    for (size_t n = 0; n < req.size(); ++n) params += (n ? "," : "") + r.args[req[n]].name;
    std::string listing = params;
    if (!opt.empty()) {
        // Optional parameters are shown in brackets: required a,b with optional c give "a,b,[c]",
        // and only optional c gives "[c]".
        params += params.empty() ? "[" : ",[";
        for (size_t n = 0; n < opt.size(); ++n) {
            const Arg& a = r.args[opt[n]];
            params += (n ? "," : "") + a.name;
            // In the listing, an optional argument without a default is shown as "=0".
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
    // A routine with no parameters and no results still gets a trailing newline after its call
    // form.
    if (req.empty() && opt.empty() && r.results.empty()) doc += "\n";
    r.doc = doc;
}

Routine build_routine(const RoutineRow& row, const std::string& prefix) {
    Routine r;
    r.name = row.name;
    r.path = prefix + row.name;
    r.engine = row.engine;
    // Row arguments are separated by ';'.
    for (const std::string& s : split(row.args, ';')) r.args.push_back(parse_arg(s, r.path));
    std::vector<int> req, opt;
    // place_python_arguments fills the results that write_docs lists; check_names must run before
    // order_conversions, whose dependency lookup indexes by find_arg without checking for -1.
    place_python_arguments(r, req, opt);
    check_names(r);
    order_conversions(r);
    write_docs(r, req, opt);
    // The signature match runs last and also sets which input arrays the engine writes.
    match_signature(r);
    return r;
}

Component build_component(const ComponentTable& t, const std::string& prefix) {
    Component c;
    c.name = t.name;
    // Variables are added first, then routines, each in table order; a bad routine row throws out
    // of the whole build.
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

std::string arg_label(const Arg& a) {
    // For example, ordinal 2 gives "2nd argument" for a required argument and "2nd keyword" for an
    // optional one.
    return std::to_string(a.ordinal) + ordinal_suffix(a.ordinal) +
           (a.role == Role::Required ? " argument" : " keyword");
}

}  // namespace kyros::binding::detail
