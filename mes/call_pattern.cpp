#include "mes/call_pattern.h"

#include <array>

#include "module/call.h"
#include "module/handling.h"
#include "module/taken_builtins.h"

namespace qln::mes {

namespace {

constexpr const char* kConnectFailed = "SQLError: Connect to Database Server Failed: %s";

// The IOError that reports `e`, raised (and taken back) while `e` is being
// handled so that `e` becomes its context. Whatever goes wrong while the
// message is made takes the place of the IOError, with `e` as its context,
// just as an error inside an except clause would.
Ref io_error_for(const Frame& c, const Ref& e, const char* message_template) {
    try {
        Handling handling(e.get());
        Ref text = Ref::steal(PyObject_Str(e.get()));
        Ref message = Ref::steal(PyUnicode_Format(str(message_template).get(), text.get()));
        raise(call(taken_builtins().io_error, message));
    } catch (const PyError&) {
        return c.take_exception();
    }
}

// The look-up of _sql and of its connect belong to the guarded step: a host
// that deleted or rebound _sql gets the connect IOError, not a NameError.
Ref connect(const Frame& c) {
    try {
        Ref sql = c.global("_sql");
        return call_kw(attr(sql, "connect").get(),
                       {"server", "user", "password", "database", "tds_version"},
                       {c[arg("server")], c[arg("user")], c[arg("password")], c[arg("database")],
                        str("7.0").get()});
    } catch (const PyError&) {
        Ref e = c.take_exception();
        if (!matches(e.get(), PyExc_Exception)) reraise(std::move(e));
        reraise(io_error_for(c, e, kConnectFailed));
    }
}

// The MES reads its text parameters as varchar in code page 936.
Ref gbk(PyObject* text) { return call_method(text, "encode", str("gbk")); }

Ref parameters(const Frame& c, const std::array<Ref, 3>& station, const Ref& more) {
    const Py_ssize_t n_more = PyTuple_GET_SIZE(more.get());
    Ref params = Ref::steal(PyTuple_New(4 + n_more));
    PyTuple_SET_ITEM(params.get(), 0, Ref::new_ref(c[arg("serial_number")]).release());
    for (Py_ssize_t i = 0; i < 3; ++i) PyTuple_SET_ITEM(params.get(), 1 + i, Ref(station[i]).release());
    for (Py_ssize_t i = 0; i < n_more; ++i)
        PyTuple_SET_ITEM(params.get(), 4 + i, Ref::new_ref(PyTuple_GET_ITEM(more.get(), i)).release());
    return params;
}

// The closing clause of a step that failed with `pending`: close runs while
// `pending` is the exception being handled, so that a failing close carries
// it as its context and leaves instead; otherwise `pending` goes on unchanged.
[[noreturn]] void close_and_reraise(const Ref& conn, Ref pending) {
    Handling handling(pending.get());
    call_method(conn, "close");
    reraise(std::move(pending));
}

// execute_row with a closing clause: close runs once whatever the batch
// ended with; a failure of the batch is reported as the procedure's IOError.
Ref execute(const Frame& c, const Ref& conn, const StoredProcedure& usp, const Ref& params) {
    Ref sql_stmt = str(usp.sql_stmt);
    Ref res;
    try {
        res = call_method(conn, "execute_row", sql_stmt, params);
    } catch (const PyError&) {
        Ref e = c.take_exception();
        close_and_reraise(conn, matches(e.get(), PyExc_Exception) ? io_error_for(c, e, usp.failure_template) : e);
    }
    call_method(conn, "close");
    return res;
}

}  // namespace

Ref call_procedure(const Frame& c, const StoredProcedure& usp) {
    Ref conn = connect(c);
    Ref params;
    try {
        const std::array<Ref, 3> station{gbk(c[arg("procedure")]), gbk(c[arg("employee")]),
                                         gbk(c[arg("line_name")])};
        params = parameters(c, station, usp.more_params(c));
    } catch (const PyError&) {
        // A text that can't be encoded (or a verdict without a truth value)
        // leaves unchanged, before anything is sent; but the connection is
        // closed first, as the batch's closing clause would: pymssql keeps a
        // connection that is let go without close() logged in until the
        // process ends, one login per such failure.
        close_and_reraise(conn, c.take_exception());
    }
    Ref res = execute(c, conn, usp, params);
    return call(c.global("process_mes_result"), res);
}

}  // namespace qln::mes
