#pragma once

// The simulated Quenrow world: units, a USB host and a MIDI host behind the application's seams.
#include "quenrow_sim/SimWire.h"
#include "quenrow_sim/SimCrc32.h"
#include "quenrow_sim/SimUnit.h"
#include "quenrow_sim/SimPortNames.h"
#include "quenrow_sim/SimFaults.h"
#include "quenrow_sim/SimPlace.h"
#include "quenrow_sim/SimLatency.h"
#include "quenrow_sim/SimWireClock.h"
#include "quenrow_sim/SimTranscript.h"
#include "quenrow_sim/SimScheduler.h"
#include "quenrow_sim/SimUsbHost.h"
#include "quenrow_sim/SimMidiHost.h"
#include "quenrow_sim/SimWorld.h"
