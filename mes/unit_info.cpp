/*
 * Describes the GetUnitInfo call as data (SQL batch, error text, source of extra parameters),
 * which call_procedure runs when the signature's function is invoked.
 */
#include "mes/unit_info.h"

#include "mes/call_pattern.h"
#include "module/capi.h"

namespace qln::mes {

namespace {

// Adds no values, so the batch's four %s places are filled without it.
Ref no_more_params(const Frame&) { return tuple(); }

constexpr StoredProcedure kUspGetUnitInfo{
    "\nDECLARE @OutPutxmls nvarchar(4000), @RETURN int ;\n"
    "exec dbo.uspGetUnitInfo %s, %s, %s, %s, @OutPutxmls OUT, @RETURN OUT ;\n"
    "SELECT @OutPutxmls, @RETURN;\n",
    "SQLError: uspGetUnitInfo Failed: %s",
    no_more_params,
};

Ref get_unit_info(const Frame& c) { return call_procedure(c, kUspGetUnitInfo); }

const Signature kGetUnitInfo{"GetUnitInfo", kGetUnitInfoParams, get_unit_info};

}  // namespace

const Signature& get_unit_info_signature() { return kGetUnitInfo; }

}  // namespace qln::mes
