# cmake -DINPUT=FILE -DOUTPUT=FILE.cpp -DNAME=kName -P embed.cmake
# Writes a C++ file that holds FILE's bytes as messim::board::NAME (with
# NAME##Size), so that the binary needs no file beside it.
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," chars "${bytes}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n    " chars "${chars}")
file(WRITE "${OUTPUT}.tmp"
  "// Made from ${INPUT} at build time; edit that file, not this one.\n"
  "#include <cstddef>\n\nnamespace messim::board {\n\n"
  "extern const char ${NAME}[] = {\n    ${chars}'\\0'};\n"
  "extern const std::size_t ${NAME}Size = ${size};\n\n}  // namespace messim::board\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
