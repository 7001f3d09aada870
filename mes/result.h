// Reading the MES answer: process_mes_result and the MESError class.
#pragma once

#include <span>

#include "module/function.h"

namespace qln::mes {

// MESError's own methods: __init__, __str__.
std::span<const Signature> mes_error_methods();

// process_mes_result(res) -> tuple
const Signature& process_mes_result_signature();

}  // namespace qln::mes
