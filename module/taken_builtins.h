// The built-ins that the module looks up once, at load, and uses from then on
// whatever later happens to the `builtins` module.
#pragma once

#include "module/ref.h"

namespace qln {

struct TakenBuiltins {
    Ref open;
    Ref print;
    Ref io_error;
};

// Valid from the load's look-up on; empty before it and after a failed load.
TakenBuiltins& taken_builtins() noexcept;

}  // namespace qln
