// The generic binding runtime: routines and variables are described by table rows, from which
// the argument parsing, conversion, messages, docstrings and attribute views are all derived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "numpy_api.h"

namespace kyros::binding {

// ---- calling an engine routine through a uniform slot list ---------------------------------
//
// Every argument of an engine routine lives in a slot owned by the wrapper; the thunk passes
// pointer parameters the slot's address and value parameters the slot's value.  A routine that
// returns a value stores it in slot 0 (the result slot of a function).

template <class P>
P from_slot(void* p) {
    if constexpr (std::is_pointer_v<P>)
        return static_cast<P>(const_cast<void*>(static_cast<const void*>(p)));
    else
        return *static_cast<std::remove_cv_t<P>*>(p);
}

// Parameter codes: 'p' a pointer the routine may write through, 'c' a pointer to const (read
// only), 'i' 'f' 'd' a value, 'v' no value.
template <class P>
constexpr char slot_code() {
    using Q = std::remove_cv_t<P>;
    if constexpr (std::is_pointer_v<Q>) return std::is_const_v<std::remove_pointer_t<Q>> ? 'c' : 'p';
    else if constexpr (std::is_same_v<Q, int32_t>) return 'i';
    else if constexpr (std::is_same_v<Q, float>) return 'f';
    else if constexpr (std::is_same_v<Q, double>) return 'd';
    else if constexpr (std::is_same_v<Q, void>) return 'v';
    else static_assert(!sizeof(Q*), "engine routines take int32_t, float, double or pointers");
}

template <class F>
struct Thunk;

template <class R, class... A>
struct Thunk<R (*)(A...)> {
    template <R (*F)(A...), size_t... I>
    static void call(void** s, std::index_sequence<I...>) {
        if constexpr (std::is_void_v<R>)
            F(from_slot<A>(s[I])...);
        else
            *static_cast<R*>(s[0]) = F(from_slot<A>(s[I + 1])...);
    }
    static constexpr char result_code = slot_code<R>();
    static constexpr char codes[] = {slot_code<A>()..., '\0'};
};

using CallFn = void (*)(void**);

struct EngineCall {
    CallFn call;
    char result_code;     // 'v' for a subroutine
    const char* codes;    // one code per engine parameter
    void* address;        // entry address of the engine routine
};

template <auto F>
EngineCall engine_call() {
    using T = Thunk<decltype(F)>;
    using Seq = std::make_index_sequence<sizeof(T::codes) - 1>;
    return {[](void** s) { T::template call<F>(s, Seq{}); }, T::result_code, T::codes,
            reinterpret_cast<void*>(F)};
}

// ---- table rows -------------------------------------------------------------------------------

// A routine row: its Python name, the engine routine, and the engine's arguments in the order
// the engine routine takes them, as "name: kind; name: kind; ...".  Kinds:
//   int | f32 | f64            required scalar input (int32_t, float, double)
//   int = 1 | f32 = 0.3        optional, with the default shown in the docstring
//   f32 ?                      optional without default (passes 0)
//   int out                    scalar result (the engine takes int32_t*); a function's value is
//                              the first argument, and the engine function returns it
//   int hide = shape(x,0)      hidden: an extent of array x (0-based axis), or size(x)
//   int opt = shape(x,0)       optional extent, must equal it when given
//   str(256) | str(*)          text; the engine takes char* here and its int32_t length after
//                              all other arguments; "str(256) path" marks a file name
//   T[b1,b2] in|inout|inret|out   array of element type T (i int32, f float32, d float64,
//                              F complex64, S char); bounds are numbers, * or argument names;
//                              inret is passed and returned, out is created and returned.
//                              An input that the engine takes as a pointer to non-const may be
//                              written by it: a read-only array given there is copied first.
// Required arguments come first in the call form, then the optional ones, each in engine order;
// results in engine order.  The import fails if the engine's parameter types do not match.
struct RoutineRow {
    const char* name;
    EngineCall engine;
    const char* args;
};

// A variable: element type letter i f d S, rank 0..2, fixed extents, storage.
struct VariableRow {
    const char* name;
    char type;
    int rank;
    int64_t dims[2];
    void* storage;
    bool constant;
};

template <class T>
constexpr char type_letter() {
    if constexpr (std::is_same_v<T, int32_t>) return 'i';
    else if constexpr (std::is_same_v<T, float>) return 'f';
    else if constexpr (std::is_same_v<T, double>) return 'd';
    else if constexpr (std::is_same_v<T, char>) return 'S';
    else static_assert(!sizeof(T*), "variables are int32_t, float, double or char");
}

// A scalar variable.
template <class T>
VariableRow var(const char* name, T& v) {
    return {name, type_letter<T>(), 0, {0, 0}, &v, false};
}
// A fixed array (rank 1, or rank 2 with d1 x d2 == N); a char array is a text of N characters.
template <class T, size_t N>
VariableRow var(const char* name, T (&v)[N], int64_t d1 = N, int64_t d2 = 0) {
    return {name, type_letter<T>(), d2 ? 2 : 1, {d1, d2}, v, false};
}
// A constant: Python sees a read-only copy of the value.
template <class T>
VariableRow constant(const char* name, const T& v) {
    static_assert(std::is_arithmetic_v<T>);
    T* copy = new T(v);  // lives as long as the process
    return {name, type_letter<T>(), 0, {0, 0}, copy, true};
}
template <class T, size_t N>
VariableRow constant(const char* name, const T (&v)[N]) {
    T* copy = new T[N];
    for (size_t i = 0; i < N; ++i) copy[i] = v[i];
    return {name, type_letter<T>(), 1, {static_cast<int64_t>(N), 0}, copy, true};
}

struct ComponentTable {
    const char* name;
    std::vector<VariableRow> variables;
    std::vector<RoutineRow> routines;
};

// The tables, one per exposed unit (defined in table_*.cpp).
const ComponentTable& toplevel_table();
const ComponentTable& dif_table();
const ComponentTable& csf_table();
const ComponentTable& powder_table();
const ComponentTable& bloch_table();
const ComponentTable& dpgen_table();
const ComponentTable& stereo_table();
const ComponentTable& mxtal_table();
const ComponentTable& metric_table();

// ---- the runtime ------------------------------------------------------------------------------

// Creates the type "fortran" (once) and an object for a component table, or routine objects.
PyObject* make_component(const ComponentTable& table, const char* module_name);
PyObject* make_routine(const ComponentTable& table, size_t index, const char* module_name);
// The module's text: a listing of every routine and variable.
std::string module_doc(const char* version);
// The exception class kyros.error.
extern PyObject* error_class;

}  // namespace kyros::binding
