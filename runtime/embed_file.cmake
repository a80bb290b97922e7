# Writes a C++ source holding the bytes of INPUT as kembry::runtime::<SYMBOL>().
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.\n#include <string_view>\nnamespace kembry::runtime {\nnamespace {\nconstexpr char kBytes[] = {${bytes} 0};\n}\nstd::string_view ${SYMBOL}() { return std::string_view(kBytes, ${byte_count}); }\n}  // namespace kembry::runtime\n")
