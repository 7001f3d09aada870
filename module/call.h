// Small helpers for the C API calls the module makes, each returning Ref or
// throwing PyError, so that a body reads like the algorithm it carries out.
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

inline Ref str(const char* utf8) { return Ref::steal(PyUnicode_FromString(utf8)); }
inline Ref integer(long v) { return Ref::steal(PyLong_FromLong(v)); }
inline Ref none() noexcept { return Ref::new_ref(Py_None); }

// The interned str for an attribute, keyword or parameter name, made once
// and kept for the life of the process, as a Python function keeps the
// names it uses among its code's constants. A name made afresh at each use
// dies with the object it names, and on 3.11 that churn of the
// interpreter's interned strings makes their table grow (by about a
// megabyte) before it settles.
Ref name(const char* utf8);

template <class O>
Ref attr(const O& obj, const char* attr_name) {
    return Ref::steal(PyObject_GetAttr(raw(obj), name(attr_name).get()));
}

// The attribute, or an empty Ref when the object has none (AttributeError).
inline Ref optional_attr(PyObject* obj, const char* attr_name) {
    Ref v = Ref::steal_or_null(PyObject_GetAttr(obj, name(attr_name).get()));
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
        PyErr_Clear();
    }
    return v;
}

template <class O, class V>
void set_attr(const O& obj, const char* attr_name, const V& value) {
    check(PyObject_SetAttr(raw(obj), name(attr_name).get(), raw(value)));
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

// Reads the attribute, then calls it: obj.method(args...).
template <class... A>
Ref call_method(PyObject* obj, const char* method, const A&... args) {
    return call(attr(obj, method), args...);
}
template <class... A>
Ref call_method(const Ref& obj, const char* method, const A&... args) {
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
