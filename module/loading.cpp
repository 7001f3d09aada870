// The module definition, its two entry points and the create and exec steps
// of multi-phase initialisation.
#include <Python.h>

#include <cstdint>
#include <utility>

#include "module/body.h"
#include "module/boundary.h"
#include "module/call.h"
#include "module/compat.h"
#include "module/taken_builtins.h"
#include "module/traceback.h"

#ifndef QLN_BUILT_FOR_MAJOR
#define QLN_BUILT_FOR_MAJOR PY_MAJOR_VERSION
#endif
#ifndef QLN_BUILT_FOR_MINOR
#define QLN_BUILT_FOR_MINOR PY_MINOR_VERSION
#endif

namespace qln {

namespace {

// Made at the first take and never destroyed: the references must not be
// released after the interpreter has gone, at process exit.
TakenBuiltins* kept_builtins = nullptr;

}  // namespace

TakenBuiltins taken_builtins() noexcept {
    return kept_builtins != nullptr ? *kept_builtins : TakenBuiltins{};
}

void keep_taken_builtins(TakenBuiltins taken) {
    if (kept_builtins == nullptr) kept_builtins = new TakenBuiltins;
    *kept_builtins = std::move(taken);
}

namespace {

// The module object of the load that succeeded (or is running). Once a load
// has succeeded it is held until the process ends, so every later import,
// reload or re-import after `del sys.modules[...]` gets this same object.
PyObject* held_module = nullptr;

// The interpreter that first loaded the module.
std::int64_t main_interpreter_id = -1;

void check_interpreter() {
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) throw PyError{};
    if (main_interpreter_id == -1) main_interpreter_id = current;
    if (main_interpreter_id != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        throw PyError{};
    }
}

void copy_spec_attr(PyObject* spec, const char* from, PyObject* module, const char* to,
                    bool skip_none) {
    Ref value = optional_attr(spec, from);
    if (!value || (skip_none && value.get() == Py_None)) return;
    set_attr(module, to, value.get());
}

Ref create(PyObject* spec) {
    check_interpreter();
    if (held_module != nullptr) return Ref::new_ref(held_module);
    Ref module = Ref::steal(PyModule_NewObject(attr(spec, "name").get()));
    copy_spec_attr(spec, "loader", module.get(), "__loader__", false);
    copy_spec_attr(spec, "origin", module.get(), "__file__", false);
    copy_spec_attr(spec, "parent", module.get(), "__package__", false);
    copy_spec_attr(spec, "submodule_search_locations", module.get(), "__path__", true);
    return module;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
    PyObject* module = nullptr;
    run_guarded([&] { module = create(spec).release(); });
    return module;
}

void check_version() {
    const int major = compat::runtime_major();
    const int minor = compat::runtime_minor();
    if (major == QLN_BUILT_FOR_MAJOR && minor == QLN_BUILT_FOR_MINOR) return;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  QLN_BUILT_FOR_MAJOR, QLN_BUILT_FOR_MINOR, "p7r_quillorn", "does not match", major,
                  minor);
    check(PyErr_WarnEx(PyExc_RuntimeWarning, message, 1));
}

Ref take_builtin(PyObject* builtins, const char* builtin_name) {
    if (Ref value = optional_attr(builtins, builtin_name)) return value;
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name(builtin_name).get());
    throw PyError{};
}

// The entry "init p7r_quillorn" on the exception that ends a failed load.
void add_body_traceback(PyObject* module) noexcept {
    Ref pending = compat::take_raised();
    Ref code;
    try {
        code = traceback_code("init p7r_quillorn");
    } catch (const PyError&) {
        PyErr_Clear();
    }
    compat::restore_raised(std::move(pending));
    if (code) add_traceback(code.get(), PyModule_GetDict(module));
}

// The exec step's load: gives the module its __builtins__, checks the
// interpreter's version, enters the module in sys.modules when nothing is
// there under its name, takes open, print and IOError from builtins, and runs
// the module body. `entered` tells whether this load put the module into
// sys.modules itself (as a load by hand, through importlib's module_from_spec
// and exec_module, needs it to).
void load(PyObject* module, bool& entered) {
    PyObject* globals = PyModule_GetDict(module);
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    check(PyDict_SetItemString(globals, "__builtins__", builtins.get()));
    check_version();
    Ref key = name("p7r_quillorn");
    if (!Ref::steal_or_null(PyImport_GetModule(key.get()))) {
        if (PyErr_Occurred()) throw PyError{};
        check(PyDict_SetItem(PyImport_GetModuleDict(), key.get(), module));
        entered = true;
    }
    keep_taken_builtins({take_builtin(builtins.get(), "open"), take_builtin(builtins.get(), "print"),
                         take_builtin(builtins.get(), "IOError")});
    run_module_body(globals);
}

// Takes back the sys.modules entry that a failed load made, so that the next
// import starts afresh (the import system drops the entries it made itself).
// Keeps the error indicator as it was.
void forget_entry(PyObject* module) noexcept {
    Ref pending = compat::take_raised();
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_GetItemString(modules, "p7r_quillorn") == module &&
        PyDict_DelItemString(modules, "p7r_quillorn") < 0)
        PyErr_Clear();  // the load's own error is the one to report
    compat::restore_raised(std::move(pending));
}

int exec_module(PyObject* module) noexcept {
    if (held_module != nullptr) {
        if (held_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'p7r_quillorn' has already been imported. Re-initialisation is "
                        "not supported.");
        return -1;
    }
    held_module = Py_NewRef(module);
    bool entered = false;
    if (run_guarded([&] { load(module, entered); })) return 0;
    // A failed load leaves nothing behind: the next import starts afresh.
    add_body_traceback(module);
    if (entered) forget_entry(module);
    Py_CLEAR(held_module);
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "p7r_quillorn",
    nullptr,  // no docstring
    0,
    nullptr,  // every function is made by the module body
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace qln

PyMODINIT_FUNC PyInit_p7r_quillorn(void) { return PyModuleDef_Init(&qln::module_def); }

// The name the interpreter looks for when the file is loaded as a package's __init__.
PyMODINIT_FUNC PyInit___init__(void) { return PyModuleDef_Init(&qln::module_def); }
