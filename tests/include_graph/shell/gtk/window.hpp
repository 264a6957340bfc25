#pragma once
// The other window's toolkit.
#include <WebView2.h>
