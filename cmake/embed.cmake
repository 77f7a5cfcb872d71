# Turns a text file into a C++ source that defines it as a string_view constant.
file(READ ${INPUT} content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE ${OUTPUT} "#include <string_view>\nnamespace rovelog {\nstatic const char kWebuiHtmlBytes[] = {${bytes} 0};\nextern const std::string_view kWebuiHtml{kWebuiHtmlBytes, sizeof(kWebuiHtmlBytes) - 1};\n}\n")
