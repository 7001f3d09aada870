// Attribute names that the dialogs store on their instances.
#pragma once

#include <Python.h>

#include <cstring>
#include <utility>
#include <vector>

#include "module/call.h"

namespace qln::dialogs {

// The interned str for `text`, kept for the life of the process, as a
// Python function's code keeps its attribute names among its constants.
// Setting an attribute interns its name; a name made afresh for each call
// dies with the instance, and that churn of the interpreter's interned
// strings makes their table grow once by about a megabyte.
inline PyObject* kept_name(const char* text) {
    static std::vector<std::pair<const char*, PyObject*>> kept;  // never released: see above
    for (const auto& [t, s] : kept)
        if (t == text || std::strcmp(t, text) == 0) return s;
    kept.emplace_back(text, name(text).release());
    return kept.back().second;
}

// obj.<text> = value, under the kept name.
inline void store(PyObject* obj, const char* text, const Ref& value) {
    check(PyObject_SetAttr(obj, kept_name(text), value.get()));
}

}  // namespace qln::dialogs
