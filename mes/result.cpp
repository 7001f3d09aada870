#include "mes/result.h"

#include "module/capi.h"
#include "module/handling.h"
#include "module/imports.h"
#include "module/taken_builtins.h"

namespace qln::mes {

namespace {

// The texts and names that the calls use, made once.
constinit Kept kNoneAnswer{"MES 系统返回“None”数据，默认为 SUCCESS"};
constinit Kept kEmptyAnswer{"MES 系统返回空描述信息"};
constinit Kept kLogPrefix{"QLN MES GetUnitInfo: "};
constinit Kept kEmpty{""};
constinit Kept kQuote{"\""};
constinit Kept kSplit{"split"};
constinit Kept kMesError{"MESError"};
constinit Kept kInvalidFormat{"MES Query Feedback Format Invalid"};
constinit Kept kResult{"result"};
constinit Kept kInit{"__init__"};

// seq[index]. The exact built-in containers are read directly, as the
// interpreter's own subscript does for them; anything else (a subclass
// included) through its __getitem__.
Ref item(PyObject* seq, Py_ssize_t index) {
    if (PyTuple_CheckExact(seq) && index < PyTuple_GET_SIZE(seq))
        return Ref::new_ref(PyTuple_GET_ITEM(seq, index));
    if (PyList_CheckExact(seq) && index < PyList_GET_SIZE(seq))
        return Ref::new_ref(PyList_GET_ITEM(seq, index));
    Ref key = integer(index);
    if (PyDict_CheckExact(seq)) {
        if (PyObject* value = PyDict_GetItemWithError(seq, key.get())) return Ref::new_ref(value);
        if (PyErr_Occurred()) throw PyError{};
        // Missing: the subscript below raises the KeyError.
    }
    return Ref::steal(PyObject_GetItem(seq, key.get()));
}

Py_ssize_t length(PyObject* obj) {
    const Py_ssize_t n = PyObject_Length(obj);
    if (n < 0) throw PyError{};
    return n;
}

Py_ssize_t find_quote(PyObject* text, Py_ssize_t from, Py_ssize_t end) {
    const Py_ssize_t at = PyUnicode_FindChar(text, '"', from, end, 1);
    if (at == -2) throw PyError{};
    return at;
}

// What message_of takes from an exact str, found without splitting it: the
// same object that text.split('"') gives for that token (an exact str's
// split is the built-in one), but without making the list and the tokens
// that are not wanted.
Ref message_of_str(PyObject* text) {
    const Py_ssize_t end = PyUnicode_GET_LENGTH(text);
    const Py_ssize_t first = find_quote(text, 0, end);
    if (first < 0) return Ref::new_ref(text);  // one token, the text itself
    const Py_ssize_t second = find_quote(text, first + 1, end);
    if (second < 0) return Ref::steal(PyUnicode_Substring(text, 0, first));  // two tokens
    if (find_quote(text, second + 1, end) < 0)
        return Ref::steal(PyUnicode_Substring(text, first + 1, second));  // three tokens
    return {};
}

// The message that the answer text carries: it sits between the first two
// double quotes, or before the only one, or is the whole text. Empty when
// the text holds more than two double quotes: the answer can't be read.
Ref message_of(PyObject* text) {
    if (PyUnicode_CheckExact(text)) return message_of_str(text);
    Ref tokens = call_method(text, kSplit, kQuote);
    switch (length(tokens.get())) {
        case 0: return Ref::new_ref(kEmptyAnswer.get());
        case 1:
        case 2: return item(tokens.get(), 0);
        case 3: return item(tokens.get(), 1);
        default: return {};
    }
}

// The guarded block: (error code, message) from the row, or an empty Ref for
// an answer that can't be read.
Ref read_row(PyObject* res) {
    if (length(res) == 1) {
        Ref first = item(res, 0);
        Ref code = PyLong_CheckExact(first.get()) ? first : Ref::steal(PyNumber_Long(first.get()));
        return tuple(code, kEmpty);
    }
    if (item(res, 0).get() == Py_None) return tuple(integer(0), kNoneAnswer);
    Ref message = message_of(item(res, 0).get());
    if (!message) return {};
    return tuple(item(res, 1), message);
}

// `raise MESError(res)` in the guarded block whose first handler is `except
// MESError: raise`. An answer that can't be read is an ordinary outcome of a
// call, so in the usual case the new exception goes straight into the error
// indicator (an empty Ref returned), as the raise and the handler's bare
// re-raise would leave it, with no C++ exception on its way. Any other case
// (the name bound to something else, a class that doesn't catch its own
// instance) raises into the guarded block for its handlers to sort out.
Ref raise_unreadable(const Frame& c, PyObject* res) {
    Ref error = call(c.global(kMesError), res);
    if (PyExceptionInstance_Check(error.get())) {
        Ref handler_class;
        {
            Handling handling(error.get());
            handler_class = c.global(kMesError);
        }
        if (PyExceptionClass_Check(handler_class.get()) &&
            PyErr_GivenExceptionMatches(error.get(), handler_class.get())) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
            return {};
        }
    }
    raise(error);
}

// format(res, ""). For the rows that the MES library returns (an exact
// tuple, list or dict, whose __format__ is object's) that is literal(res), made
// without looking up and calling object.__format__; anything else formats
// itself.
Ref formatted(PyObject* res) {
    if (PyTuple_CheckExact(res) || PyDict_CheckExact(res) || PyList_CheckExact(res))
        return Ref::steal(PyObject_Str(res));
    return Ref::steal(PyObject_Format(res, kEmpty.get()));
}

Ref process_mes_result(const Frame& c) {
    PyObject* res = c[0];
    Ref shown = formatted(res);
    Ref line = Ref::steal(PyUnicode_Concat(kLogPrefix.get(), shown.get()));
    call(taken_builtins().print, line);
    try {
        if (Ref pair = read_row(res)) return pair;
        return raise_unreadable(c, res);
    } catch (const PyError&) {
        Ref e = c.take_exception();
        Handling handling(e.get());
        if (matches(e.get(), c.global(kMesError).get())) reraise(std::move(e));
        if (!matches(e.get(), PyExc_Exception)) reraise(std::move(e));
        Ref traceback = import_module("traceback", c.globals());
        call_method(traceback, "print_exc");
        raise(call(c.global(kMesError), res));
    }
}

// Exception.__init__(self, "MES Query Feedback Format Invalid"). For an
// instance of Exception that is the built-in class's own initialiser, which
// no one can rebind, called here as its wrapper would call it; for anything
// else, the wrapper itself, for its TypeError.
void exception_init(PyObject* self) {
    auto* exception = reinterpret_cast<PyTypeObject*>(PyExc_Exception);
    if (PyObject_TypeCheck(self, exception)) {
        check(exception->tp_init(self, tuple(kInvalidFormat).get(), nullptr));
        return;
    }
    call(attr(PyExc_Exception, kInit), self, kInvalidFormat);
}

Ref mes_error_init(const Frame& c) {
    exception_init(c[0]);
    check(PyObject_SetAttr(c[0], kResult.get(), c[1]));
    return none();
}

Ref mes_error_str(const Frame& c) {
    Ref result = attr(c[0], kResult);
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
