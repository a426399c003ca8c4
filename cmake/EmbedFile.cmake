# Writes INPUT as C++: OUTPUT defines NAMESPACE::getBytes(), which returns the file's bytes and
# their count. Run as a script (cmake -DINPUT=... -DOUTPUT=... -DNAMESPACE=... -P EmbedFile.cmake).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR byteCount "${hexLength} / 2")
set(bytes "")
foreach(offset RANGE 0 ${hexLength} 32)
  string(SUBSTRING "${hex}" ${offset} 32 line)
  if(line)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," line "${line}")
    string(APPEND bytes "\n            ${line}")
  endif()
endforeach()
get_filename_component(inputName "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${inputName} at build time; do not edit.
#include <cstddef>
#include <utility>

namespace ${NAMESPACE}
{
    std::pair<const unsigned char*, std::size_t> getBytes();

    std::pair<const unsigned char*, std::size_t> getBytes()
    {
        static const unsigned char bytes[] = {${bytes}
        };
        static_assert (sizeof (bytes) == ${byteCount}, \"\");
        return { bytes, sizeof (bytes) };
    }
}
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
