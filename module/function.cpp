#include "module/function.h"

#include <cstring>
#include <string>

#include "module/boundary.h"
#include "module/capi.h"
#include "module/compat.h"
#include "module/traceback.h"

namespace qln {

namespace {

// A call with keywords puts its arguments into parameter order in a buffer
// of its own: on the stack for up to this many parameters, else on the heap.
constexpr Py_ssize_t kStackParams = 16;

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const Signature* sig;
    Py_ssize_t nparams;
    PyObject* name;         // __name__
    PyObject* qualname;     // __qualname__
    PyObject* module;       // __module__
    PyObject* globals;      // __globals__
    PyObject* annotations;  // __annotations__
    PyObject* params;       // tuple of the parameter names, interned
    PyObject* code;         // for the traceback entry
    PyObject* dict;         // __dict__
    PyObject* weakrefs;
};

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

#if defined(__GNUC__)
#define QLN_COLD [[gnu::cold, gnu::noinline]]
#else
#define QLN_COLD __declspec(noinline)
#endif

// The error builders are cold and out of line: a call whose arguments fit never
// formats anything.
QLN_COLD void count_error(const FunctionObject* f, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 PyUnicode_AsUTF8(f->name), "exactly", f->nparams, f->nparams == 1 ? "" : "s",
                 given);
}

QLN_COLD void keyword_error(const FunctionObject* f, PyObject* kwnames,
                                                Py_ssize_t nargs) {
    const char* fname = PyUnicode_AsUTF8(f->name);
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fname);
            return;
        }
        Py_ssize_t index = -1;
        for (Py_ssize_t i = 0; i < f->nparams; ++i) {
            if (PyUnicode_Compare(PyTuple_GET_ITEM(f->params, i), key) == 0) {
                index = i;
                break;
            }
        }
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
            return;
        }
        if (index < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", fname,
                         key);
            return;
        }
        // Only a caller from C can name one parameter twice (Python refuses
        // it before the call); the wording is a Python function's.
        for (Py_ssize_t earlier = 0; earlier < k; ++earlier) {
            PyObject* other = PyTuple_GET_ITEM(kwnames, earlier);
            if (PyUnicode_Check(other) && PyUnicode_Compare(other, key) == 0) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fname, key);
                return;
            }
        }
    }
    // Every keyword was sound after all; nothing may leave without an error.
    PyErr_Format(PyExc_SystemError, "%s(): keywords that fit no parameter", fname);
}

// Position of the keyword that names `param`: by identity first, then by
// string equality. -1 when no keyword names it.
Py_ssize_t find_keyword(PyObject* kwnames, PyObject* param) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k)
        if (PyTuple_GET_ITEM(kwnames, k) == param) return k;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (PyUnicode_Check(key) && PyUnicode_Compare(key, param) == 0) return k;
    }
    return -1;
}

// Puts the arguments of a call with keywords into parameter order. False,
// with TypeError set, when they don't fit the signature.
bool place_arguments(const FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out) {
    if (nargs > f->nparams) {
        count_error(f, nargs);
        return false;
    }
    std::memcpy(out, args, sizeof(PyObject*) * nargs);
    Py_ssize_t used = 0;
    for (Py_ssize_t i = nargs; i < f->nparams; ++i) {
        const Py_ssize_t k = find_keyword(kwnames, PyTuple_GET_ITEM(f->params, i));
        if (k < 0) {
            count_error(f, i);
            return false;
        }
        out[i] = args[nargs + k];
        ++used;
    }
    if (used < PyTuple_GET_SIZE(kwnames)) {
        keyword_error(f, kwnames, nargs);
        return false;
    }
    return true;
}

PyObject* run_body(FunctionObject* f, PyObject* const* args) noexcept {
    if (Py_EnterRecursiveCall(" in a p7r_quillorn function") != 0) return nullptr;
    PyObject* result = nullptr;
    // A body reports an error by throwing, or by returning no object with
    // the error set (for a path that must be quick).
    run_guarded([&] { result = f->sig->body(Frame(args, f->globals, f->code)).release(); });
    Py_LeaveRecursiveCall();
    if (result == nullptr && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "p7r_quillorn function returned no result");
    return result;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept {
    FunctionObject* f = as_function(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* result = nullptr;
    if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
        // Positional only: the caller's array is already in parameter order.
        if (nargs == f->nparams)
            result = run_body(f, args);
        else
            count_error(f, nargs);
    } else {
        PyObject* on_stack[kStackParams];
        PyObject** placed = on_stack;
        if (f->nparams > kStackParams) {
            placed = static_cast<PyObject**>(PyMem_Malloc(sizeof(PyObject*) * f->nparams));
            if (placed == nullptr) PyErr_NoMemory();
        }
        if (placed != nullptr && place_arguments(f, args, nargs, kwnames, placed))
            result = run_body(f, placed);
        if (placed != on_stack) PyMem_Free(placed);
    }
    if (result == nullptr) add_traceback(f->code, f->globals);
    return result;
}

// Through the class the function itself, through an instance a bound
// method: exactly what the interpreter does for its own functions.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->globals);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    return 0;
}

int function_clear(PyObject* self) noexcept {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    FunctionObject* f = as_function(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->params);
    Py_CLEAR(f->code);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyObject* get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyGetSetDef function_getset[] = {
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(FunctionObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(FunctionObject, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), Py_READONLY, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(FunctionObject, globals), Py_READONLY, nullptr},
    {"__annotations__", Py_T_OBJECT_EX, offsetof(FunctionObject, annotations), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "p7r_quillorn.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// The type outlives every module object: a failed load may be followed by
// another whose functions are of the same type.
PyTypeObject* function_type() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr)
        type = reinterpret_cast<PyTypeObject*>(Ref::steal(PyType_FromSpec(&function_spec)).release());
    return type;
}

}  // namespace

Ref lookup_global(PyObject* globals, const char* name) {
    return lookup_global(globals, qln::name(name).get());
}

Ref lookup_global(PyObject* globals, PyObject* key) {
    if (PyObject* v = PyDict_GetItemWithError(globals, key)) return Ref::new_ref(v);
    if (PyErr_Occurred()) throw PyError{};
    // A reference of our own: the look-up in it may run Python code, which
    // may rebind __builtins__ and so release the one the namespace holds.
    PyObject* found = PyDict_GetItemWithError(globals, qln::name("__builtins__").get());
    if (found == nullptr && PyErr_Occurred()) throw PyError{};
    if (found != nullptr) {
        Ref builtins = Ref::new_ref(found);
        if (Ref v = Ref::steal_or_null(PyObject_GetAttr(builtins.get(), key))) return v;
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
        PyErr_Clear();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    throw PyError{};
}

Ref Frame::global(const char* name) const { return lookup_global(globals_, name); }
Ref Frame::global(const Kept& name) const { return lookup_global(globals_, name.get()); }

Ref Frame::take_exception() const noexcept {
    add_traceback(code_, globals_);
    return compat::take_raised();
}

Ref make_function(const Signature& sig, PyObject* globals) {
    const char* dot = std::strrchr(sig.qualname, '.');
    Ref fname = qln::name(dot ? dot + 1 : sig.qualname);
    Ref qualname = qln::name(sig.qualname);
    Ref params = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(sig.params.size())));
    for (std::size_t i = 0; i < sig.params.size(); ++i)
        PyTuple_SET_ITEM(params.get(), i, qln::name(sig.params[i]).release());
    Ref annotations = Ref::steal(PyDict_New());
    if (sig.return_annotation != nullptr)
        check(PyDict_SetItem(annotations.get(), name("return").get(), literal(sig.return_annotation).get()));
    Ref code = traceback_code((std::string("p7r_quillorn.") + sig.qualname).c_str());

    PyTypeObject* type = function_type();
    auto* f = PyObject_GC_New(FunctionObject, type);
    if (f == nullptr) throw PyError{};
    f->vectorcall = function_vectorcall;
    f->sig = &sig;
    f->nparams = static_cast<Py_ssize_t>(sig.params.size());
    f->name = fname.release();
    f->qualname = qualname.release();
    f->module = name("p7r_quillorn").release();
    f->globals = Py_NewRef(globals);
    f->annotations = annotations.release();
    f->params = params.release();
    f->code = code.release();
    f->dict = nullptr;
    f->weakrefs = nullptr;
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace qln
