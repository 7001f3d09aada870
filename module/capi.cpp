/*
 * Makes a keyword call by packing the names into a tuple and handing it to vectorcall with the
 * caller's array.
 */
#include "module/capi.h"

namespace qln {

Ref call_with_keywords(PyObject* callable, PyObject* const* args, std::size_t nargs,
                       std::span<const char* const> keywords) {
    Ref kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
    for (std::size_t i = 0; i < keywords.size(); ++i)
        PyTuple_SET_ITEM(kwnames.get(), static_cast<Py_ssize_t>(i), name(keywords[i]).release());
    // nargs goes without the offset flag, since args[-1] is not ours to lend.
    return Ref::steal(PyObject_Vectorcall(callable, args, nargs, kwnames.get()));
}

}  // namespace qln
