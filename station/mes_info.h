// The station information record MESInfo and its INI file.
#pragma once

#include <span>

#include "module/function.h"

namespace qln::station {

// MESInfo's methods: __init__, Save.
std::span<const Signature> mes_info_methods();

}  // namespace qln::station
