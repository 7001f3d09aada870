/*
 * Builds classes at run time by the steps of a Python class statement: resolve the bases, pick the
 * metaclass, prepare the namespace, run the body into it, then call the metaclass. make_class
 * drives the helpers in that order because the later steps need the resolved bases and the
 * metaclass. add_methods serves a body that has only functions to put into the namespace.
 */
#include "module/classes.h"

#include <cstring>

#include "module/capi.h"

namespace qln {

namespace {

// The bases after __mro_entries__, as the interpreter's resolve_bases
// computes them. Returns `bases` itself when nothing changed.
Ref resolve_bases(const Ref& bases) {
    const Py_ssize_t n = PyTuple_GET_SIZE(bases.get());
    Ref resolved = Ref::steal(PyList_New(0));
    bool changed = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* base = PyTuple_GET_ITEM(bases.get(), i);
        if (!PyType_Check(base)) {
            if (Ref method = optional_attr(base, "__mro_entries__")) {
                // The hook receives the whole original tuple, not the list resolved so far.
                Ref result = call(method, bases);
                if (!PyTuple_Check(result.get())) {
                    PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
                    throw PyError{};
                }
                // Both bounds lie past the end, so the assignment extends the list: [A] with a
                // result of (B, C) becomes [A, B, C], and an empty tuple drops the base.
                check(PyList_SetSlice(resolved.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, result.get()));
                changed = true;
                continue;
            }
        }
        check(PyList_Append(resolved.get(), base));
    }
    // Handing back the same object matters: make_class compares pointers to learn whether a hook
    // replaced anything.
    if (!changed) return bases;
    return Ref::steal(PyList_AsTuple(resolved.get()));
}

// The most derived metaclass of the bases; `type` when there are none.
Ref calculate_metaclass(const Ref& bases) {
    const Py_ssize_t n = PyTuple_GET_SIZE(bases.get());
    if (n == 0) return Ref::new_ref(reinterpret_cast<PyObject*>(&PyType_Type));
    PyTypeObject* winner = Py_TYPE(PyTuple_GET_ITEM(bases.get(), 0));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases.get(), i));
        if (PyType_IsSubtype(winner, candidate)) continue;
        // The winner only ever moves to a subtype. For bases whose types are type and M, a
        // subclass of type, it starts as type and ends as M; two unrelated metaclasses raise the
        // conflict below.
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a "
                        "(non-strict) subclass of the metaclasses of all its bases");
        throw PyError{};
    }
    return Ref::new_ref(reinterpret_cast<PyObject*>(winner));
}

Ref prepare_namespace(const Ref& meta, const Ref& name, const Ref& bases) {
    Ref prepare = optional_attr(meta.get(), "__prepare__");
    if (!prepare) return Ref::steal(PyDict_New());
    Ref ns = call(prepare, name, bases);
    if (!PyMapping_Check(ns.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
                     PyType_Check(meta.get()) ? reinterpret_cast<PyTypeObject*>(meta.get())->tp_name
                                              : "<metaclass>",
                     Py_TYPE(ns.get())->tp_name);
        throw PyError{};
    }
    return ns;
}

}  // namespace

Ref make_class(const char* class_name, const Ref& orig_bases,
               const std::function<void(PyObject* ns)>& body) {
    Ref name = literal(class_name);
    Ref bases = resolve_bases(orig_bases);
    Ref meta = calculate_metaclass(bases);
    Ref ns = prepare_namespace(meta, name, bases);
    // Both names are set before the body runs, so a body can still overwrite them.
    check(PyObject_SetItem(ns.get(), qln::name("__module__").get(), literal("p7r_quillorn").get()));
    check(PyObject_SetItem(ns.get(), qln::name("__qualname__").get(), name.get()));
    body(ns.get());
    if (bases.get() != orig_bases.get())
        check(PyObject_SetItem(ns.get(), qln::name("__orig_bases__").get(), orig_bases.get()));
    return call(meta, name, bases, ns);
}

void add_methods(PyObject* ns, std::span<const Signature> methods, PyObject* globals) {
    for (const Signature& sig : methods) {
        // Keeps what follows the last dot, so "A.run" is stored as "run"; a name without a dot is
        // used whole.
        const char* dot = std::strrchr(sig.qualname, '.');
        check(PyObject_SetItem(ns, name(dot ? dot + 1 : sig.qualname).get(),
                               make_function(sig, globals).get()));
    }
}

}  // namespace qln
