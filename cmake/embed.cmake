# Turns a file into a C++ source that defines it as a string_view constant
# named NAME (any bytes; a text file keeps its NUL-free text). With
# DROP_SOURCE_MAP, a trailing "//# sourceMappingURL=..." line of a script is
# left out, so that no browser asks for a map file that is not served.
file(READ ${INPUT} content HEX)
if(DROP_SOURCE_MAP)
  # "//# sourceMappingURL=" in hex, up to the end of the file.
  string(REGEX REPLACE "2f2f2320736f757263654d617070696e6755524c3d([0-9a-f][0-9a-f])*$" "" content "${content}")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE ${OUTPUT} "#include <string_view>\nnamespace rovelog {\nstatic const char ${NAME}Bytes[] = {${bytes} 0};\nextern const std::string_view ${NAME}{${NAME}Bytes, sizeof(${NAME}Bytes) - 1};\n}\n")
