// The station information dialog MESInfoDialog: the form given behaviour.
#pragma once

#include <span>

#include "module/function.h"

namespace qln::dialogs {

// MESInfoDialog's methods: __init__, OnRefill, OnOK.
std::span<const Signature> info_dialog_methods();

}  // namespace qln::dialogs
