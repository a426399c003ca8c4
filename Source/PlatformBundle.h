#pragma once

#include <quenrow_upgrade/PlatformServices.h>

/** Owns the platform services an edition of the application runs on. */
class PlatformBundle
{
public:
    virtual ~PlatformBundle() = default;
    virtual Quenrow::PlatformServices& getServices() = 0;
};
