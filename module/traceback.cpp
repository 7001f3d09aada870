#include "module/traceback.h"

#include <traceback.h>

#include <frameobject.h>

#include "module/compat.h"

namespace qln {

namespace {
constexpr int kLine = 1;  // there is no source text; every entry points at its first line
}

Ref traceback_code(const char* funcname) {
    return Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("quillorn", funcname, kLine)));
}

namespace {

// True when the newest entry of the exception's traceback is already one of
// `code`: a bare re-raise passes through without a second entry, as in Python.
bool has_entry_on_top(PyObject* exc, PyObject* code) {
    Ref tb = Ref::steal_or_null(PyException_GetTraceback(exc));
    if (!tb) return false;
    PyFrameObject* frame = reinterpret_cast<PyTracebackObject*>(tb.get())->tb_frame;
    if (frame == nullptr) return false;
    Ref top = Ref::steal_or_null(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    return top.get() == code;
}

}  // namespace

void add_traceback(PyObject* code, PyObject* globals) noexcept {
    Ref pending = compat::take_raised();
    if (!pending || has_entry_on_top(pending.get(), code)) {
        compat::restore_raised(std::move(pending));
        return;
    }
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code),
                                       globals, nullptr);
    if (frame == nullptr) {
        // Out of memory or the like: the original error matters more.
        PyErr_Clear();
        compat::restore_raised(std::move(pending));
        return;
    }
    compat::restore_raised(std::move(pending));
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace qln
