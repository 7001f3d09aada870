#include "mes/save_result.h"

#include "mes/call_pattern.h"
#include "module/capi.h"

namespace qln::mes {

namespace {

// The verdict goes as text, chosen by the truth value of `result` alone, so
// "FAIL" passed as `result` is a non-empty text and sends "PASS".
Ref verdict_and_error_no(const Frame& c) {
    Ref result_str = literal(truth(c[arg("result")]) ? "PASS" : "FAIL");
    return tuple(result_str, c[arg("error_no")]);
}

constexpr StoredProcedure kUspSaveResult{
    "\nDECLARE @Msg nvarchar(500), @RETURN int ;\n"
    "exec dbo.uspSaveResult %s, %s, %s, %s, %s, %s, @Msg OUT, @RETURN OUT ;\n"
    "SELECT @Msg, @RETURN;\n",
    "SQLError: uspSaveResult Failed: %s",
    verdict_and_error_no,
};

Ref save_result(const Frame& c) { return call_procedure(c, kUspSaveResult); }

const Signature kSaveResult{"SaveResult", kSaveResultParams, save_result};

}  // namespace

const Signature& save_result_signature() { return kSaveResult; }

}  // namespace qln::mes
