// The layout class of the station information dialog, UIDesignOtherInfoDialog.
#pragma once

#include <span>

#include "module/function.h"

namespace qln::dialogs {

// UIDesignOtherInfoDialog's methods: __init__, __del__, OnRefill, OnOK.
std::span<const Signature> form_methods();

}  // namespace qln::dialogs
