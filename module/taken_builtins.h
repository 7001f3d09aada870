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

// What the latest load that got as far as taking them took, as a copy of the
// caller's own: its references stay valid through whatever its call leads to,
// another load included. A failed load's take stays until the next load takes
// anew, so that classes and functions made before the failure keep working
// (they stay reachable, through the failure's traceback for one). Empty only
// before the first take, when no callable of the module exists yet.
TakenBuiltins taken_builtins() noexcept;

// The load's take, once all three are found.
void keep_taken_builtins(TakenBuiltins taken) noexcept;

}  // namespace qln
