// The transport speaking to the desktop's capture library, and reaching into a window.
#include <pipewire/pipewire.h>

#include "shell/gtk/window.hpp"
