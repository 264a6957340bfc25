// OS headers in the core, and an arrow down that closes a loop with the one above.
#include <unistd.h>
#include <wayland-client.h>

#include <vector>

#include "platform/a.hpp"
