// Words for booleans in trace lines: most texts print "true"/"false", a few
// print "TRUE"/"FALSE".
#pragma once

namespace kvrx {
inline const wchar_t* BoolText(bool b) { return b ? L"true" : L"false"; }
inline const wchar_t* BoolTextUpper(bool b) { return b ? L"TRUE" : L"FALSE"; }
}  // namespace kvrx
