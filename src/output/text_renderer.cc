// Placeholder until the renderer lands.
#include "output/text_renderer.h"
