// The shared shell reaching into one window.
#include "shell/gtk/window.hpp"
