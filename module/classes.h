// Class creation as a class statement performs it.
#pragma once

#include <Python.h>

#include <functional>
#include <span>

#include "module/function.h"
#include "module/ref.h"

namespace qln {

// Runs `class <name>(*bases): <body>` in the module "p7r_quillorn": resolves
// __mro_entries__, picks the most derived metaclass, takes the namespace from
// its __prepare__, stores __module__ and __qualname__ first, lets `body` fill
// in the rest, adds __orig_bases__ when the bases changed, and calls the
// metaclass.
Ref make_class(const char* name, const Ref& bases, const std::function<void(PyObject* ns)>& body);

// Stores one function object per signature into a class namespace, in order.
void add_methods(PyObject* ns, std::span<const Signature> methods, PyObject* globals);

}  // namespace qln
