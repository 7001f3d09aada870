#include "mes/result.h"

#include "module/call.h"
#include "module/handling.h"
#include "module/imports.h"
#include "module/taken_builtins.h"

namespace qln::mes {

namespace {

constexpr const char* kInvalidFormat = "MES Query Feedback Format Invalid";
constexpr const char* kNoneAnswer = "MES 系统返回“None”数据，默认为 SUCCESS";
constexpr const char* kEmptyAnswer = "MES 系统返回空描述信息";

Ref item(PyObject* seq, long index) { return Ref::steal(PyObject_GetItem(seq, integer(index).get())); }

Py_ssize_t length(PyObject* obj) {
    const Py_ssize_t n = PyObject_Length(obj);
    if (n < 0) throw PyError{};
    return n;
}

// The message that the answer text carries: it sits between the first two
// double quotes, or before the only one, or is the whole text.
Ref message_of(PyObject* text, const Frame& c, PyObject* res) {
    Ref tokens = call_method(text, "split", str("\""));
    switch (length(tokens.get())) {
        case 0: return str(kEmptyAnswer);
        case 1:
        case 2: return item(tokens.get(), 0);
        case 3: return item(tokens.get(), 1);
        default: raise(call(c.global("MESError"), res));
    }
}

// The guarded block: (error code, message) from the row.
Ref read_row(const Frame& c, PyObject* res) {
    if (length(res) == 1) {
        Ref first = item(res, 0);
        Ref code = PyLong_CheckExact(first.get()) ? first : Ref::steal(PyNumber_Long(first.get()));
        return tuple(code, str(""));
    }
    if (item(res, 0).get() == Py_None) return tuple(integer(0), str(kNoneAnswer));
    Ref message = message_of(item(res, 0).get(), c, res);
    return tuple(item(res, 1), message);
}

Ref process_mes_result(const Frame& c) {
    PyObject* res = c[0];
    Ref shown = Ref::steal(PyObject_Format(res, str("").get()));
    Ref line = Ref::steal(PyUnicode_Concat(str("QLN MES GetUnitInfo: ").get(), shown.get()));
    call(taken_builtins().print, line);
    try {
        return read_row(c, res);
    } catch (const PyError&) {
        Ref e = c.take_exception();
        Handling handling(e.get());
        if (matches(e.get(), c.global("MESError").get())) reraise(std::move(e));
        if (!matches(e.get(), PyExc_Exception)) reraise(std::move(e));
        Ref traceback = import_module("traceback", c.globals());
        call_method(traceback, "print_exc");
        raise(call(c.global("MESError"), res));
    }
}

Ref mes_error_init(const Frame& c) {
    call(attr(PyExc_Exception, "__init__"), c[0], str(kInvalidFormat));
    set_attr(c[0], "result", c[1]);
    return none();
}

Ref mes_error_str(const Frame& c) {
    Ref result = attr(c[0], "result");
    if (PyUnicode_CheckExact(result.get())) return result;
    return Ref::steal(PyObject_Str(result.get()));
}

constexpr const char* kSelfResult[] = {"self", "result"};
constexpr const char* kSelf[] = {"self"};
constexpr const char* kRes[] = {"res"};

const Signature kMesErrorMethods[] = {
    {"MESError.__init__", kSelfResult, mes_error_init},
    {"MESError.__str__", kSelf, mes_error_str},
};
const Signature kProcessMesResult{"process_mes_result", kRes, process_mes_result, "tuple"};

}  // namespace

std::span<const Signature> mes_error_methods() { return kMesErrorMethods; }
const Signature& process_mes_result_signature() { return kProcessMesResult; }

}  // namespace qln::mes
