// Descriptors of routines and variables, parsed once from the table rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime.h"

namespace kyros::binding::detail {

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
    bool path = false;      // a file name: no zero byte inside the name
    Role role = Role::Required;
    Intent intent = Intent::In;
    bool written = false;   // an input array the engine may write into (a non-const pointer)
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

// Parses a component's rows into descriptors; throws std::runtime_error naming a faulty row.
Component build_component(const ComponentTable& t, const std::string& prefix);
int find_arg(const Routine& r, const std::string& name);
bool is_result(const Arg& a);
std::string arg_label(const Arg& a);  // "3rd argument", "1st keyword"

}  // namespace kyros::binding::detail
