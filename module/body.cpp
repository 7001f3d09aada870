/*
 * Fills the module's namespace as a Python module body would: imports first, then classes, then
 * functions, each bound in the globals dict under its name. Later statements read what earlier
 * ones bound, so the order matters: the dialog classes look up wx and UIDesignOtherInfoDialog in
 * those same globals. A step that throws ends the run and leaves the names bound so far in place.
 */
#include "module/body.h"

#include "dialogs/form.h"
#include "dialogs/info_dialog.h"
#include "mes/result.h"
#include "mes/save_result.h"
#include "mes/unit_info.h"
#include "module/capi.h"
#include "module/classes.h"
#include "module/imports.h"
#include "station/mes_info.h"

namespace qln {

namespace {

// The dict takes its own reference, so a temporary Ref may be passed as the value.
void bind(PyObject* globals, const char* name, const Ref& value) {
    check(PyDict_SetItemString(globals, name, value.get()));
}

// The lambda may capture by reference because make_class runs it before returning.
Ref methods_only(const char* name, const Ref& bases, std::span<const Signature> methods,
                 PyObject* globals) {
    return make_class(name, bases, [&](PyObject* ns) { add_methods(ns, methods, globals); });
}

}  // namespace

void run_module_body(PyObject* g) {
    bind(g, "_fsync", import_from("os", "fsync", g));
    bind(g, "_cp", import_module("configparser", g));
    bind(g, "_isfile", import_from("os.path", "isfile", g));
    bind(g, "_MB", import_from("p7r_wxtools", "MB", g));
    bind(g, "wx", import_module("wx", g));
    bind(g, "_sql", import_from("pymssql", "_mssql", g));

    bind(g, "UIDesignOtherInfoDialog",
         methods_only("UIDesignOtherInfoDialog", tuple(attr(lookup_global(g, "wx"), "Dialog")),
                      dialogs::form_methods(), g));
    bind(g, "MESInfo",
         make_class("MESInfo", tuple(), [&](PyObject* ns) { station::mes_info_class_body(ns, g); }));
    bind(g, "MESInfoDialog",
         methods_only("MESInfoDialog", tuple(lookup_global(g, "UIDesignOtherInfoDialog")),
                      dialogs::info_dialog_methods(), g));
    bind(g, "MESError",
         methods_only("MESError", tuple(PyExc_Exception), mes::mes_error_methods(), g));

    bind(g, "process_mes_result", make_function(mes::process_mes_result_signature(), g));
    bind(g, "GetUnitInfo", make_function(mes::get_unit_info_signature(), g));
    bind(g, "SaveResult", make_function(mes::save_result_signature(), g));
    bind(g, "__test__", Ref::steal(PyDict_New()));
}

}  // namespace qln
