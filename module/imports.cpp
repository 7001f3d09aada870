/*
 * Performs absolute imports and returns the object that the statement would bind.
 */
#include "module/imports.h"

#include "module/capi.h"

namespace qln {

namespace {

Ref import_named(PyObject* module, PyObject* globals) {
    // With no fromlist the machinery returns the top-level package: importing "a.b" yields a.
    return Ref::steal(PyImport_ImportModuleLevelObject(module, globals, nullptr, nullptr, 0));
}

}  // namespace

Ref import_module(const char* module, PyObject* globals) { return import_named(literal(module).get(), globals); }
Ref import_module(const Kept& module, PyObject* globals) { return import_named(module.get(), globals); }

Ref import_from(const char* module, const char* attr_name, PyObject* globals) {
    Ref key = name(attr_name);
    Ref fromlist = tuple(key);
    // The non-empty fromlist yields the last module of a dotted path, b rather than a.
    Ref mod = Ref::steal(
        PyImport_ImportModuleLevelObject(literal(module).get(), globals, nullptr, fromlist.get(), 0));
    if (Ref value = optional_attr(mod.get(), attr_name)) return value;

    // A submodule that is imported but not (yet) an attribute of its package.
    if (Ref package = optional_attr(mod.get(), "__name__")) {
        // For a module named "a.b" and key "c" this gives "a.b.c".
        Ref full = Ref::steal(PyUnicode_FromFormat("%S.%U", package.get(), key.get()));
        if (PyObject* sub = PyImport_GetModule(full.get())) return Ref::steal(sub);
        // Null without an error means sys.modules lacks the entry.
        if (PyErr_Occurred()) throw PyError{};
    }
    PyErr_Format(PyExc_ImportError, "cannot import name %S", key.get());
    throw PyError{};
}

}  // namespace qln
