// The module's vocabulary over the CPython C API: names and texts, attribute
// reads and writes, calls and method calls, truth and tuples, each returning
// Ref or throwing PyError, so that a body reads like the algorithm it
// carries out.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <span>

#include "module/ref.h"

namespace qln {

inline PyObject* raw(PyObject* p) noexcept { return p; }
inline PyObject* raw(const Ref& r) noexcept { return r.get(); }

// The interned str for an attribute, keyword or parameter name, made once
// and kept for the life of the process, as a Python function keeps the
// names it uses among its code's constants. A name made afresh at each use
// dies with the object it names, and on 3.11 that churn of the
// interpreter's interned strings makes their table grow (by about a
// megabyte) before it settles.
Ref name(const char* utf8);

// The str of a literal text in the code (or a constant): interned, made once
// and kept, as a Python function keeps its constants. Never for a text made
// at run time, which would be kept for ever.
inline Ref literal(const char* utf8) { return name(utf8); }
inline Ref integer(long v) { return Ref::steal(PyLong_FromLong(v)); }
inline Ref none() noexcept { return Ref::new_ref(Py_None); }

// A str that a quick path uses at every call: made through name() at its
// first use and kept in the object itself, so that a use costs not even
// name()'s look-up.
// One per text, defined at namespace scope (constinit).
class Kept {
public:
    explicit constexpr Kept(const char* utf8) noexcept : utf8_(utf8) {}
    PyObject* get() const { return obj_ != nullptr ? obj_ : (obj_ = name(utf8_).release()); }

private:
    const char* utf8_;
    mutable PyObject* obj_ = nullptr;  // one reference, kept for the life of the process
};

inline PyObject* raw(const Kept& k) { return k.get(); }

// obj.<attr_name> read straight from a module's namespace, as the
// interpreter's own quick path for module attributes reads it; an empty Ref
// says "take the general way". For an exact module and a name that does not
// begin with "__" this gives what the general look-up gives: ModuleType and
// object define only dunder names, so nothing of the type's comes before the
// namespace. A missing entry takes the general way (to the module's
// __getattr__, or the AttributeError).
inline Ref module_entry(PyObject* obj, PyObject* attr_name) {
    if (!PyModule_CheckExact(obj)) return {};
    if (PyUnicode_GET_LENGTH(attr_name) >= 2 && PyUnicode_READ_CHAR(attr_name, 0) == '_' &&
        PyUnicode_READ_CHAR(attr_name, 1) == '_')
        return {};
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(obj), attr_name);
    if (found == nullptr && PyErr_Occurred()) throw PyError{};
    return Ref::steal_or_null(Py_XNewRef(found));
}

inline Ref get_attr(PyObject* obj, PyObject* attr_name) {
    if (Ref entry = module_entry(obj, attr_name)) return entry;
    return Ref::steal(PyObject_GetAttr(obj, attr_name));
}
template <class O>
Ref attr(const O& obj, const char* attr_name) {
    return get_attr(raw(obj), name(attr_name).get());
}
template <class O>
Ref attr(const O& obj, const Kept& attr_name) {
    return get_attr(raw(obj), attr_name.get());
}

// The attribute, or an empty Ref when the object has none (AttributeError).
inline Ref optional_attr(PyObject* obj, PyObject* attr_name) {
    Ref v = Ref::steal_or_null(PyObject_GetAttr(obj, attr_name));
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
        PyErr_Clear();
    }
    return v;
}
inline Ref optional_attr(PyObject* obj, const char* attr_name) {
    return optional_attr(obj, name(attr_name).get());
}
inline Ref optional_attr(PyObject* obj, const Kept& attr_name) { return optional_attr(obj, attr_name.get()); }

template <class O, class V>
void set_attr(const O& obj, const char* attr_name, const V& value) {
    check(PyObject_SetAttr(raw(obj), name(attr_name).get(), raw(value)));
}
template <class O, class V>
void set_attr(const O& obj, const Kept& attr_name, const V& value) {
    check(PyObject_SetAttr(raw(obj), attr_name.get(), raw(value)));
}

// callable(args...), positional only.
template <class... A>
Ref call(PyObject* callable, const A&... args) {
    std::array<PyObject*, sizeof...(A) + 1> v{nullptr, raw(args)...};
    return Ref::steal(PyObject_Vectorcall(callable, v.data() + 1,
                                          sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
template <class... A>
Ref call(const Ref& callable, const A&... args) {
    return call(callable.get(), args...);
}

// callable(*args[:nargs], **dict(zip(keywords, args[nargs:]))): `args` holds
// nargs positional values, then one value per keyword, in the keywords' order.
Ref call_with_keywords(PyObject* callable, PyObject* const* args, std::size_t nargs,
                       std::span<const char* const> keywords);

// callable(*positional, **dict(zip(keywords, values))), keywords in the order
// given; the sizes are the lists' own, so there is one value per keyword.
template <std::size_t P, std::size_t K>
Ref call_kw(PyObject* callable, PyObject* const (&positional)[P], const char* const (&keywords)[K],
            PyObject* const (&values)[K]) {
    std::array<PyObject*, P + K> args;
    std::copy(std::begin(positional), std::end(positional), args.begin());
    std::copy(std::begin(values), std::end(values), args.begin() + P);
    return call_with_keywords(callable, args.data(), P, keywords);
}
// callable(**dict(zip(keywords, values))).
template <std::size_t K>
Ref call_kw(PyObject* callable, const char* const (&keywords)[K], PyObject* const (&values)[K]) {
    std::array<PyObject*, K> args;
    std::copy(std::begin(values), std::end(values), args.begin());
    return call_with_keywords(callable, args.data(), 0, keywords);
}

// obj.method(args...), as the interpreter makes a method call: a method
// found on the type is called with obj, without making a bound method;
// anything else is read as an attribute and called.
template <class... A>
Ref call_method(PyObject* obj, PyObject* method, const A&... args) {
    std::array<PyObject*, sizeof...(A) + 1> v{obj, raw(args)...};
    if (Ref function = module_entry(obj, method))
        return Ref::steal(PyObject_Vectorcall(function.get(), v.data() + 1,
                                              sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return Ref::steal(
        PyObject_VectorcallMethod(method, v.data(), v.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
template <class... A>
Ref call_method(PyObject* obj, const Kept& method, const A&... args) {
    return call_method(obj, method.get(), args...);
}
template <class... A>
Ref call_method(PyObject* obj, const char* method, const A&... args) {
    return call_method(obj, name(method).get(), args...);
}
template <class M, class... A>
Ref call_method(const Ref& obj, const M& method, const A&... args) {
    return call_method(obj.get(), method, args...);
}

// The truth value, as a condition takes it.
inline bool truth(PyObject* obj) { return check(PyObject_IsTrue(obj)) != 0; }
inline bool truth(const Ref& obj) { return truth(obj.get()); }

template <class... A>
Ref tuple(const A&... items) {
    return Ref::steal(PyTuple_Pack(sizeof...(A), raw(items)...));
}

}  // namespace qln
