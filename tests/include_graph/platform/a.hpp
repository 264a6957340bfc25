// Reaches up into the core.
#include "recording/x.hpp"
