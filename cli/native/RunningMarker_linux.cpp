/*
 * Makes no mutex: the handle stays null for the object's whole life.
 */
#include "../RunningMarker.h"

RunningMarker::RunningMarker() = default;
RunningMarker::~RunningMarker() = default;
