// Placeholder until the renderer lands.
#include "output/json_renderer.h"
