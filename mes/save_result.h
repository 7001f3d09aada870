// SaveResult: the test-result upload.
#pragma once

#include "module/function.h"

namespace qln::mes {

const Signature& save_result_signature();

}  // namespace qln::mes
