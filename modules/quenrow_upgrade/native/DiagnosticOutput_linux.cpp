#include "../HttpClient.h"
#include <iostream>

namespace Quenrow
{

// A program started from a terminal shows its standard error there; one started from the desktop
// menu sends it to the session's log (the journal).
void HttpClient::writeToDiagnosticOutput (const juce::String& line)
{
    std::cerr << line << std::endl;
}

} // namespace Quenrow
