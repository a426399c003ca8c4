/*
 * Turns two build-time macros into a Settings value.
 */
#include "Settings.h"

namespace Quenrow
{

Settings Settings::fromBuild()
{
    // Positional, so the order must match the struct's fields.
    return { QUENROW_FIRMWARE_SERVER_URL, QUENROW_WEBSITE_URL };
}

} // namespace Quenrow
