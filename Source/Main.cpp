/*
 * Supplies the program's entry point, which creates and runs the application object.
 */
#include "FirmwareUpdateApplication.h"

START_JUCE_APPLICATION (FirmwareUpdateApplication)
