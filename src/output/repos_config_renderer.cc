// Placeholder until the renderer lands.
#include "output/repos_config_renderer.h"
