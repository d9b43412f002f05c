// The public front's version for the fuzzing build, which links the engine's library but not
// the front out of it: the front starts the installations, which go through the promises that
// clang 14 cannot compile with libstdc++ 12. The measurement core reads only this of the front.
#include "analytics/engine/front/DAVOdazarado.h"

std::string DAVOdazarado::topLevelVersion() { return "0.0.0"; }
