// GetUnitInfo: the unit-information query.
#pragma once

#include "module/function.h"

namespace qln::mes {

const Signature& get_unit_info_signature();

}  // namespace qln::mes
