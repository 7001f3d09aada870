// The station information record MESInfo and its INI file.
#pragma once

#include <Python.h>


namespace qln::station {

// The body of MESInfo's class statement: fills the class namespace `ns` with
// ININame ("info.cfg"), then the methods __init__ and Save, whose module
// namespace is `globals`.
void mes_info_class_body(PyObject* ns, PyObject* globals);

}  // namespace qln::station
