# Writes INPUT as a C++ byte array: OUTPUT defines NAMESPACE::data and NAMESPACE::size.
# Run as a script (cmake -DINPUT=... -DOUTPUT=... -DNAMESPACE=... -P EmbedFile.cmake).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR byteCount "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
get_filename_component(inputName "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${inputName} at build time; do not edit.
#include <cstddef>

namespace ${NAMESPACE}
{
    extern const unsigned char data[];
    extern const std::size_t size;

    const unsigned char data[] = {
    ${bytes}
    };
    const std::size_t size = ${byteCount};
}
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
