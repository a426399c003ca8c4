/*
 * Generates the program's entry point, which creates and runs the simulator application.
 */
#include "SimulatorApplication.h"

START_JUCE_APPLICATION (SimulatorApplication)
