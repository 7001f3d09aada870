// The two MES procedures' names, as the MES spells them (schema dbo). Calls
// and commands may write them in any letter case.
#pragma once

namespace messim::mesdb {

inline constexpr char kGetUnitInfo[] = "uspGetUnitInfo";
inline constexpr char kSaveResult[] = "uspSaveResult";

}  // namespace messim::mesdb
